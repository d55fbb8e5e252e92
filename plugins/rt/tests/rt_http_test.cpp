// Dispatch, descriptions, download and block-wise upload.
#include <chrono>

#include "rt_test_util.h"

using namespace rt_test;

namespace {

// Media type that the Accept header must carry, compared whole and case-insensitively, to make GET
// /v1/model return the stored model bytes instead of the JSON description.
const char* const kKfm = "application/vnd.kestrune.kfm";

// Builds a request with only a target and headers set. The method keeps the Request default, which
// these tests use as GET. Headers stay in order because the download test depends on which Accept
// header comes last.
Request get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {})
{
    Request r;
    r.target = target;
    r.headers = std::move(headers);
    return r;
}

// Each call is one block of a block-wise upload to /v1/model. The server keeps the upload state
// between calls, so a test sends the parts in order and gets a reply after each block.
Request put_parts(const std::vector<Part>& parts)
{
    Request r;
    r.method = "PUT";
    r.target = "/v1/model";
    // Every multipart body in these tests is sent under the boundary XyZ.
    r.headers = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
    r.body = multipart(parts);
    return r;
}

// A block_count part opens a block-wise upload. Its value text is passed on unchanged, so tests
// can send "0", "-1", "many" or 2^32+1.
Part count_part(const std::string& n) { return {"block_count", n, "", ""}; }
// Model bytes go in a "blob" part typed application/octet-stream. The 413 log line later names
// this "blob" part.
Part block_part(const std::string& data) { return {"block_content", data, "blob", "application/octet-stream"}; }

