// Inference requests: query, inputs, running and the reply forms.
#include "rpc_fixture.h"
#include "rt_test_util.h"

using namespace rt_test;

namespace {

// Media type of a raw tensor body: the bytes are copied straight into the single input, or as a
// reply, the bytes of the single requested output.
const char* const kTensor = "application/vnd.kestrune.tensor";
// Part type of a multipart tensor element holding FLOAT32 bytes. The third part field gives its
// shape as comma-separated dimensions.
const char* const kFloat32 = "application/vnd.kestrune.tensor.float32";

// l0 input [1,4], then l1 ("conv/1") .. l9: fill layers writing i into the
// same memory, so the memory tells which layer ran last.
kfm::Model fill_chain()
{
    // The chain is 10 layers, l0 to l9, with l1 named "conv/1" so that percent-encoded output
    // names can be tested.
    kfm::Model m = kfm_parts::fill_chain(10, "conv/1");
    m.name = "fills";
    return m;
}

// Loads the model whole when constructed and fails the test if the upload is not accepted.
// first_value reads back tensor memory after requests.
struct Loaded : Server {
    explicit Loaded(const kfm::Model& m)
    {
        Reply r = call(s, put_whole(bytes_of(kfm::write(m))));
        EXPECT_EQ(r.body, "{\"reply\": \"success\"}");
    }
    // Reads element 0 of the layer with that index through a read-only map. If the map fails it
    // returns -1, which no test expects as a real value.
    float first_value(size_t layer)
    {
        nn_tensor* t = nn_context_tensor_index(nn_server_context(s), layer);
        const float* p = static_cast<const float*>(nn_tensor_mapro(t));
        // The unmap below runs on both paths, so a failed read leaves no tensor mapped.
        float v = p ? p[0] : -1.0f;
        nn_tensor_unmap(t);
        return v;
    }
};

// The accept string selects the reply form: kTensor, text/plain or an empty value.
Request raw(const std::string& target, const std::vector<float>& v, const std::string& accept)
{
    return post(target, accept, kTensor, floats(v));
}

// Pulls the raw text of a key from flat JSON, reading up to the next comma or closing brace. For
// example, with key timing and body {"timing":12,"decode":0} the result is "12". A missing key
// gives "<absent>", and nested values come back cut at their first comma.
std::string json_value(const std::string& body, const std::string& key)
{
    size_t at = body.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "<absent>";
    // Skips the two quotes and the colon around the key; for "timing" that is 6 + 3 = 9
    // characters.
    at += key.size() + 3;
    size_t end = body.find_first_of(",}", at);
    return body.substr(at, end - at);
}

// The text/plain reply is the label of the largest output, or its index when there are no labels.
// The largest value is printed to six decimals in X-Softmax, just before the final X-Model-Timing
// header. The classifier passes its input through, so for the second case the maximum is -1.5,
// label d.
TEST(RtPost, LabelReply)
{
    struct Case {
        bool labels;
        std::vector<float> input;
        const char* body;
        const char* softmax;
    } cases[] = {
        {true, {0.1f, 0.9f, 0.3f, 0.2f}, "b", "0.900000"},
        {true, {-4.0f, -3.0f, -2.0f, -1.5f}, "d", "-1.500000"},
        {false, {0.1f, 0.2f, 0.7f, 0.3f}, "2", "0.700000"},  // no labels: the index
    };
    for (const Case& c : cases) {
        Loaded s(classifier(c.labels));
        Reply r = call(s, raw("/v1/infer?run=1", c.input, "text/plain"));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
        EXPECT_EQ(r.body, c.body);
        ASSERT_GE(r.headers.size(), 2u);
        // The last headers are checked by position because the server appends them in a fixed
        // order after any headers it sets first.
        EXPECT_EQ(r.headers[r.headers.size() - 2].first, "X-Softmax");
        EXPECT_EQ(r.headers[r.headers.size() - 2].second, c.softmax);
        EXPECT_EQ(r.headers.back().first, "X-Model-Timing");
    }
}

// A tensor reply returns the named output's bytes unchanged. It appends type, shape and timing
// headers, and the shape text ends with a trailing space. At most one output can be returned this
// way.
TEST(RtPost, TensorReply)
{
    Loaded s(classifier());
    std::vector<float> in{1.5f, -2.0f, 0.25f, 8.0f};
    Reply r = call(s, raw("/v1/infer?run=1&output=output", in, kTensor));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, floats(in));
    ASSERT_GE(r.headers.size(), 3u);
    size_t n = r.headers.size();
    EXPECT_EQ(r.headers[n - 3], (std::pair<std::string, std::string>{"X-Tensor-Type", "FLOAT32"}));
    EXPECT_EQ(r.headers[n - 2], (std::pair<std::string, std::string>{"X-Tensor-Shape", "1 4 "}));
    EXPECT_EQ(r.headers[n - 1].first, "X-Model-Timing");
    // The tensor is unmapped after the reply: a write map succeeds.
    nn_tensor* t = nn_context_tensor(nn_server_context(s), "output");
    EXPECT_NE(nn_tensor_mapwo(t), nullptr);
    nn_tensor_unmap(t);

