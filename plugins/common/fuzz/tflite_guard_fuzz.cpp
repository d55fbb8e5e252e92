/* libFuzzer harness: the TensorFlow Lite model check over any bytes. It must
 * answer without reading out of bounds, refuse with a reason of one line,
 * accept with none, and give the same answer twice.
 *
 * Built with -DTFLITE_GUARD_SEEDS (and the test tree's TensorFlow Lite
 * writer) instead, the file is the seed writer of scripts/fuzz.sh:
 * `tflite_seeds DIR` writes the writer's valid fixtures and every hostile
 * file of the tests. */
#include "model_guard.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef TFLITE_GUARD_SEEDS

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The check wants the bytes aligned, as the plug-ins hold them.
    const std::vector<uint8_t> bytes(data, data + size);
    std::string reason, again;
    const bool ok = guard_tflite_model(bytes.data(), bytes.size(), reason);
    if (ok != reason.empty() || reason.find('\n') != std::string::npos)
        abort();
    if (guard_tflite_model(bytes.data(), bytes.size(), again) != ok || again != reason)
        abort();
    return 0;
}

#else

#include <cstdio>

#include "tflite_writer.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s folder\n", argv[0]);
        return 2;
    }
    using namespace tflite_test;
    const std::string dir = argv[1];
    const std::vector<std::pair<std::string, Model>> valid = {
        {"pool_float32", pool_model(TensorType::float32)}, {"pool_uint8", pool_model(TensorType::uint8, 4, 4, 3, 2)},
        {"pool_int8", pool_model(TensorType::int8)},       {"add", add_model()},
        {"softmax", softmax_model()},                      {"conv", conv_model()},
    };
    bool ok = true;
    for (const auto& [name, model] : valid)
        ok = write_file(dir + "/" + name + ".tflite", write(model)) && ok;
    for (const HostileModel& m : hostile_models())
        ok = write_file(dir + "/" + m.name + ".tflite", m.bytes) && ok;
    return ok ? 0 : 1;
}

#endif