// Uses googletest's internal stderr capture, so expected load errors do not clutter the test log.
// The captured text is returned so a test can check the exact message.
std::string silenced_stderr(const std::function<void()>& f)
{
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// A server with a model already uploaded whole. The written buffer is kept so that downloads can
// be compared byte for byte.
struct Loaded : Server {
    kfm::Buffer model;
    // The default limit of 64u << 20 is 67108864 bytes, the same max_model_size that the engine
    // description reports.
    explicit Loaded(const kfm::Model& m, size_t max_model = 64u << 20) : Server(max_model), model(kfm::write(m))
    {
        // The upload runs in the constructor, and a failed load is reported as a test failure
        // right here.
        Reply r = call(s, put_whole(bytes_of(model)));
        EXPECT_EQ(r.body, "{\"reply\": \"success\"}");
    }
};

// Methods are matched exactly: "get" in lower case falls through to 404. POST is refused with 428
// while no model is loaded. OPTIONS answers 204 with no body and no Content-Type.
TEST(RtDispatch, MethodsOptionsAndUnknown)
{
    Server s;
    struct Case {
        const char* method;
        int status;
        const char* content_type;
        const char* body;
    } cases[] = {
        {"OPTIONS", 204, "", ""},
        {"DELETE", 404, "text/plain", "Not Found"},
        {"get", 404, "text/plain", "Not Found"},  // the method text is exact
        {"POST", 428, "text/plain", "No Model Loaded"},
    };
    // All cases share one server on the same target, so only the method decides the route. The
    // last check expects the handler to return 0 even on error statuses.
    for (const Case& c : cases) {
        Request r = get("/anything");
        r.method = c.method;
        Reply reply = call(s, r);
        EXPECT_EQ(reply.status, c.status) << c.method;
        EXPECT_EQ(reply.header("Content-Type"), c.content_type) << c.method;
        EXPECT_EQ(reply.body, c.body) << c.method;
        EXPECT_EQ(reply.result, 0);
    }
}

// With no model, the download and the description both answer 428. The description still carries a
// JSON status text, although it is typed text/plain. The engine root "/" answers 200.
TEST(RtGet, WithoutModel)
{
    Server s;
    Reply download = call(s, get("/v1/model", {{"Accept", kKfm}}));
    EXPECT_EQ(download.status, 428);
    EXPECT_EQ(download.body, "No Model Loaded");
    Reply description = call(s, get("/v1/model"));
    EXPECT_EQ(description.status, 428);
    EXPECT_EQ(description.header("Content-Type"), "text/plain");
    EXPECT_EQ(description.body, "{\"status\": \"no model loaded\"}");
    // The engine JSON must start with the engine name, the library version from nn_version() and
    // batch_size 1. The remaining keys are checked as substrings.
    Reply engine = call(s, get("/"));
    EXPECT_EQ(engine.status, 200);
    EXPECT_EQ(engine.header("Content-Type"), "application/json");
    EXPECT_EQ(engine.body.rfind("{\"engine\":\"kestrunert\",\"version\":\"" + std::string(nn_version()) +
                                    "\",\"batch_size\":1,",
                                0),
              0u)
        << engine.body;
    // model is null with no upload, and the limits report a 1048576-byte block size and at most
    // 1024 layers.
    EXPECT_NE(engine.body.find("\"model\":null,\"model_limits\":{\"block_size\":1048576,\"max_layers\":1024,"
                               "\"max_input_size\":607500,"),
              std::string::npos)
        << engine.body;
    EXPECT_NE(engine.body.find("\"max_model_size\":67108864,"), std::string::npos);
    // No "plugin" key is written, and the device has an empty api and the id cpu:0.
    EXPECT_EQ(engine.body.find("\"plugin\""), std::string::npos);
    EXPECT_NE(engine.body.find("\"device\":{\"api\":\"\",\"id\":\"cpu:0\""), std::string::npos) << engine.body;
}

// Names and values of Accept headers are compared case-insensitively but only in full: "Accep" or
// "application/" do not match, and neither does a value with one extra character. The target needs
// only the /v1/model prefix. When several Accept headers are sent, the last one decides.
TEST(RtGet, DownloadAcceptRules)
{
    Loaded s(classifier());
    const std::string bytes = bytes_of(s.model);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* target;
        bool download;
    } cases[] = {
        {"exact", {{"Accept", kKfm}}, "/v1/model", true},
        {"upper-case value and name", {{"ACCEPT", "APPLICATION/VND.KESTRUNE.KFM"}}, "/v1/model", true},
        {"target continues", {{"Accept", kKfm}}, "/v1/modelx", true},
        {"query", {{"Accept", kKfm}}, "/v1/model?x", true},
        {"value prefix", {{"Accept", "application/"}}, "/v1/model", false},
        {"value longer", {{"Accept", std::string(kKfm) + "x"}}, "/v1/model", false},
        {"name prefix", {{"Accep", kKfm}}, "/v1/model", false},
        {"second header decides", {{"Accept", "text/plain"}, {"Accept", kKfm}}, "/v1/model", true},
        {"no header", {}, "/v1/model", false},
    };
    // The reply is 200 in every case. Only the body differs: either the raw model bytes or the
    // JSON description.
    for (const Case& c : cases) {
        Reply r = call(s, get(c.target, c.headers));
        ASSERT_EQ(r.status, 200) << c.name;
        if (c.download) {
            EXPECT_EQ(r.header("Content-Type"), kKfm) << c.name;
            EXPECT_EQ(r.body, bytes) << c.name;
        } else {
            EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
            // The description starts with model_name, an empty uuid and the size of the written
            // model, here bytes.size().
            EXPECT_EQ(r.body.rfind("{\"model_name\":\"classifier\",\"uuid\":\"\",\"size\":" +
                                       std::to_string(bytes.size()) + ",",
                                   0),
                      0u)
                << c.name << ": " << r.body;
        }
    }
    // A continuation entry (no name) is skipped, whatever its value.
    Reply r = call(s, get("/v1/model", {{"", kKfm}}));
    // A header entry with an empty name is a continuation line, so its kFmt value must not trigger
    // a download.
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // A target that does not begin with "/v1/model" is the engine's.
    Reply other = call(s, get("/v1/mode", {{"Accept", kKfm}}));
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body.rfind("{\"engine\":\"kestrunert\",", 0), 0u) << other.body;
}

