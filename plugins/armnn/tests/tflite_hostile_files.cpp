// Writes every hostile TensorFlow Lite file of the test tree into a folder
// (created when missing), one "<case>.tflite" per case, and lists the names
// on stdout.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tflite_writer.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // mkdir -p
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at == dir.size() || dir[at] == '/') {
            const std::string part = dir.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                std::perror(part.c_str());
                return 1;
            }
        }
    }
    for (const tflite_test::HostileModel& m : tflite_test::hostile_models()) {
        const std::string path = dir + "/" + m.name + ".tflite";
        if (!tflite_test::write_file(path, m.bytes)) {
            std::perror(path.c_str());
            return 1;
        }
        std::printf("%s\n", m.name.c_str());
    }
    return 0;
}