    // Without an output query there is nothing to return, so the answer is 204 with an empty body
    // that still carries the tensor type.
    Reply none = call(s, post("/v1/infer", kTensor));
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.header("Content-Type"), kTensor);
    EXPECT_EQ(none.body, "");
    Reply two = call(s, post("/v1/infer?output=input&output=output", kTensor));
    EXPECT_EQ(two.status, 400);
    EXPECT_EQ(two.body, "Only a single tensor can be returned using application/vnd.kestrune.tensor");
}

// Query parsing refuses empty keys, empty pairs ("&&"), keys without values, non-numeric or
// overflowing numbers, malformed step ranges and names of 128 bytes or more, all with 400. Known
// keys with values the model lacks get 404. A 17th output is refused, so 16 is the most a request
// may name.
TEST(RtPost, QueryErrors)
{
    Loaded s(fill_chain());
    // Builds 17 output=l2 pairs, one more than the output limit.
    std::string many = "/v1/infer?";
    for (int i = 0; i < 17; ++i)
        many += "output=l2&";
    struct Case {
        std::string target;
        int status;
        const char* body;
    } cases[] = {
        {"/v1/infer?=3", 400, "Badly Formatted URL Query"},
        {"/v1/infer?run=1&&step=2", 400, "Badly Formatted URL Query"},
        {"/v1/infer?run", 400, "Badly Formatted URL Query"},
        {"/v1/infer?run=", 400, "Badly Formatted URL Query"},
        {"/v1/infer?run=abc", 400, "Badly Formatted URL Query"},
        {"/v1/infer?run=99999999999", 400, "Badly Formatted URL Query"},
        {"/v1/infer?step", 400, "Badly Formatted URL Query"},
        {"/v1/infer?step=1-", 400, "Badly Formatted URL Query"},
        {"/v1/infer?step=-3", 400, "Badly Formatted URL Query"},
        {"/v1/infer?step=x", 400, "Badly Formatted URL Query"},
        {"/v1/infer?output", 400, "Badly Formatted URL Query"},
        {"/v1/infer?output=" + std::string(128, 'n'), 400, "Badly Formatted URL Query"},
        {"/v1/infer?imgproc", 400, "Badly Formatted URL Query"},
        {"/v1/infer?step=10", 400, "Starting Step Out of Range"},
        {"/v1/infer?step=4294967295", 400, "Badly Formatted URL Query"},
        {"/v1/infer?output=nope", 404, "Output Tensor Not Found"},
        {"/v1/infer?output=conv%2f1", 404, "Output Tensor Not Found"},
        {many, 400, "Too Many Outputs Requested"},
        {"/v1/infer?imgproc=sharpen", 404, "Unsupported Image Processing Request"},
    };
    // Every error reply is text/plain.
    for (const Case& c : cases) {
        Reply r = call(s, post(c.target));
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        EXPECT_EQ(r.header("Content-Type"), "text/plain") << c.target;
    }
    // Known-good queries for comparison.
    for (const char* target : {"/v1/infer?output=conv%2F1", "/v1/infer?IMGPROC=Normalize&other=1",
                               "/v1/infer?output=" "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"}) {
        Reply r = call(s, post(target));
        // The upper-case %2F is decoded to "conv/1" and found, while the lower-case "%2f" earlier
        // was not. Key names are matched case-insensitively, and unknown keys such as "other" are
        // ignored.
        if (std::strstr(target, "nnnn"))
            EXPECT_EQ(r.status, 404) << "127 bytes are a name, just not a known one";
        else
            EXPECT_EQ(r.status, 200) << target << " " << r.body;
    }
}