// Checks the description keys as one exact substring, so the key order matters. Tensor entries
// carry index, name, datatype, scale, zero_point and shape. The timings are 0 because nothing has
// run yet.
TEST(RtGet, ModelDescriptionKeysInOrder)
{
    Loaded s(classifier());
    Reply r = call(s, get("/v1/model"));
    ASSERT_EQ(r.status, 200);
    std::string expected_tail =
        "\"inputs\":[{\"index\":0,\"name\":\"input\",\"datatype\":\"FLOAT32\",\"scale\":0,\"zero_point\":0,"
        "\"shape\":[1,4]}],"
        "\"outputs\":[{\"index\":1,\"name\":\"output\",\"datatype\":\"FLOAT32\",\"scale\":0,\"zero_point\":0,"
        "\"shape\":[1,4]}],"
        "\"layer_count\":2,\"label_count\":4,\"labels\":[\"a\",\"b\",\"c\",\"d\"],\"timing\":0,"
        "\"timings\":{\"decode\":0,\"input\":0,\"output\":0},"
        "\"layers\":[{\"name\":\"input\",\"type\":\"input\",\"avg_timing\":0,\"tensor\":{\"datatype\":\"FLOAT32\",";
    // The expected text stops partway through the first layer's tensor object. Only that leading
    // part of the layer list is fixed here.
    EXPECT_NE(r.body.find(expected_tail), std::string::npos) << r.body;
    EXPECT_EQ(r.body.back(), '}');
    // The description carries metadata only: no tensor's contents are written into it.
    EXPECT_EQ(r.body.find("\"data\""), std::string::npos) << "no tensor data in the description";

    // The engine reply embeds a short form of the model: uuid, name, size, layer and label counts,
    // and the labels.
    Reply engine = call(s, get("/"));
    EXPECT_NE(engine.body.find("\"model\":{\"uuid\":\"\",\"name\":\"classifier\",\"size\":" +
                               std::to_string(s.model.size()) + ","),
              std::string::npos)
        << engine.body;
    EXPECT_NE(engine.body.find("\"layer_count\":2,\"label_count\":4,\"labels\":[\"a\",\"b\",\"c\",\"d\"]},"),
              std::string::npos);
}

// Model sizes fall between 2 MiB and 3 MiB, so a count of 3 gives two full 1 MiB blocks and a
// shorter third one. Requests in between must see no model until the last block arrives.
TEST(RtPut, BlocksWithReplyBetween)
{
    kfm::Buffer model = kfm::write(large((3u << 20) - 4096));
    std::string bytes = bytes_of(model);
    // Both bounds are checked so that a change in the writer's output size cannot silently turn
    // this into a two-block or four-block upload.
    ASSERT_GT(bytes.size(), 2u * 1048576);
    ASSERT_LE(bytes.size(), 3u * 1048576);
    Server s;
    // Only the first call carries block_count, and the later calls send just a block. Each block
    // before the last is answered with its 1-based number and the total.
    Reply first = call(s, put_parts({count_part("3"), block_part(bytes.substr(0, 1048576))}));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "{\"block\": 1, \"block_count\": 3}");
    // A half-uploaded model is not served: inference and the description both still answer 428.
    Reply between = call(s, post("/v1/infer"));
    EXPECT_EQ(between.status, 428);
    EXPECT_EQ(call(s, get("/v1/model")).status, 428);
    Reply second = call(s, put_parts({block_part(bytes.substr(1048576, 1048576))}));
    EXPECT_EQ(second.body, "{\"block\": 2, \"block_count\": 3}");
    // The remainder after 2 MiB completes the model, which is then validated and loaded.
    Reply last = call(s, put_parts({block_part(bytes.substr(2 * 1048576))}));
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body, "{\"reply\": \"success\"}");
    EXPECT_NE(nn_server_model_validated(s), 0);
    // The assembled model buffer must start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(nn_server_model(s)) % 16, 0u);
    Reply download = call(s, get("/v1/model", {{"Accept", kKfm}}));
    EXPECT_EQ(download.body, bytes);
    EXPECT_STREQ(nn_server_output_name(s), "output");
    EXPECT_STREQ(nn_server_input_name(s), "input");
}

