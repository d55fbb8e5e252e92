// The hostile files' valid cases as ONNX Runtime itself takes them (no model
// check in between): those marked "loads" load and run, and the model whose
// data lies in a file beside it loads from its folder and reads that file.
#include "onnx_test_support.h"

#include "onnx_hostile.h"

using namespace onnx_test;

namespace {

TEST(OnnxHostileFiles, ValidCasesLoad)
{
    ASSERT_TRUE(Plugin::get().ok());
    TempDir dir;
    ASSERT_TRUE(onnxtest::write_hostile_files(dir.path));
    size_t loaded = 0;
    for (const onnxtest::HostileCase& c : onnxtest::hostile_cases()) {
        if (c.expect != onnxtest::Expect::Loads)
            continue;
        SCOPED_TRACE(c.file);
        Server server;
        testing::internal::CaptureStdout();
        EXPECT_EQ(server.load(dir.file(c.file)), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(post(server, "/?run=1", "", "").status, 200);
        ++loaded;
    }
    EXPECT_GE(loaded, 2u);
}

TEST(OnnxHostileFiles, DataBesideTheModelIsReadFromItsFolder)
{
    ASSERT_TRUE(Plugin::get().ok());
    TempDir dir;
    ASSERT_TRUE(onnxtest::write_hostile_files(dir.path));
    Server server;
    testing::internal::CaptureStdout();
    // Straight through the engine: the copy of a model kept for the checks'
    // tests would lose the file beside it.
    ASSERT_EQ(engine().nn_server_model_load(server, dir.file("initializer_external_local.onnx").c_str(), 1), 0);
    testing::internal::GetCapturedStdout();
    Reply r = post(server, "/?run=1", "", "");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string y = base64_decode(json_string(r.body, "data"));
    ASSERT_EQ(y.size(), 256u);
    for (size_t i = 0; i < y.size(); ++i)
        ASSERT_EQ(static_cast<uint8_t>(y[i]), i) << i;
}

} // namespace