// Each fill layer writes its own index into the memory shared by the chain, so element 0 shows
// which layer ran last. step=a-b runs layers a up to but not including b, an end past the chain
// stops at l9, and run takes precedence over step.
TEST(RtPost, StepsAndRuns)
{
    Loaded s(fill_chain());
    struct Case {
        const char* target;
        float last_value;  // what the shared memory holds afterwards
    } cases[] = {
        {"/v1/infer?step=5", 5.0f},       // only layer 5
        {"/v1/infer?step=3-5", 4.0f},     // layers 3 and 4
        {"/v1/infer?step=3-100", 9.0f},   // up to the last layer
        {"/v1/infer?step=2-1", -7.0f},    // an empty range runs nothing
        {"/v1/infer?run=-2", -7.0f},      // runs nothing
        {"/v1/infer?run=2&step=3", 9.0f}, // run wins over step
        {"/v1/infer?run=100", 9.0f},      // the most runs a request may ask for
    };
    for (const Case& c : cases) {
        // Reset the shared memory through a raw input.
        Reply in = call(s, raw("/v1/infer", {-7, -7, -7, -7}, ""));
        ASSERT_EQ(in.status, 200) << in.body;
        ASSERT_EQ(s.first_value(0), -7.0f);
        Reply r = call(s, post(c.target));
        ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
        EXPECT_EQ(s.first_value(0), c.last_value) << c.target;
    }
    // A run count that runs nothing reports a timing of 0 and leaves every per-layer average at
    // zero.
    Reply none = call(s, post("/v1/infer?run=-2"));
    EXPECT_EQ(json_value(none.body, "timing"), "0") << none.body;
    // Server converts to the underlying nn_server so the tests can read its per-layer timing
    // fields directly.
    nn_server* raw_server = s;
    for (size_t i = 0; i < raw_server->layer_timing_count; ++i)
        EXPECT_EQ(raw_server->layer_timing[i], 0) << i;
}

// A run count past the bound is refused before anything runs: the model
// is not run once, and the server answers the next request at once.
TEST(RtPost, RunCountAboveTheBoundRunsNothing)
{
    // The three targets cover the first count past 100, the largest int and a plus-signed value
    // combined with step. Each is answered 400 while the marker stays at -7. A run=1 afterwards
    // must reach l9 and write 9.
    Loaded s(fill_chain());
    for (const char* target : {"/v1/infer?run=101", "/v1/infer?run=2147483647", "/v1/infer?run=+2147483647&step=3"}) {
        Reply in = call(s, raw("/v1/infer", {-7, -7, -7, -7}, ""));
        ASSERT_EQ(in.status, 200) << in.body;
        Reply r = call(s, post(target));
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(r.header("Content-Type"), "text/plain") << target;
        EXPECT_EQ(r.body, "Too Many Runs Requested (at most 100)") << target;
        EXPECT_EQ(s.first_value(0), -7.0f) << target << ": the model ran";
        Reply next = call(s, post("/v1/infer?run=1"));
        EXPECT_EQ(next.status, 200) << target;
        EXPECT_EQ(s.first_value(0), 9.0f) << target;
    }
}

// The serving program's stop hook (http.h), as brindlecast defines it:
// set here by the user operation below to play a SIGINT during a run.
bool stop_requested_by_test = false;

}  // namespace

// Gives the serving library its stop hook so that the test can play a stop request during a run.
extern "C" int http_serving_stopped(void) { return stop_requested_by_test; }