// max_model decides the outcome. With 4 MiB the grown buffer is accepted. With 2 MiB the same
// growth is refused with 507 and nothing is loaded.
TEST(RtPut, LargeBlocksAgainstTheMaximum)
{
    // Blocks of 1.5 MiB: the buffer announced for 2 blocks (2 MiB) is
    // smaller than what arrives (3 MiB), so it must grow keeping the first.
    kfm::Buffer model = kfm::write(large(3u << 20));
    std::string bytes = bytes_of(model);
    // With a model of about 3 MiB, half is about 1.5 MiB per block. That is larger than the 1 MiB
    // block size the count of 2 implies.
    size_t half = bytes.size() / 2;
    struct Case {
        size_t max_model;
        const char* last_body;
    } cases[] = {
        {4u << 20, "{\"reply\": \"success\"}"},
        {2u << 20, "{\"error\": \"model too large\"}"},
    };
    for (const Case& c : cases) {
        Server s(c.max_model);
        Reply first = call(s, put_parts({count_part("2"), block_part(bytes.substr(0, half))}));
        EXPECT_EQ(first.body, "{\"block\": 1, \"block_count\": 2}") << c.max_model;
        Reply last = call(s, put_parts({block_part(bytes.substr(half))}));
        EXPECT_EQ(last.body, c.last_body) << c.max_model;
        // The branch is taken on max_model > bytes.size(). This matches the case table only
        // because the model lies between 2 MiB and 4 MiB.
        if (c.max_model > bytes.size()) {
            EXPECT_EQ(call(s, get("/v1/model", {{"Accept", kKfm}})).body, bytes);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(nn_server_model(s)) % 16, 0u);
        } else {
            EXPECT_EQ(last.status, 507);
            EXPECT_EQ(nn_server_model_validated(s), 0);
        }
    }
}

// Each case gets a fresh server with its own limit, and all requests are PUTs without a target.
// Validation order shows in the replies: block_count 0 or non-numeric is "Invalid". Counts whose
// blocks would pass max_model are "larger than allowed". For example, 9 × 1 MiB = 9 MiB is over
// the 8 MiB default here.
TEST(RtPut, StatusesOfBadUploads)
{
    std::string good = bytes_of(kfm::write(classifier()));
    // 4194305 is 4 MiB plus one byte, the smallest part that goes over the 4194304-byte element
    // limit.
    std::string oversize_part(4194305, 'x');
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* reply;
        // The 8 MiB default, with 1 MiB blocks, sets the block_count boundary at 8.
        size_t max_model = 8u << 20;
    } cases[] = {
        {"block_count 0", multipart({count_part("0")}), 400, "Invalid block_count value"},
        {"block_count not a number", multipart({count_part("many")}), 400, "Invalid block_count value"},
        {"block_count beyond the maximum", multipart({count_part("9")}), 400,
         "Requested model is larger than allowed"},
        {"block_count negative", multipart({count_part("-1")}), 400, "Requested model is larger than allowed"},
        {"block_count beyond 32 bits", multipart({count_part("4294967297")}), 400,
         "Requested model is larger than allowed"},
        {"unknown part", multipart({{"weights", "x", "", ""}}), 415, "Unsupported multi-part data"},
        {"body without parts", "just some bytes", 415, "Unsupported multi-part data"},
        {"ignored parts then model",
         multipart({{"model_name", "m", "", ""},
                    {"model_checksum", "0", "", ""},
                    {"block_size", "1", "", ""},
                    {"block_id", "0", "", ""},
                    block_part(good)}),
         200, "{\"reply\": \"success\"}"},
        {"invalid model", multipart({block_part("not a model at all")}), 200, "{\"error\": \"invalid model\"}"},
        {"block beyond the maximum", multipart({block_part(std::string(2u << 20, 'k'))}), 507,
         "{\"error\": \"model too large\"}", 1u << 20},
        {"empty body", "", 200, "{\"reply\": \"success\"}"},
    };
    // Unknown parts and bodies that are not multipart get 415. Informational parts such as
    // model_name or block_id are skipped before the model block. A model that fails validation
    // still answers 200, with an error in the JSON. An empty body also answers success.
    for (const Case& c : cases) {
        Server s(c.max_model);
        Request r;
        r.method = "PUT";
        r.body = c.body;
        Reply reply;
        // Stderr is silenced because several of these cases log errors.
        silenced_stderr([&] { reply = call(s, r); });
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.reply) << c.name;
    }
    // A part over 4 MiB is answered 413, naming the limit.
    Server s(16u << 20);
    Request r;
    r.method = "PUT";
    r.body = multipart({block_part(oversize_part)});
    Reply reply;
    std::string err = silenced_stderr([&] { reply = call(s, r); });
    EXPECT_EQ(reply.result, 0);
    EXPECT_TRUE(reply.sent);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Multipart Element Too Large (at most 4194304 bytes): upload the model in blocks");
    // The log line gives the part's name, "blob", and its length.
    EXPECT_EQ(err, "v1_put multipart element blob too large (4194305)\n");
}

