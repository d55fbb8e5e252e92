// Runs bounded in time: a Loop whose trip count comes from the posted input
// is stopped at the run time limit and answered as a failed run, and a load
// whose run never ends fails; the server goes on serving either way.
#include "onnx_test_support.h"

#include <cmath>

#include "onnx_hostile.h"

using namespace onnx_test;

namespace {

constexpr int64_t kLimitMs = 200;

std::string raw_float(float v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// The single float of output y in a JSON reply (NaN when absent).
float output_y(const std::string& body)
{
    std::vector<float> y = values_of<float>(base64_decode(json_string(body, "data")));
    return y.size() == 1 ? y[0] : NAN;
}

class OnnxRunLimit : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Plugin::get().ok());
        server->run_limit_ms = kLimitMs;
    }
    int load(const std::string& path)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = server.load(path);
        testing::internal::GetCapturedStdout();
        load_errors = testing::internal::GetCapturedStderr();
        return result;
    }
    TempDir dir;
    Server server;
    std::string load_errors;
};

TEST_F(OnnxRunLimit, ADataDependentLoopIsStoppedAndTheServerGoesOn)
{
    ASSERT_EQ(load(dir.model("loop", onnxtest::loop_trip_from_input())), 0) << load_errors;
    // y counts the iterations: n of them.
    Reply r = post(server, "/?run=1", "application/vnd.kestrune.tensor", raw_float(3.0f));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(output_y(r.body), 3.0f);
    // 4e18 iterations: stopped at the limit.
    testing::internal::CaptureStderr();
    r = post(server, "/?run=1", "application/vnd.kestrune.tensor", raw_float(4e18f));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\": \"ONNX Run Error\"}");
    EXPECT_NE(err.find("[ERROR] the run took longer than 200 ms and was stopped"), std::string::npos) << err;
    // The flag does not stop the next run.
    for (float n : {2.0f, 0.0f, 5.0f}) {
        r = post(server, "/?run=1", "application/vnd.kestrune.tensor", raw_float(n));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(output_y(r.body), n);
    }
}

TEST_F(OnnxRunLimit, ALoadWhoseRunNeverEndsFails)
{
    std::string path;
    for (const onnxtest::HostileCase& c : onnxtest::hostile_cases())
        if (c.file == "loop_2p62.onnx")
            path = dir.put(c.file, reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    ASSERT_FALSE(path.empty());
    // The plug-in's own load: the model checker would stop it first.
    UncheckedLoads unchecked;
    EXPECT_EQ(load(path), 1);
    EXPECT_NE(load_errors.find("took longer than 200 ms"), std::string::npos) << load_errors;
    EXPECT_EQ(server->common.loaded, 0);
    // The next model loads and runs.
    ASSERT_EQ(load(dir.model("gap", gap_model())), 0) << load_errors;
    EXPECT_EQ(post(server, "/?run=1", "", "").status, 200);
}

} // namespace