namespace {

// Counts calls of the user operation across uploads and requests. The test resets it after the
// upload's own run.
int counted_runs = 0;

// User-op callback: on the third call it sets the stop flag, so the next check between runs ends
// the request.
int count_and_stop_at_three(nn_context*, const char*, size_t)
{
    if (++counted_runs == 3)
        stop_requested_by_test = true;
    return 0;
}

// A program told to stop ends a request for many runs between two runs:
// the request answers with the runs made so far, and a request after the
// stop still runs the model once.
TEST(RtPost, StopRequestEndsManyRunsBetweenRuns)
{
    Server s;
    // The callback must be registered before the upload, because loading the user-op model runs it
    // once.
    ASSERT_EQ(nn_context_user_ops_register(nn_server_context(s), count_and_stop_at_three), 0);
    Reply up = call(s, put_whole(bytes_of(rpc_test::user_op_model("count"))));
    ASSERT_EQ(up.body, "{\"reply\": \"success\"}");
    counted_runs = 0;  // the upload ran the model once
    stop_requested_by_test = false;
    // With 100 runs requested, the stop after the third run ends the request with 200 and three
    // runs counted.
    Reply r = call(s, post("/v1/infer?run=100"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(counted_runs, 3);
    // While the stop flag is still set, a request of 5 runs exactly once, so the count goes from 3
    // to 4.
    r = call(s, post("/v1/infer?run=5"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(counted_runs, 4);
    stop_requested_by_test = false;
    // After clearing the flag, all 5 runs happen, and 4 + 5 = 9.
    r = call(s, post("/v1/infer?run=5"));
    EXPECT_EQ(counted_runs, 9);
}

// run=0 runs nothing. It answers with the timing and outputs of the last run, and leaves the
// per-layer averages and the description's timing unchanged.
TEST(RtPost, RunZeroReportsTheLastRun)
{
    Loaded s(fill_chain());
    Reply three = call(s, post("/v1/infer?run=3&output=l9"));
    ASSERT_EQ(three.status, 200);
    std::string timing = json_value(three.body, "timing");
    EXPECT_NE(timing, "0");
    nn_server* raw_server = s;
    std::vector<int64_t> averages(raw_server->layer_timing, raw_server->layer_timing + 10);
    // The averages were copied before this call, so any recomputation during run=0 would show up
    // as a difference.
    Reply again = call(s, post("/v1/infer?run=0&output=l9"));
    EXPECT_EQ(json_value(again.body, "timing"), timing);
    EXPECT_EQ(std::vector<int64_t>(raw_server->layer_timing, raw_server->layer_timing + 10), averages);
    Reply description = call(s, Request{"GET", "/v1/model", {}, ""});
    EXPECT_EQ(json_value(description.body, "timing"), timing);
    // The output object carries its data: four floats of 9.
    std::vector<float> nines(4, 9.0f);
    EXPECT_NE(again.body.find("\"outputs\":[{\"name\":\"l9\",\"type\":\"fill\",\"avg_timing\":"), std::string::npos)
        << again.body;
    EXPECT_NE(again.body.find("\"datatype\":\"FLOAT32\""), std::string::npos);
    EXPECT_NE(again.body.find("\"shape\":[1,4],\"data\":\"AAAQQQAAEEEAABBBAAAQQQ==\"}]"), std::string::npos)
        << again.body;
}

// input [1,4,4,1] -> conv2d 2x2 (filter "w") with a fused relu -> 2x2 max
// pool at stride 2 -> reshape [1,4] -> softmax; labels a..d.
kfm::Model real_layers()
{
    // These local lambdas build parameters directly: ints stores its values as the parameter's
    // shape, and text stores a single string.
    auto ints = [](const std::string& name, std::vector<int32_t> v) {
        kfm::Parameter p = kfm::parameter(name);
        p.shape = std::move(v);
        return p;
    };
    auto text = [](const std::string& name, const std::string& v) {
        kfm::Parameter p = kfm::parameter(name);
        p.data_str = std::vector<std::string>{v};
        return p;
    };
    kfm::Layer conv = f32("conv", NN_LAYER_CONV2D, {1, 4, 4, 1}, {0, 1});
    // tail {0,1,1,0} pads one row at the bottom and one column at the right. The 2x2 conv then
    // keeps the 4x4 size, which the reference below reproduces by reading zeros past index 3.
    conv.parameters = std::vector<kfm::Parameter>{ints("strides", {1, 1, 1, 1}), ints("head", {0, 0, 0, 0}),
                                                  ints("tail", {0, 1, 1, 0}), text("activation", "relu")};
    kfm::Layer pool = f32("pool", NN_LAYER_POOL2D, {1, 2, 2, 1}, {2});
    pool.parameters = std::vector<kfm::Parameter>{ints("ksize", {1, 2, 2, 1}), ints("strides", {1, 2, 2, 1}),
                                                  text("pooling", "MAXIMUM")};
    kfm::Model m = classifier();
    m.name = "real";
    // Layer indices: 0 input, 1 filter w, 2 conv, 3 pool, 4 flat, 5 output. Each layer's input
    // list refers to these indices.
    m.layers = std::vector<kfm::Layer>{f32("input", NN_LAYER_INPUT, {1, 4, 4, 1}),
                                       constant("w", {2, 2, 1, 1}, {0.5f, -1.0f, 0.25f, 1.0f}),
                                       conv,
                                       pool,
                                       f32("flat", NN_LAYER_RESHAPE, {1, 4}, {3}),
                                       f32("output", NN_LAYER_SOFTMAX, {1, 4}, {4})};
    m.inputs = std::vector<uint32_t>{0};
    m.outputs = std::vector<uint32_t>{5};
    return m;
}

// Compares the runtime against a double-precision reference of the same conv, relu, pool and
// softmax. It also checks that only computing layers get a timing above zero.
TEST(RtPost, PerLayerTimingAndLabelOfRealLayers)
{
    Loaded s(real_layers());
    const std::vector<float> x = {1, 2, -1, 0.5f, -2, 3, 1, 1, 0, -1, 2, 4, 1.5f, 1, -3, 0};
    Reply in = call(s, raw("/v1/infer", x, ""));
    ASSERT_EQ(in.status, 200) << in.body;
    Reply r = call(s, post("/v1/infer?run=3", "text/plain"));
    ASSERT_EQ(r.status, 200) << r.body;
    // Reference: conv with a zero bottom/right border, relu, 2x2 max, softmax.
    const double w[2][2] = {{0.5, -1.0}, {0.25, 1.0}};
    // Out-of-range rows or columns read as 0, which stands for the padded border.
    auto at = [&](int y, int xx) { return y < 4 && xx < 4 ? (double)x[(size_t)(y * 4 + xx)] : 0.0; };
    double conv[4][4];
    for (int y = 0; y < 4; ++y)
        for (int xx = 0; xx < 4; ++xx) {
            double acc = 0;
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j)
                    acc += w[i][j] * at(y + i, xx + j);
            // The relu fused into the conv clamps each sum at zero before pooling.
            conv[y][xx] = std::max(0.0, acc);
        }
    std::vector<double> pooled;
    for (int y = 0; y < 2; ++y)
        for (int xx = 0; xx < 2; ++xx)
            pooled.push_back(std::max(std::max(conv[2 * y][2 * xx], conv[2 * y][2 * xx + 1]),
                                      std::max(conv[2 * y + 1][2 * xx], conv[2 * y + 1][2 * xx + 1])));
    const std::vector<double> want = softmax_of(pooled);
    // The expected label is the letter at the index of the largest softmax value; index 2, for
    // example, gives 'c'.
    const size_t top = (size_t)(std::max_element(want.begin(), want.end()) - want.begin());
    EXPECT_EQ(r.body, std::string(1, (char)('a' + top)));
    EXPECT_NEAR(std::stod(r.header("X-Softmax")), want[top], 1e-5);
    nn_tensor* out = nn_context_tensor(nn_server_context(s), "output");
    const float* q = static_cast<const float*>(nn_tensor_mapro(out));
    ASSERT_NE(q, nullptr);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(q[i], want[i], 1e-6) << i;
    nn_tensor_unmap(out);
    // The layers that compute have their average time; input and constant none.
    nn_server* raw_server = s;
    // One timing slot per layer. The input (0) and the constant (1) stay at zero, while conv, pool
    // and softmax (2, 3, 5) must be positive.
    ASSERT_EQ(raw_server->layer_timing_count, 6u);
    EXPECT_EQ(raw_server->layer_timing[0], 0);
    EXPECT_EQ(raw_server->layer_timing[1], 0);
    for (size_t i : {2u, 3u, 5u})
        EXPECT_GT(raw_server->layer_timing[i], 0) << i;
    // The description reports each layer's average as avg_timing, matching the server's slot for
    // that layer.
    Reply description = call(s, Request{"GET", "/v1/model", {}, ""});
    EXPECT_NE(description.body.find("{\"name\":\"conv\",\"type\":\"conv2d\",\"avg_timing\":" +
                                    std::to_string(raw_server->layer_timing[2]) + ","),
              std::string::npos)
        << description.body;
}

// A fresh server is loaded for every case. Size, rank and shape mismatches get 400, unknown
// tensors 404, and unsupported media 415. A write into a constant fails to map and gets 500. A
// pixmap is read only as a P6 header with maxval 255 and width × height × 3 bytes that fill the
// input volume.
TEST(RtPost, InputErrors)
{
    struct Case {
        const char* name;
        kfm::Model model;
        Request request;
        int status;
        const char* body;
    } cases[] = {
        {"raw size", classifier(), raw("/v1/infer", {1, 2, 3}, ""), 400, "Input Tensor Size Mismatch"},
        {"not an image", classifier(), post("/v1/infer", "", "image/png", "hello"), 415,
         "Invalid or Unsupported Image Format"},
        {"float32 unknown tensor", classifier(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"nope", floats({1, 2, 3, 4}), "1,4", kFloat32}})),
         404, "Input Tensor Not Found"},
        {"float32 size", classifier(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"input", floats({1, 2, 3}), "1,4", kFloat32}})),
         400, "Input Tensor Size Mismatch"},
        {"float32 rank", classifier(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"input", floats({1, 2, 3, 4}), "1,4,1,1,1", kFloat32}})),
         400, "Input Tensor Rank Too High"},
        {"float32 shape", classifier(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"input", floats({1, 2, 3, 4}), "2,2", kFloat32}})),
         400, "POSTed Tensor Has Incorrect Shape"},
        {"float32 into a constant", with_constant(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"w", floats({1, 2, 3, 4}), "1,4", kFloat32}})),
         500, "Failed Map Input Tensor"},
        {"pixmap without input tensor", fill_chain(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P6\n2 2\n255\n" + std::string(12, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         404, "Input Tensor Not Found"},
        {"pixmap volume", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P6\n3 2\n255\n" + std::string(18, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         400, "Image does not match input volume"},
        {"pixmap short", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P6\n2 2\n255\n" + std::string(11, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         400, "Image does not match input volume"},
        {"pixmap without header", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P6", "p.ppm", "image/x-portable-pixmap"}})),
         400, "Image does not match input volume"},
        // Only raw RGB bytes with the maximum 255 are read as they are.
        {"pixmap magic P3 (text samples)", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P3\n2 2\n255\n" + std::string(12, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         415, "Invalid or Unsupported Image Format"},
        {"pixmap magic P5 (grey)", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P5\n2 2\n255\n" + std::string(12, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         415, "Invalid or Unsupported Image Format"},
        {"pixmap magic of another format", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "GIF\n2 2\n255\n" + std::string(12, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         415, "Invalid or Unsupported Image Format"},
        {"pixmap maxval 65535 (two-byte samples)", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P6\n2 2\n65535\n" + std::string(24, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         415, "Invalid or Unsupported Image Format"},
        {"pixmap maxval 100 (another scale)", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P6\n2 2\n100\n" + std::string(12, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         415, "Invalid or Unsupported Image Format"},
        {"pixmap maxval 0", image_model(),
         post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
              multipart({{"image", "P6\n2 2\n0\n" + std::string(12, 'a'), "p.ppm", "image/x-portable-pixmap"}})),
         415, "Invalid or Unsupported Image Format"},
    };
    for (Case& c : cases) {
        Loaded s(c.model);
        Reply r = call(s, c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

// The upload lists its constant w (layer 1) as the model input. A raw post into it must fail to
// map, and the constant's first value must stay what it was before the request.
TEST(RtPost, RawInputIntoModelBytesRefused)
{
    // A hostile upload lists its constant as the input.
    kfm::Model m = with_constant();
    // Replacing the inputs list is the only change: w is still a constant layer.
    m.inputs = std::vector<uint32_t>{1};
    Loaded s(m);
    const float* before = static_cast<const float*>(nn_tensor_mapro(nn_context_tensor(nn_server_context(s), "w")));
    ASSERT_NE(before, nullptr);
    float kept = before[0];
    nn_tensor_unmap(nn_context_tensor(nn_server_context(s), "w"));
    Reply r = call(s, raw("/v1/infer", {9, 9, 9, 9}, ""));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed Map Input Tensor");
    EXPECT_EQ(s.first_value(1), kept);
}

// A single FLOAT32 part produces the builder-form JSON. It starts with timing, decode and input,
// echoes the query id and ends with the label and softmax of the top output.
TEST(RtPost, Float32PartAndBuilderForm)
{
    Loaded s(softmax_classifier());
    Request r = post("/v1/infer?run=1&id=req-7", "", "multipart/form-data; boundary=XyZ",
                     multipart({{"input", floats({0.5f, 0.1f, 0.2f, 0.75f}), "1,4", kFloat32}}));
    Reply reply = call(s, r);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.body.rfind("{\"timing\":", 0), 0u);
    EXPECT_NE(reply.body.find(",\"decode\":0,\"input\":"), std::string::npos);
    const std::string tail = ",\"id\":\"req-7\",\"label\":\"d\",\"softmax\":";
    size_t at = reply.body.find(tail);
    ASSERT_NE(at, std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.back(), '}');
    const double want = softmax_of({0.5, 0.1, 0.2, 0.75})[3];
    EXPECT_NEAR(std::stod(reply.body.substr(at + tail.size())), want, 1e-5) << reply.body;
    // An id without a value echoes the empty text; an untyped part is skipped.
    Request again = post("/v1/infer?id", "", "multipart/form-data; boundary=XyZ",
                         multipart({{"input", floats({9, 9, 9, 9}), "1,4", ""}}));
    // The part without a type is skipped, so the model runs again on the earlier input {0.5, 0.1,
    // 0.2, 0.75}. Its largest value sits at index 3, which gives label d again, and an id with no
    // value is echoed as an empty string.
    Reply second = call(s, again);
    EXPECT_NE(second.body.find("\"id\":\"\",\"label\":\"d\""), std::string::npos) << second.body;
}

// A lone pixmap part gives the array form of the reply: id is the file name with JSON escaping,
// the label, and softmax as a truncated whole percent. Timings are in seconds with op_timings for
// each layer.
TEST(RtPost, PixmapForm)
{
    Loaded s(image_softmax_model());
    // Byte 5 is 255, which maps to 255 / 127.5 - 1 = 1.0, the largest input, so label l5 is
    // expected.
    std::string pixels = {10, 20, 30, 40, 50, (char)255, 70, 80, 90, 100, 110, 120};
    std::string ppm = "P6\n2 2\n255\n" + pixels;
    Request r = post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
                     multipart({{"image", ppm, "pic\\1.ppm", "image/x-portable-pixmap"}}));
    Reply reply = call(s, r);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The softmax of b / 127.5 - 1 over the twelve bytes, as a whole percentage.
    std::vector<double> x;
    for (char b : pixels)
        x.push_back((unsigned char)b / 127.5 - 1.0);
    // Truncation toward zero matches the integer percent in the reply. The check that it is above
    // 0 keeps the comparison meaningful.
    const int percent = (int)(softmax_of(x)[5] * 100.0);
    ASSERT_GT(percent, 0);
    // The backslash in "pic\1.ppm" must come back escaped as two characters in the id.
    EXPECT_EQ(reply.body.rfind("[{\"id\":\"pic\\\\1.ppm\",\"label\":\"l5\",\"softmax\":" + std::to_string(percent) +
                                   ",\"timing\":{\"inference\":",
                               0),
              0u)
        << reply.body;
    EXPECT_NE(reply.body.find(",\"op_timings\":[{\"name\":\"input\",\"type\":\"input\",\"seconds\":"),
              std::string::npos);
    EXPECT_NE(reply.body.find("{\"name\":\"flat\",\"type\":\"reshape\",\"seconds\":"), std::string::npos);
    EXPECT_NE(reply.body.find("{\"name\":\"out\",\"type\":\"softmax\",\"seconds\":"), std::string::npos);
    EXPECT_EQ(reply.body.substr(reply.body.size() - 4), "]}}]");
    // Every time in seconds with six decimals.
    size_t times = 0;
    // Every occurrence of each key is read up to the next comma or brace. The value must have
    // exactly six digits after a point and no sign.
    for (const char* key : {"\"inference\":", "\"input\":", "\"output\":", "\"seconds\":"}) {
        for (size_t at = reply.body.find(key); at != std::string::npos; at = reply.body.find(key, at + 1)) {
            const std::string value = reply.body.substr(at + strlen(key), reply.body.find_first_of(",}", at) - at - strlen(key));
            const size_t point = value.find('.');
            ASSERT_NE(point, std::string::npos) << value;
            EXPECT_EQ(value.size() - point - 1, 6u) << value;
            EXPECT_EQ(value.find_first_not_of("0123456789."), std::string::npos) << value;
            ++times;
        }
    }
    // Six values are expected: inference, input and output once each, plus one "seconds" per op. A
    // change in the op count shows up here.
    EXPECT_EQ(times, 3u + 3u);
    // The input holds b x 0.007843138 - 1 per byte.
    nn_tensor* in = nn_context_tensor(nn_server_context(s), "input");
    const float* p = static_cast<const float*>(nn_tensor_mapro(in));
    ASSERT_NE(p, nullptr);
    // Each byte b is scaled as b / 127.5 - 1; for example, 10 becomes about -0.921569 and 255
    // becomes 1.0.
    for (size_t i = 0; i < 12; ++i)
        EXPECT_NEAR(p[i], (unsigned char)pixels[i] / 127.5 - 1.0, 1e-5) << i;
    nn_tensor_unmap(in);

    // A part after the pixmap one: the builder form.
    Request mixed = post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
                         multipart({{"image", ppm, "pic.ppm", "image/x-portable-pixmap"}, {"note", "x", "", ""}}));
    // Any part besides the pixmap switches the reply to the builder form, which starts with
    // {"timing":.
    Reply builder = call(s, mixed);
    EXPECT_EQ(builder.body.rfind("{\"timing\":", 0), 0u) << builder.body;
}

// With no layers there is no output tensor. The label form fails with 404, while the builder JSON
// still answers with zero timings.
TEST(RtPost, LabelReplyWithoutOutputTensor)
{
    Loaded s(layerless());
    Reply r = call(s, post("/v1/infer", "text/plain"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Output tensor not found");
    Reply j = call(s, post("/v1/infer"));
    EXPECT_EQ(j.status, 200);
    EXPECT_EQ(j.body, "{\"timing\":0,\"decode\":0,\"input\":0}");
}

}  // namespace

namespace {

// The server is built directly with nn_server_init and released at the end, because the Server
// wrapper is not used here. The 12-byte INT8 input lives in a 4 × 16-byte pool. The pixmap path
// writes floats, so 12 floats do not fit the tensor's size and the request is refused with 400.
TEST(RtPost, PixmapIntoNonFloatInputRefused)
{
    // An INT8 "input" in the memory pool: the pixmap path writes floats.
    kfm::Model m;
    // 4 blocks of 16 bytes give a 64-byte pool, and the [1,2,2,3] INT8 input at offset 0 takes 12
    // bytes of it.
    m.memory_block_size = 16;
    m.memory_blocks = 4;
    kfm::Layer in = kfm::layer("input", NN_LAYER_INPUT, {1, 2, 2, 3});
    in.datatype = NN_TYPE_I8;
    in.mempool_offset = 0;
    in.scales = std::vector<float>{0.5f};
    in.zeros = std::vector<int32_t>{0};
    m.layers = std::vector<kfm::Layer>{in};
    nn_server* s = nn_server_init(0, 4096, nullptr, 0, nullptr, 1u << 20, nullptr);
    ASSERT_NE(s, nullptr);
    Reply up = call(s, put_whole(bytes_of(kfm::write(m))));
    ASSERT_EQ(up.body, "{\"reply\": \"success\"}");
    ASSERT_EQ(nn_tensor_type(nn_context_tensor(nn_server_context(s), "input")), NN_TYPE_I8);
    Reply r = call(s, post("/v1/infer", "", "multipart/form-data; boundary=XyZ",
                           multipart({{"image", "P6\n2 2\n255\n" + std::string(12, 'a'), "p.ppm",
                                       "image/x-portable-pixmap"}})));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Input Tensor Size Mismatch");
    // Release is reached only if no ASSERT above returned early.
    nn_server_release(s);
}

}  // namespace

namespace {

// "input" FLOAT32 [1, n] -> "output", a view of it.
kfm::Model wide(int32_t n)
{
    // No inputs or outputs list is set here. The tests below use only the names "input" and
    // "output".
    kfm::Model m;
    m.name = "wide";
    m.layers = std::vector<kfm::Layer>{f32("input", NN_LAYER_INPUT, {1, n}),
                                       f32("output", NN_LAYER_RESHAPE, {1, n}, {0})};
    return m;
}

// Repeats output=output count times so that the JSON reply carries count copies of the same
// tensor.
std::string outputs_query(int count)
{
    std::string target = "/v1/infer?run=1";
    for (int i = 0; i < count; ++i)
        target += "&output=output";
    return target;
}

}  // namespace

// The JSON reply carries each output's bytes as base64 (4/3 of them): one
// whose outputs would take more than 16 MiB is refused before it is
// written, and the reply buffer does not grow for it.
TEST(RtPost, JsonReplyAboveTheBoundIsRefused)
{
    // Two copies take 2 × 5592408 = 11184816 characters, which is under 16 MiB. Three take
    // 16777224, which is over 16777216 and is refused with 500 before anything is written. The
    // 16-output case checks the same bound at the output limit.
    Loaded s(wide(1 << 20));  // 4 MiB: 5592408 base64 characters
    nn_server* server = s;
    struct Case {
        int outputs;
        int status;
    } cases[] = {{2, 200}, {3, 500}, {16, 500}};
    for (const Case& c : cases) {
        Reply r = call(s, post(outputs_query(c.outputs)));
        ASSERT_EQ(r.status, c.status) << c.outputs;
        if (c.status == 200) {
            EXPECT_GT(r.body.size(), 2u * 5592408u) << c.outputs;
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(r.body, "JSON Response Too Large") << c.outputs;
            EXPECT_EQ(r.header("Content-Type"), "text/plain");
        }
        // The reply buffer ends at its minimum size whether the reply was refused or grown and
        // written.
        EXPECT_EQ(server->common.json.capacity, RT_MIN_REPLY_BUFFER) << c.outputs;
    }
    // The server goes on serving small replies.
    Reply small = call(s, Request{"GET", "/v1/model", {}, ""});
    EXPECT_EQ(small.status, 200);
}

// A reply buffer grown for one large reply goes back to its normal size
// once the reply is written; one that did not grow past the threshold
// stays as it is.
TEST(RtPost, OutsizedReplyBufferIsGivenBack)
{
    // A 1 MiB output gives 1398104 base64 characters. That is past the keep threshold, so the
    // buffer is given back to RT_MIN_REPLY_BUFFER after each reply.
    Loaded s(wide(1 << 18));  // 1 MiB: 1398104 base64 characters
    nn_server* server = s;
    Reply big = call(s, post(outputs_query(1)));
    ASSERT_EQ(big.status, 200);
    EXPECT_GT(big.body.size(), 1398104u);
    // The buffer is checked again after the two-output reply, whose body must still end with the
    // closing brace.
    EXPECT_EQ(server->common.json.capacity, RT_MIN_REPLY_BUFFER);
    // The next reply is whole again.
    Reply again = call(s, post(outputs_query(2)));
    ASSERT_EQ(again.status, 200);
    EXPECT_GT(again.body.size(), 2u * 1398104u);
    EXPECT_EQ(again.body.back(), '}');
    EXPECT_EQ(server->common.json.capacity, RT_MIN_REPLY_BUFFER);

    // 256 KiB gives 349528 base64 characters, under the threshold. The buffer keeps the grown
    // size, above that length but no more than RT_KEEP_BUFFER.
    Loaded narrow(wide(1 << 16));  // 256 KiB: under the threshold
    nn_server* kept = narrow;
    Reply r = call(narrow, post(outputs_query(1)));
    ASSERT_EQ(r.status, 200);
    EXPECT_GT(kept->common.json.capacity, 349528u);
    EXPECT_LE(kept->common.json.capacity, (uint64_t)RT_KEEP_BUFFER);
}