TEST(RtPut, RuntimeRefusesModel)
{
    // Verifies, but the context cannot lay it out (an input that is not an
    // earlier layer).
    kfm::Model m = classifier();
    // The reshape names layer 7 as its input, but only two layers exist. The file passes
    // verification, yet the context cannot be built from it.
    m.layers = std::vector<kfm::Layer>{f32("input", NN_LAYER_INPUT, {1, 4}),
                                       f32("output", NN_LAYER_RESHAPE, {1, 4}, {7})};
    Server s;
    Reply r;
    std::string err = silenced_stderr([&] { r = call(s, put_whole(bytes_of(kfm::write(m)))); });
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"error\": \"model load error\"}");
    EXPECT_NE(err.find("v1_put failed to load model: "), std::string::npos) << err;
    // A load failure leaves no validated model, and the following upload on the same server still
    // succeeds.
    EXPECT_EQ(nn_server_model_validated(s), 0);
    // The next good upload loads.
    Reply ok = call(s, put_whole(bytes_of(kfm::write(classifier()))));
    EXPECT_EQ(ok.body, "{\"reply\": \"success\"}");
}

// Uploads the runtime refuses when it lays the model out, before any layer
// tensor is made: a conv2d declaring more rows than its 8x8 input gives (one
// byte of the demonstration model's [1, 6, 6, 3] changed), and a layer outside
// the pool past the 48 MiB a server without a pool allows.
TEST(RtPut, ImpossibleOrOversizedLayersAreRefusedPromptly)
{
    kfm::Model conv = classifier();
    // The declared row count cannot come out of a 3x3 conv with stride 1 over an 8x8 input. Layout
    // rejects it before any tensor is allocated.
    kfm::Layer c = f32("conv", NN_LAYER_CONV2D, {1, 16777222, 6, 3}, {0, 1});
    c.parameters = std::vector<kfm::Parameter>{kfm_parts::ints("strides", {1, 1, 1, 1})};
    conv.layers = std::vector<kfm::Layer>{f32("input", NN_LAYER_INPUT, {1, 8, 8, 3}),
                                          constant("filter", {3, 3, 3, 3}, std::vector<float>(81, 0.0f)),
                                          c};
    kfm::Model big = classifier();
    // FLOAT32 1×4096×4096 is 16777216 values × 4 bytes = 67108864 bytes. That is more than the
    // 50331648-byte (48 MiB) limit outside the pool.
    big.layers = std::vector<kfm::Layer>{f32("input", NN_LAYER_INPUT, {1, 4096, 4096})};
    struct Case {
        const char* name;
        kfm::Model model;
        const char* message;
    } cases[] = {
        {"impossible conv2d rows", conv, "[ERROR] impossible shape for layer conv [conv2d]: "},
        {"input past the limit", big,
         "[ERROR] layer input [input] needs 67108864 bytes outside the memory pool, past the limit of "
         "50331648 bytes"},
    };
    for (const Case& k : cases) {
        Server s;
        Reply r;
        // The 5-second bound checks that the refusal happens while the model is laid out, not
        // after trying to allocate or fill the oversized tensors.
        auto start = std::chrono::steady_clock::now();
        std::string err = silenced_stderr([&] { r = call(s, put_whole(bytes_of(kfm::write(k.model)))); });
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 200) << k.name;
        EXPECT_EQ(r.body, "{\"error\": \"model load error\"}") << k.name;
        EXPECT_NE(err.find(k.message), std::string::npos) << k.name << ": " << err;
        EXPECT_EQ(nn_server_model_validated(s), 0) << k.name;
        EXPECT_LT(seconds, 5.0) << k.name;
    }
}

