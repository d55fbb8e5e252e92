// The hostile TensorFlow Lite files against Arm NN itself, with no guard in
// front: each is loaded and run once on the reference backend in a child
// process (a death test), where a crash cannot take the runner down. The
// files that the library survives or refuses by an exception show nothing;
// these show the faults the guard exists for.
#include <gtest/gtest.h>

#include <armnn/ArmNN.hpp>
#include <armnnTfLiteParser/ITfLiteParser.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "armnn_options.h"
#include "case_name.h"
#include "model_guard.h"
#include "tflite_writer.h"

namespace {

using armnnplugin::OptimizerOptions;

// Child exit codes of an orderly end.
constexpr int ran = 0, library_refused = 10, run_failed = 11, too_large = 12;

// Parses, optimises for CpuRef, loads and runs the model once on zeroed
// buffers, as the plug-in's load does, and ends the process.
[[noreturn]] void load_unguarded(const std::vector<uint8_t>& bytes)
{
    alarm(60);  // a hang ends the child too
    try {
        armnnTfLiteParser::ITfLiteParserPtr parser = armnnTfLiteParser::ITfLiteParser::Create();
        armnn::INetworkPtr network = parser->CreateNetworkFromBinary(bytes);
        std::vector<armnn::BindingPointInfo> inputs, outputs;
        for (const std::string& name : parser->GetSubgraphInputTensorNames(0))
            inputs.push_back(parser->GetNetworkInputBindingInfo(0, name));
        for (const std::string& name : parser->GetSubgraphOutputTensorNames(0))
            outputs.push_back(parser->GetNetworkOutputBindingInfo(0, name));
        armnn::IRuntimePtr runtime = armnn::IRuntime::Create(armnn::IRuntime::CreationOptions());
        armnn::IOptimizedNetworkPtr optimized =
            armnn::Optimize(*network, {armnn::BackendId("CpuRef")}, runtime->GetDeviceSpec(), OptimizerOptions());
        armnn::NetworkId id = 0;
        if (!optimized || runtime->LoadNetwork(id, std::move(optimized)) != armnn::Status::Success)
            std::_Exit(library_refused);
        std::vector<std::vector<uint8_t>> buffers;
        armnn::InputTensors in;
        armnn::OutputTensors out;
        for (const auto& [binding, info] : inputs) {
            if (info.GetNumBytes() > (64u << 20))
                std::_Exit(too_large);
            buffers.emplace_back(info.GetNumBytes());
            armnn::TensorInfo constant = info;
#if ARMNN_MAJOR_VERSION >= 29
            constant.SetConstant(true);
#endif
            in.emplace_back(binding, armnn::ConstTensor(constant, buffers.back().data()));
        }
        for (const auto& [binding, info] : outputs) {
            if (info.GetNumBytes() > (64u << 20))
                std::_Exit(too_large);
            buffers.emplace_back(info.GetNumBytes());
            out.emplace_back(binding, armnn::Tensor(info, buffers.back().data()));
        }
        std::_Exit(runtime->EnqueueWorkload(id, in, out) == armnn::Status::Success ? ran : run_failed);
    } catch (const std::exception&) {
        std::_Exit(library_refused);
    }
}

// A signal, a sanitizer's report or any other end than the orderly ones.
bool misbehaved(int status)
{
    if (!WIFEXITED(status))
        return true;
    const int code = WEXITSTATUS(status);
    return code != ran && code != library_refused && code != run_failed && code != too_large;
}

struct CrashCase {
    std::string label;  // a hostile file that Arm NN does not survive
};

class ArmnnHostile : public ::testing::TestWithParam<CrashCase> {};

TEST_P(ArmnnHostile, CrashesTheLibraryAndIsRefusedByTheGuard)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> bytes = tflite_test::hostile_model(GetParam().label);
    ASSERT_FALSE(bytes.empty()) << "no hostile file " << GetParam().label;
    EXPECT_EXIT(load_unguarded(bytes), misbehaved, "");
    std::string reason;
    EXPECT_FALSE(guard_tflite_model(bytes.data(), bytes.size(), reason));
    EXPECT_FALSE(reason.empty());
}

// The fixtures the library takes: loaded and run in the same child.
TEST(ArmnnHostile, ValidFixturesRunInTheChild)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const tflite_test::Model& m : {tflite_test::pool_model(tflite_test::TensorType::float32),
                                        tflite_test::conv_model(), tflite_test::softmax_model()}) {
        const std::vector<uint8_t> bytes = tflite_test::write(m);
        EXPECT_EXIT(load_unguarded(bytes), ::testing::ExitedWithCode(ran), "");
    }
}

std::vector<CrashCase> crash_cases()
{
    return {{"operator_input_past_tensors"}, {"subgraph_output_past_tensors"}, {"opcode_index_past_opcodes"},
            {"no_opcodes"}, {"pool_options_missing"}, {"pool_options_conv_type"}, {"pool_options_none"},
            {"conv_options_missing"}, {"conv_stride_zero"}, {"strided_slice_stride_zero"},
            {"mean_axis_without_buffer"}, {"detection_without_custom_options"}, {"negative_builtin_code"},
            {"uint8_seven_scales_three_channels"}, {"pad_paddings_one_value"}};
    // transpose_perm_one_element reads 12 bytes past a 4-byte buffer inside
    // the library: silent in a library built without a sanitizer.
}

INSTANTIATE_TEST_SUITE_P(Files, ArmnnHostile, ::testing::ValuesIn(crash_cases()), case_name<CrashCase>);

}  // namespace
