// The hostile TensorFlow Lite files against TensorFlow Lite itself, with no
// guard in front (built only where TensorFlow Lite is found): each is built,
// allocated and run once in a child process (a death test), where a crash
// cannot take the runner down. These are the files the library does not
// survive; the TensorFlow Lite model check refuses each of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "model_guard.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "tflite_writer.h"

namespace {

// Child exit codes of an orderly end.
constexpr int ran = 0, library_refused = 10, run_failed = 11;

[[noreturn]] void load_unguarded(const std::vector<uint8_t>& bytes)
{
    alarm(60);  // a hang ends the child too
    auto model = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!model)
        std::_Exit(library_refused);
    tflite::ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<tflite::Interpreter> interpreter;
    if (tflite::InterpreterBuilder(*model, resolver)(&interpreter) != kTfLiteOk || !interpreter ||
        interpreter->AllocateTensors() != kTfLiteOk)
        std::_Exit(library_refused);
    std::_Exit(interpreter->Invoke() == kTfLiteOk ? ran : run_failed);
}

bool misbehaved(int status)
{
    if (!WIFEXITED(status))
        return true;
    const int code = WEXITSTATUS(status);
    return code != ran && code != library_refused && code != run_failed;
}

struct CrashCase {
    std::string label;  // a hostile file that TensorFlow Lite does not survive
};

class TfHostile : public ::testing::TestWithParam<CrashCase> {};

TEST_P(TfHostile, CrashesTheLibraryAndIsRefusedByTheGuard)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> bytes = tflite_test::hostile_model(GetParam().label);
    ASSERT_FALSE(bytes.empty()) << "no hostile file " << GetParam().label;
    EXPECT_EXIT(load_unguarded(bytes), misbehaved, "");
    std::string reason;
    EXPECT_FALSE(guard_tflite_model(bytes.data(), bytes.size(), reason));
    EXPECT_FALSE(reason.empty());
}

TEST(TfHostile, ValidFixturesRunInTheChild)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using tflite_test::TensorType;
    for (const tflite_test::Model& m :
         {tflite_test::pool_model(TensorType::float32), tflite_test::pool_model(TensorType::uint8),
          tflite_test::conv_model(), tflite_test::softmax_model(), tflite_test::add_model()}) {
        const std::vector<uint8_t> bytes = tflite_test::write(m);
        std::string reason;
        EXPECT_TRUE(guard_tflite_model(bytes.data(), bytes.size(), reason)) << reason;
        EXPECT_EXIT(load_unguarded(bytes), ::testing::ExitedWithCode(ran), "");
    }
}

// The others TensorFlow Lite refuses by itself; the file of tens of GB it
// would allocate (not shown here, it would take the machine's memory).
std::vector<CrashCase> crash_cases()
{
    return {{"average_pool_stride_zero"}, {"conv_stride_zero"},     {"pool_options_missing"},
            {"pool_options_conv_type"},   {"pool_options_none"},    {"detection_without_custom_options"}};
}

INSTANTIATE_TEST_SUITE_P(Files, TfHostile, ::testing::ValuesIn(crash_cases()), case_name<CrashCase>);

}  // namespace