TEST(RtPut, InvalidAfterValidLeavesNoModel)
{
    Loaded s(classifier());
    Reply r;
    // A failed upload removes the model that was loaded before it instead of keeping it, so the
    // description afterwards answers 428.
    silenced_stderr([&] { r = call(s, put_whole("garbage bytes")); });
    EXPECT_EQ(r.body, "{\"error\": \"invalid model\"}");
    EXPECT_EQ(nn_server_model_validated(s), 0);
    EXPECT_EQ(call(s, get("/v1/model")).status, 428);
}

TEST(RtPut, PartsAfterLoadDoNotWriteUnderTheModel)
{
    // Two whole models in one PUT: the second replaces the first, which is
    // taken out before its bytes are overwritten.
    std::string a = bytes_of(kfm::write(classifier()));
    std::string b = bytes_of(kfm::write(chain10()));
    Server s;
    // Both blocks are complete models within one request. The test expects the second to replace
    // the first, with the download, the layer count and the input/output names all taken from
    // chain10.
    Reply r = call(s, put_parts({block_part(a), block_part(b)}));
    EXPECT_EQ(r.body, "{\"reply\": \"success\"}");
    EXPECT_EQ(call(s, get("/v1/model", {{"Accept", kKfm}})).body, b);
    EXPECT_EQ(nn_model_layer_count(nn_server_model(s)), 10u);
    EXPECT_STREQ(nn_server_output_name(s), "l9");
    EXPECT_STREQ(nn_server_input_name(s), "l0");
}

// A model with no layers still loads. The server reports input and output names of "input" and
// "output", and the description shows layer_count 0.
TEST(RtPut, LayerlessUploadKeepsNames)
{
    Server s;
    Reply r = call(s, put_whole(bytes_of(kfm::write(layerless()))));
    EXPECT_EQ(r.body, "{\"reply\": \"success\"}");
    EXPECT_STREQ(nn_server_output_name(s), "output");
    EXPECT_STREQ(nn_server_input_name(s), "input");
    Reply d = call(s, get("/v1/model"));
    EXPECT_NE(d.body.find("\"layer_count\":0,"), std::string::npos) << d.body;
}

// The first model comes from a file through nn_server_model_load. A later upload must take its
// place, and the download must return the uploaded bytes rather than the file's.
TEST(RtPut, UploadReplacesMappedFile)
{
    TempDir dir;
    std::string path = dir.write("c.kfm", bytes_of(kfm::write(chain10())));
    Server s;
    ASSERT_EQ(nn_server_model_load(s, path.c_str(), 1), 0);
    std::string up = bytes_of(kfm::write(classifier()));
    EXPECT_EQ(call(s, put_whole(up)).body, "{\"reply\": \"success\"}");
    EXPECT_EQ(call(s, get("/v1/model", {{"Accept", kKfm}})).body, up);
}

}  // namespace
