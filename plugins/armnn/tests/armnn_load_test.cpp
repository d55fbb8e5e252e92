// The Arm NN plug-in's record, model loading with its statuses and texts,
// the compute values' backend lists, unloading and the benchmark.
#include "armnn_test_util.h"

#include <cmath>

#include "case_name.h"

namespace armnn_test {
namespace {

using tflite_test::Model;

// The record's name and version must match the engine name and Arm NN version that the Plugin
// singleton reports. Its three pointer fields stay null, and each of the eleven entry points
// gathered in the loop must be set.
TEST(ArmnnRecord, NamesVersionAndEntryPoints)
{
    const nn_plugin& p = plugin();
    EXPECT_STREQ(p.name, "ArmNN");
    EXPECT_STREQ(p.version, "24.0.0");
    ASSERT_NE(Plugin::get().engine_name, nullptr);
    EXPECT_STREQ(Plugin::get().engine_name, "ArmNN");
    ASSERT_NE(Plugin::get().armnn_version, nullptr);
    EXPECT_STREQ(Plugin::get().armnn_version, "24.0.0");
    EXPECT_EQ(p.server, nullptr);
    EXPECT_EQ(p.library, nullptr);
    EXPECT_EQ(p.reserved, nullptr);
    for (auto fn : {(void*)p.nn_plugin_cleanup, (void*)p.nn_server_options, (void*)p.nn_server_init,
                    (void*)p.nn_server_release, (void*)p.nn_server_model_load, (void*)p.nn_server_model_unload,
                    (void*)p.nn_server_http_handler, (void*)p.nn_server_model_benchmark,
                    (void*)p.nn_server_model_validated, (void*)p.nn_server_user_ops, (void*)p.nn_server_unix_handler})
        EXPECT_NE(fn, nullptr);
}

TEST(ArmnnRecord, UserOpsRefusedAndDatagramsDropped)
{
    Server server;
    // A user-op library spec is answered with status 5 instead of being loaded.
    EXPECT_EQ(plugin().nn_server_user_ops(server, "lib.so:fn"), 5);
    // Left queued, a datagram would keep the serving loop's select ready.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    ASSERT_EQ(send(fds[1], "x", 1, 0), 1);
    // Whatever the handler writes to stderr is captured and thrown away, not checked.
    testing::internal::CaptureStderr();
    plugin().nn_server_unix_handler(server, fds[0]);
    testing::internal::GetCapturedStderr();
    char byte = 0;
    // MSG_DONTWAIT makes recv return -1 at once on an emptied socket instead of blocking the test;
    // a result of 1 would mean the handler left the byte queued.
    EXPECT_EQ(recv(fds[0], &byte, 1, MSG_DONTWAIT), -1) << "the datagram is still queued";
    close(fds[0]);
    close(fds[1]);
}

TEST(ArmnnRecord, OptionsNeedAServer)
{
    nn_plugin_options options{4, 2, 3};
    // Without a server the options call answers 12, while a real server takes the same options
    // with status 0.
    EXPECT_EQ(plugin().nn_server_options(nullptr, &options), 12);
    Server server;
    EXPECT_EQ(plugin().nn_server_options(server, &options), 0);
}

// ---- loading -----------------------------------------------------------------

enum class Source { file, missing, garbage, truncated };

// One load scenario: status is the value nn_server_model_load must return, and stderr_text a
// substring that must appear in its stderr.
struct LoadCase {
    std::string label;
    Model model;
    Source source;
    int status;
    std::string stderr_text;  // expected in stderr ("" checks nothing)
};

// One float32 input tensor and no operators or outputs; with no operators the writer emits an
// empty operator-code list, which the expected refusal names.
Model without_outputs()
{
    Model m;
    m.tensors.push_back({"input", {1, 2}, TensorType::float32, std::nullopt, {}});
    m.inputs = {0};
    return m;
}

// Only this prefix is matched, so any exception message passes.
const std::string exception_line = "a standard exception was caught, with message '";

std::vector<LoadCase> load_cases()
{
    using tflite_test::pool_model;
    // For "outsized input", 8192 x 8192 x 2 float32 values is 536870912 bytes, above the 268435456
    // the refusal names; the "five outputs" case is one past the limit of 4 that "four outputs"
    // reaches.
    return {
        {"float32 pool", pool_model(TensorType::float32), Source::file, 0, ""},
        {"uint8 pool", pool_model(TensorType::uint8), Source::file, 0, ""},
        {"int8 pool", pool_model(TensorType::int8), Source::file, 0, ""},
        {"softmax", tflite_test::softmax_model(), Source::file, 0, ""},
        {"four outputs", pool_model(TensorType::float32, 4, 4, 3, 4), Source::file, 0, ""},
        {"five outputs", pool_model(TensorType::float32, 4, 4, 3, 5), Source::file, 13,
         "[ERROR] model has 5 outputs, at most 4 are supported\n"},
        // Refused by the model check before Arm NN reads them.
        {"outsized input", pool_model(TensorType::float32, 8192, 8192, 2), Source::file, 13,
         "[ERROR] model refused: tensor 0 needs more than 268435456 bytes\n"},
        {"two inputs", tflite_test::add_model(), Source::file, 13, exception_line},
        {"no outputs", without_outputs(), Source::file, 13, "[ERROR] model refused: no operator codes\n"},
        {"missing file", pool_model(TensorType::float32), Source::missing, 13, "cannot be opened: No such file"},
        {"garbage", pool_model(TensorType::float32), Source::garbage, 13,
         "[ERROR] model refused: not a TensorFlow Lite file"},
        {"truncated", pool_model(TensorType::float32), Source::truncated, 13,
         "[ERROR] model refused: not a valid flatbuffer"},
    };
}

class ArmnnLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ArmnnLoad, StatusAndMessages)
{
    const LoadCase& c = GetParam();
    TempDir dir;
    std::string path = dir.file("model.tflite");
    std::vector<uint8_t> bytes = tflite_test::write(c.model);
    // Garbage replaces the whole serialized model with 200 identical bytes, so the length and
    // content come from nothing in the model.
    if (c.source == Source::garbage)
        bytes.assign(200, 0x5A);
    // Halving keeps a real header but cuts the tables that the offsets point into.
    if (c.source == Source::truncated)
        bytes.resize(bytes.size() / 2);
    // For the missing case nothing is written, so the path does not exist inside the fresh
    // temporary folder.
    if (c.source != Source::missing) {
        ASSERT_TRUE(tflite_test::write_file(path, bytes));
    }

