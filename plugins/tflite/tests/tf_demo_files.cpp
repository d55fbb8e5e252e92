// Writes the TensorFlow Lite demonstration's models into a folder:
// pool.tflite (a [1,4,4,3] float32 input averaged to [1,1,1,3]) and a
// garbage bad.tflite.
#include <cstdio>
#include <string>
#include <vector>

#include "tflite_writer.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const bool ok =
        tflite_test::write_file(dir + "/pool.tflite",
                                tflite_test::write(tflite_test::pool_model(tflite_test::TensorType::float32))) &&
        tflite_test::write_file(dir + "/bad.tflite", std::vector<uint8_t>(64, 0x33));
    return ok ? 0 : 1;
}