    Server server;
    // The validated flag starts at 0 on a new server.
    EXPECT_EQ(plugin().nn_server_model_validated(server), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = plugin().nn_server_model_load(server, path.c_str(), 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << err;
    EXPECT_NE(err.find(c.stderr_text), std::string::npos) << err;
    // The success line must appear exactly when the load returns 0, and never on a failure.
    EXPECT_EQ(out.find("Model loaded and validated\n") != std::string::npos, c.status == 0) << out;
    // The flag becomes 1 only after a successful load, and an unload clears it whatever the load's
    // result was.
    EXPECT_EQ(plugin().nn_server_model_validated(server), c.status == 0 ? 1 : 0);
    plugin().nn_server_model_unload(server);
    EXPECT_EQ(plugin().nn_server_model_validated(server), 0);
    plugin().nn_server_model_unload(server);  // twice is harmless
}

INSTANTIATE_TEST_SUITE_P(Models, ArmnnLoad, ::testing::ValuesIn(load_cases()), case_name<LoadCase>);

// Reloading over a loaded model succeeds. A failed load of a missing path returns 13 and leaves no
// model behind, dropping the earlier one, and a later load still works on the same server.
TEST(ArmnnLoadAgain, ASecondLoadReplacesTheFirst)
{
    TempDir dir;
    const std::string pool = write_model(dir, "pool.tflite", tflite_test::pool_model(TensorType::float32));
    const std::string bad = dir.file("missing.tflite");
    Server server;
    // The load messages are captured only to keep them off the console; they are not checked.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(plugin().nn_server_model_load(server, pool.c_str(), 1), 0);
    EXPECT_EQ(plugin().nn_server_model_load(server, pool.c_str(), 1), 0);
    EXPECT_EQ(plugin().nn_server_model_load(server, bad.c_str(), 1), 13);
    EXPECT_EQ(plugin().nn_server_model_validated(server), 0) << "a failed load leaves no model";
    EXPECT_EQ(plugin().nn_server_model_load(server, pool.c_str(), 1), 0);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

// ---- compute values ------------------------------------------------------------

struct ComputeCase {
    std::string label;
    // The compute value fed to the plug-in; line is the exact preference text expected before the
    // loaded line.
    int compute;
    std::string line;
};

class ArmnnCompute : public ::testing::TestWithParam<ComputeCase> {};

TEST_P(ArmnnCompute, PreferenceLineAndTheModelStillLoads)
{
    const ComputeCase& c = GetParam();
    TempDir dir;
    const std::string path = write_model(dir, "pool.tflite", tflite_test::pool_model(TensorType::float32));
    // Set at creation, and through the options of a server made for another value.
    for (bool by_options : {false, true}) {
        // Server starts with 3 unless c.compute is 3, then with 2, so the options path always has
        // to change the value: compute 0 starts at 3, compute 3 starts at 2.
        Server server(by_options ? 3 - (c.compute == 3) : c.compute);
        if (by_options) {
            // The second options field carries the compute value, as the test writes c.compute
            // there.
            nn_plugin_options options{4, c.compute, 3};
            ASSERT_EQ(plugin().nn_server_options(server, &options), 0);
        }
        testing::internal::CaptureStdout();
        int status = plugin().nn_server_model_load(server, path.c_str(), 1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0) << "options " << by_options;
        // Exact equality means nothing but these two lines may reach stdout during a load.
        EXPECT_EQ(out, c.line + "Model loaded and validated\n") << "options " << by_options;
    }
}

// 7, outside 0 to 3, expects the same reference CPU line as 1.
INSTANTIATE_TEST_SUITE_P(Values, ArmnnCompute,
                         ::testing::Values(ComputeCase{"cpu neon", 0, "CPU+NEON backend preference\n"},
                                           ComputeCase{"one", 1, "Reference CPU(CpuRef) preference\n"},
                                           ComputeCase{"gpu", 2, "GPU backend preference\n"},
                                           ComputeCase{"npu", 3, "NPU backend preference\n"},
                                           ComputeCase{"seven", 7, "Reference CPU(CpuRef) preference\n"}),
                         case_name<ComputeCase>);

// ---- benchmark ---------------------------------------------------------------------

class ArmnnBenchmark : public ::testing::Test {
protected:
    // Every benchmark test starts from a server with the float32 pool model loaded; a failed
    // ASSERT here stops the test before its body runs.
    void SetUp() override
    {
        const std::string path = write_model(dir, "pool.tflite", tflite_test::pool_model(TensorType::float32));
        testing::internal::CaptureStdout();
        ASSERT_EQ(plugin().nn_server_model_load(server, path.c_str(), 1), 0);
        testing::internal::GetCapturedStdout();
    }

    // The average the benchmark printed, or -1.
    static double inference_ms(const std::string& out)
    {
        // The average is parsed from the number after this header, e.g. "\n\nInference Time = 0.42
        // ms\n" gives 0.42; the header or the " ms\n" after it missing gives -1.
        const std::string head = "\n\nInference Time = ";
        size_t at = out.find(head);
        if (at == std::string::npos || out.find(" ms\n", at) == std::string::npos)
            return -1.0;
        return std::strtod(out.c_str() + at + head.size(), nullptr);
    }

    TempDir dir;
    Server server;
};

TEST_F(ArmnnBenchmark, WithAnExportPathWritesTheProfile)
{
    const std::string profile = dir.file("prof.txt");
    testing::internal::CaptureStdout();
    int status = plugin().nn_server_model_benchmark(server, 20, 1000, -1, 0, 0, 0, "output", profile.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_GT(inference_ms(out), 0.0) << out;
    // With an export path, the profile file must exist and hold data.
    EXPECT_FALSE(read_file(profile).empty()) << "the profiler's analysis is written";
}

TEST_F(ArmnnBenchmark, WithoutAnExportPathWritesNoFile)
{
    testing::internal::CaptureStdout();
    int status = plugin().nn_server_model_benchmark(server, 5, 0, -1, 1, 1, 1, "output", nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    // The bound is >= 0 rather than > 0, so an average printed as zero still passes.
    EXPECT_GE(inference_ms(out), 0.0) << out;
    // ls -A also lists hidden entries, grep -v drops the model file, and test -z exits 0 only when
    // nothing is left.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir.path + "' | grep -v pool.tflite)\"").c_str()), 0)
        << "nothing but the model in the folder";
}

TEST_F(ArmnnBenchmark, WithoutAModelFails)
{
    plugin().nn_server_model_unload(server);
    // Once the model is unloaded the benchmark answers 1 instead of running.
    EXPECT_EQ(plugin().nn_server_model_benchmark(server, 5, 0, -1, 0, 0, 0, "output", nullptr), 1);
}

}  // namespace
}  // namespace armnn_test
