// The inference-request steps every engine plug-in shares: the body by
// Content-Type and multipart parts, the float32 part checks under each rule,
// the timed-run loop and the reply form by Accept, driven through hook
// records as a plug-in fills them.
#include "plugin_post.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "multipart_body.h"
#include "platform.h"
#include "plugin_http.h"
#include "shared_test.h"

namespace {

using multipart_body::multipart;
using multipart_body::Part;
using shared_test::read_reply;
using shared_test::Reply;

// Builds a header record that points into the caller's strings without copying them, so the
// arguments must outlive the record; string literals and the calls below meet that. Lengths come
// from strlen, so an empty value gives length 0.
http_header header(const char* name, const char* value)
{
    return http_header{name, strlen(name), value, strlen(value)};
}

// ---- the body --------------------------------------------------------------------

struct Seen {
    // Every hook call in the order load_body made it, written as the hook's kind followed by what
    // it received.
    std::vector<std::string> calls;
    std::string refuse;  // the call that answers 499 and ends the request
};

// Logs the call, and only when it equals the refused call, sends a 499 reply, stores
// plugin_reply_text's return in *result and returns false so load_body stops. Any other call
// returns true and the request goes on.
bool record(int socket, Seen* seen, const std::string& call, int* result)
{
    seen->calls.push_back(call);
    if (call != seen->refuse)
        return true;
    *result = plugin_reply_text(socket, 499, "refused");
    return false;
}

// Only the length is logged, because the bodies here are arbitrary bytes; the tensor hook below
// does the same.
bool image_hook(int socket, void* user, const char*, size_t length, int* result)
{
    return record(socket, static_cast<Seen*>(user), "image " + std::to_string(length), result);
}

bool tensor_hook(int socket, void* user, const char*, size_t length, int* result)
{
    return record(socket, static_cast<Seen*>(user), "tensor " + std::to_string(length), result);
}

// The labels text is logged whole, so a test can check that the exact body bytes, newlines
// included, reached this hook.
bool labels_hook(int socket, void* user, const char* body, size_t length, int* result)
{
    return record(socket, static_cast<Seen*>(user), "labels " + std::string(body, length), result);
}

// Logs name, content type and data separated by single spaces. A part with no content type
// therefore logs two spaces in a row, as in "part other  zz".
bool part_hook(int socket, void* user, const multipart_part& part, int* result)
{
    return record(socket, static_cast<Seen*>(user),
                  std::string("part ") + part.name + " " + part.content_type + " " +
                      std::string(part.data, static_cast<size_t>(part.length)),
                  result);
}

// Runs load_body over the headers and body with the recording hooks, then reads what the server
// end sent. Passing with_labels as false leaves the labels hook null. When status is given it
// receives the reply's status, which is 0 if nothing was sent.
std::vector<std::string> load(std::vector<http_header> headers, const std::string& body_text,
                              const std::string& refuse = "", bool with_labels = true, int* status = nullptr)
{
    Seen seen;
    seen.refuse = refuse;
    testsock::Pair p;
    // The hook order is user pointer, image, tensor, labels, then part.
    const plugin::BodyHooks hooks = {&seen, image_hook, tensor_hook, with_labels ? labels_hook : nullptr, part_hook};
    int result = 0;
    bool went_on =
        plugin::load_body(p.server(), headers.data(), headers.size(), body_text.data(), body_text.size(), hooks, &result);
    Reply r = read_reply(p.client());
    // load_body must go on when nothing is refused, or when the refused call never came (no reply,
    // status 0). It must stop when the refusal actually fired.
    EXPECT_EQ(went_on, refuse.empty() || r.status == 0);
    if (status)
        *status = r.status;
    return seen.calls;
}

TEST(PluginBody, ByContentTypeThenParts)
{
    using V = std::vector<std::string>;
    // Each Content-Type maps to one hook, and that hook receives the whole body.
    EXPECT_EQ(load({header("Content-Type", "image/png")}, "12345"), V{"image 5"});
    EXPECT_EQ(load({header("Content-Type", "application/vnd.kestrune.tensor")}, "1234"), V{"tensor 4"});
    EXPECT_EQ(load({header("Content-Type", "application/vnd.kestrune.tensor.float32")}, "12"), V{"tensor 2"});
    EXPECT_EQ(load({header("Content-Type", "labels/plain")}, "a\nb"), V{"labels a\nb"});
    // A plug-in without labels skips such a body.
    EXPECT_EQ(load({header("Content-Type", "labels/plain")}, "a\nb", "", false), V{});
    // Names compared without case, prefixes exactly; an empty value is neither.
    EXPECT_EQ(load({header("Content-Type", "Image/png"), header("Content-Type", ""), header("Accept", "image/png"),
                    header("Content-Types", "image/png")},
                   "x"),
              V{});
    // The header name matches in any letter case; the value's media type does not, as the
    // "Image/png" case above shows.
    for (const char* name : {"content-type", "CONTENT-TYPE", "cOnTeNt-TyPe"})
        EXPECT_EQ(load({header(name, "image/png")}, "x"), V{"image 1"}) << name;
    // Every Content-Type header in order, then every part of the body.
    const std::string body = multipart({Part("input", "abc", "1,1,1,3", "application/vnd.kestrune.tensor.float32"),
                                        Part("other", "zz")});
    // Each Content-Type hook fires in header order with the whole body, which is 2 calls here.
    // Then every multipart part is handed to the part hook, including the part with no content
    // type.
    EXPECT_EQ(load({header("Content-Type", "image/jpeg"), header("Content-Type", "multipart/form-data; boundary=XyZ"),
                    header("Content-Type", "application/vnd.kestrune.tensor")},
                   body),
              (V{"image " + std::to_string(body.size()), "tensor " + std::to_string(body.size()),
                 "part input application/vnd.kestrune.tensor.float32 abc", "part other  zz"}));
    // No body, no parts.
    EXPECT_EQ(load({header("Content-Type", "text/plain")}, ""), V{});
}

// A refusing hook ends load_body at once: no later header and no later part reaches any hook.
TEST(PluginBody, RefusalEndsTheRequest)
{
    using V = std::vector<std::string>;
    const std::string body = multipart({Part("a", "1"), Part("b", "2"), Part("c", "3")});
    int status = 0;
    // The first image/png call logs "image 2" and is refused, so image/bmp is never offered and
    // the reply is the 499 sent by record.
    EXPECT_EQ(load({header("Content-Type", "image/png"), header("Content-Type", "image/bmp")}, "xy", "image 2", true,
                   &status),
              V{"image 2"});
    EXPECT_EQ(status, 499);
    // With no headers at all the multipart parts are still read. Refusing part b keeps part c from
    // ever being seen.
    EXPECT_EQ(load({}, body, "part b  2", true, &status), (V{"part a  1", "part b  2"}));
    EXPECT_EQ(status, 499);
}

// ---- float32 parts --------------------------------------------------------------------

struct PartCase {
    // Names the generated test instance.
    std::string label;
    // The input the part is checked against. Its name, name-prefix flag, byte size, shape rule and
    // four extents are given in that order below.
    plugin::Float32Input input;
    // The part's name and filename; the filename carries the comma-separated shape.
    std::string name, filename;
    // The number of bytes in the part's data.
    size_t length;
    // The expected status from the check: 0 for a pass, otherwise the HTTP status that
    // load_float32_part must also send.
    int status;
    // The expected reason, used only when status is not 0.
    std::string text;
};

constexpr plugin::ShapeCheck none = plugin::ShapeCheck::none;
constexpr plugin::ShapeCheck hwc = plugin::ShapeCheck::hwc;
constexpr plugin::ShapeCheck all = plugin::ShapeCheck::all;

std::vector<PartCase> part_cases()
{
    // An NHWC input of 2 x 3 x 4 floats (96 bytes), checked by prefix and
    // shape (Arm NN), exactly without shape (ONNX), and by the whole shape
    // of a tensor the caller found by name (the runtime).
    const plugin::Float32Input prefix{"in", true, 96, hwc, {1, 2, 3, 4}};
    // The name must match exactly and the shape goes unchecked, so the extents are unused zeros.
    // The size is still 96 bytes.
    const plugin::Float32Input exact{"in", false, 96, none, {0, 0, 0, 0}};
    // A null name lets a part of any name pass. All four extents, batch included, must match the
    // filename's shape.
    const plugin::Float32Input whole{nullptr, false, 96, all, {1, 2, 3, 4}};
    // Reading the cases below: size is checked before shape ("9,9,9,9" with 95 bytes gives a size
    // error), and rank is checked even under the exact rule. A fifth number therefore gives a rank
    // error, not a shape error.
    const std::string not_found = "Input Tensor Not Found", size = "Input Tensor Size Mismatch",
                      rank = "Input Tensor Rank Too High", shape = "POSTed Tensor Has Incorrect Shape";
    return {
        {"prefix exact name", prefix, "in", "1,2,3,4", 96, 0, ""},
        {"prefix longer name", prefix, "input_0", "1,2,3,4", 96, 0, ""},
        {"prefix shorter name", prefix, "i", "1,2,3,4", 96, 404, not_found},
        {"prefix other name", prefix, "x", "1,2,3,4", 96, 404, not_found},
        {"prefix batch is not checked", prefix, "in", "7,2,3,4", 96, 0, ""},
        {"prefix wrong width", prefix, "in", "1,2,4,3", 96, 400, shape},
        {"prefix too few numbers", prefix, "in", "2,3,4", 96, 400, shape},
        {"prefix empty filename", prefix, "in", "", 96, 400, shape},
        {"prefix malformed shape", prefix, "in", "1,2,x,4", 96, 400, shape},
        {"prefix size before shape", prefix, "in", "9,9,9,9", 95, 400, size},
        {"prefix rank", prefix, "in", "1,2,3,4,1", 96, 400, rank},
        {"exact longer name", exact, "input", "1,2,3,4", 96, 404, not_found},
        {"exact no shape check", exact, "in", "5,5", 96, 0, ""},
        {"exact malformed shape passes", exact, "in", "a,b", 96, 0, ""},
        {"exact rank still checked", exact, "in", "1,1,1,1,96", 96, 400, rank},
        {"exact size", exact, "in", "", 97, 400, size},
        {"whole shape", whole, "anything", "1,2,3,4", 96, 0, ""},
        {"whole batch differs", whole, "anything", "2,2,3,4", 96, 400, shape},
        {"whole missing extents are 1", plugin::Float32Input{nullptr, false, 8, all, {2, 1, 1, 1}}, "t", "2", 8, 0, ""},
    };
}

// Runs CheckAndLoad once for each PartCase from part_cases().
class Float32Part : public ::testing::TestWithParam<PartCase> {};

TEST_P(Float32Part, CheckAndLoad)
{
    const PartCase& c = GetParam();
    // The data is filled with one repeated byte so the copied bytes can be compared with it.
    const std::string data(c.length, '\x5A');
    multipart_part part{};
    // snprintf bounds and terminates the copy into the part's fixed-size name and filename arrays.
    snprintf(part.name, sizeof part.name, "%s", c.name.c_str());
    snprintf(part.filename, sizeof part.filename, "%s", c.filename.c_str());
    part.data = data.data();
    part.length = c.length;
    const char* text = nullptr;
    // check_float32_part only decides: it returns the status and points text at the reason, and it
    // sends nothing.
    EXPECT_EQ(plugin::check_float32_part(part, c.input, &text), c.status);
    if (c.status) {
        EXPECT_EQ(text, c.text);
    }

    // Four zero bytes past the input's size show whether a copy runs past the size. A zero first
    // byte shows that a refused part copied nothing.
    std::vector<char> to(c.input.size + 4, '\0');
    testsock::Pair p;
    int result = 0;
    // load_float32_part runs the same check, sends any refusal itself, and returns true only after
    // copying.
    EXPECT_EQ(plugin::load_float32_part(p.server(), part, c.input, to.data(), &result), c.status == 0);
    Reply r = read_reply(p.client());
    if (c.status) {
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.text);
        EXPECT_EQ(to[0], '\0');
    } else {
        // A passing part sends no reply, so the client reads status 0.
        EXPECT_EQ(r.status, 0);  // nothing sent
        EXPECT_EQ(std::string(to.data(), c.input.size), data);
        // Exactly c.input.size bytes were copied; the byte after them is untouched.
        EXPECT_EQ(to[c.input.size], '\0');
    }
}

// Each case becomes its own named test through case_name.
INSTANTIATE_TEST_SUITE_P(Cases, Float32Part, ::testing::ValuesIn(part_cases()), case_name<PartCase>);

// A part that passes the check but has a null destination is answered with 500 and the mapping
// reason, and the load returns false.
TEST(Float32PartLoad, NoInputBufferFailsToMap)
{
    const std::string data(8, '\0');
    multipart_part part{};
    snprintf(part.name, sizeof part.name, "in");
    part.data = data.data();
    part.length = 8;
    testsock::Pair p;
    int result = 0;
    EXPECT_FALSE(plugin::load_float32_part(p.server(), part, plugin::Float32Input{"in", false, 8, none, {}}, nullptr,
                                           &result));
    Reply r = read_reply(p.client());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Failed Map Input Tensor");
}

// ---- a raw tensor body ----------------------------------------------------------------

TEST(TensorBody, SizeCheckedThenCopied)
{
    // 16 bytes, so a byte short or a byte over gives 15 or 16 against an input of 16 or 15.
    const std::string body = "0123456789abcdef";
    struct Case {
        const char* name;
        // Whether the engine has an input tensor at all.
        bool present;
        // The input tensor's byte size, which must equal the body length.
        uint64_t size;
        // Whether a destination buffer is given; false passes nullptr.
        bool writable;
        // How many body bytes are handed to load_tensor_body.
        size_t length;
        int status;  // 0: copied
        const char* text;
    } cases[] = {
        {"exactly the input's size", true, 16, true, 16, 0, ""},
        {"an empty input and body", true, 0, true, 0, 0, ""},
        {"one byte short", true, 16, true, 15, 400, "Input Tensor Size Mismatch"},
        {"one byte over", true, 15, true, 16, 400, "Input Tensor Size Mismatch"},
        {"no input", false, 16, true, 16, 400, "Input Tensor Size Mismatch"},
        {"no input, empty body", false, 0, true, 0, 400, "Input Tensor Size Mismatch"},
        {"nowhere to copy", true, 16, false, 16, 500, "Failed Map Input Tensor"},
    };
    // No input gives the size mismatch even for an empty body, while a present empty input with an
    // empty body copies 0 bytes and passes.
    for (const Case& c : cases) {
        // 17 bytes, one more than the longest body, so a copy that overran the body length would
        // show in the last byte.
        std::string to(17, '\0');
        // -1 marks "not set". A copy must store a time of 0 or more, and a refusal must leave it
        // alone.
        int64_t input_time = -1;
        int result = 0;
        testsock::Pair p;
        const plugin::RawInput input = {c.present, c.size, c.writable ? &to[0] : nullptr};
        const bool copied = plugin::load_tensor_body(p.server(), input, body.data(), c.length, &input_time, &result);
        EXPECT_EQ(copied, c.status == 0) << c.name;
        if (c.status == 0) {
            // The first c.length bytes hold the body and the rest stay zero.
            EXPECT_EQ(to, body.substr(0, c.length) + std::string(17 - c.length, '\0')) << c.name;
            EXPECT_GE(input_time, 0) << c.name;
            continue;
        }
        // A refused body copies nothing and sets no time; only the reply tells why.
        EXPECT_EQ(to, std::string(17, '\0')) << c.name;
        EXPECT_EQ(input_time, -1) << c.name;
        Reply r = read_reply(p.client());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.text) << c.name;
    }
}

// ---- timed runs -----------------------------------------------------------------------------

struct Runs {
    // Counts every run_hook call, warm-ups and timed runs together.
    int calls = 0;
    // Counts after_hook calls.
    int after = 0;
    int fail_at = -1;  // the call (from 0) that fails with 13
};

// Sleeps 1 ms so each run has a measurable time, then fails when the call number (taken before the
// increment) equals fail_at.
int run_hook(void* user)
{
    Runs* r = static_cast<Runs*>(user);
    usleep(1000);
    return r->calls++ == r->fail_at ? 13 : 0;
}

void after_hook(void* user)
{
    static_cast<Runs*>(user)->after++;
}

TEST(PluginRuns, WarmupsTimedRunsAndAverage)
{
    struct {
        // The inputs are warm-ups, timed run count and failing call; the expected values follow as
        // status, run_hook calls, after_hook calls and runs reported.
        int warmups, count, fail_at;
        int status, calls, after, runs;
    } cases[] = {
        {0, 0, -1, 0, 0, 0, 0},   {2, 0, -1, 0, 0, 0, 0},    {2, -3, -1, 0, 0, 0, 0},
        {2, 1, -1, 0, 1, 1, 1},   // no warm-up for a single run
        {2, 3, -1, 0, 5, 3, 3},   {1, 3, -1, 0, 4, 3, 3},    {0, 4, -1, 0, 4, 4, 4},
        {2, 3, 1, 13, 2, 0, 0},   // a failing warm-up
        {0, 4, 2, 13, 3, 2, 2},   // the third timed run fails
    };
    for (auto& c : cases) {
        Runs r;
        r.fail_at = c.fail_at;
        // The hook order is user pointer, warm-up count, run hook, after hook, then a flag.
        const plugin::RunHooks hooks = {&r, c.warmups, run_hook, after_hook, false};
        int64_t run_time = -1;
        int runs = -1;
        // Worked cases: 2 warm-ups and 3 runs call run_hook 5 times but after_hook only 3 times. A
        // count of 1 skips the warm-ups, and a count of 0 or below runs nothing. A failure at call
        // 1 (the second warm-up) returns 13 after 2 calls with 0 runs. A failure at the third
        // timed run leaves 2 completed runs and 2 after_hook calls.
        EXPECT_EQ(plugin::run_timed(hooks, c.count, &run_time, &runs), c.status) << c.count;
        EXPECT_EQ(r.calls, c.calls) << c.count;
        EXPECT_EQ(r.after, c.after) << c.count;
        EXPECT_EQ(runs, c.runs) << c.count;
        // Each run sleeps 1 ms: the average (or the sum after a failure) is at least that.
        if (c.count < 1) {
            // With no runs the time is reported as 0, not left at -1.
            EXPECT_EQ(run_time, 0);
        } else if (c.runs > 0) {
            EXPECT_GE(run_time, 1000000) << c.count;
        }
    }
}

TEST(PluginRuns, AverageNotSum)
{
    Runs r;
    // A null after hook is allowed; only run_hook is called here.
    const plugin::RunHooks hooks = {&r, 0, run_hook, nullptr, true};
    int64_t average = 0;
    int runs = 0;
    const int64_t start = clock_now_ns();
    ASSERT_EQ(plugin::run_timed(hooks, 20, &average, &runs), 0);
    const int64_t elapsed = clock_now_ns() - start;
    EXPECT_EQ(runs, 20);
    // Each run takes 1 ms at least; all 20 fit in the time of the whole call.
    EXPECT_GE(average, 1000000);
    // If run_time were a sum, 20 times it would be about 20 times the elapsed time. Keeping it
    // within the elapsed time shows it is a per-run average.
    EXPECT_LE(average * 20, elapsed);
}

// ---- the reply form ---------------------------------------------------------------------------

int reply_with(int socket, const char* text)
{
    // Every reply hook answers 200 with its own name as the body, so the body shows which form
    // reply_by_accept picked.
    return plugin_reply_text(socket, 200, text);
}
int tensor_reply(int socket, void*)
{
    return reply_with(socket, "tensor");
}
int text_reply(int socket, void*)
{
    return reply_with(socket, "text");
}
int json_reply(int socket, void*)
{
    return reply_with(socket, "json");
}

// Builds the reply hooks around an output count, leaves the tensor hook null when has_tensor is
// false, calls reply_by_accept and returns what the client received.
Reply reply(std::vector<http_header> headers, int outputs, bool has_tensor = true)
{
    testsock::Pair p;
    const plugin::ReplyHooks hooks = {nullptr, outputs, has_tensor ? tensor_reply : nullptr, text_reply, json_reply};
    plugin::reply_by_accept(p.server(), headers.data(), headers.size(), hooks);
    return read_reply(p.client());
}

TEST(PluginReplyForm, ByTheLastAccept)
{
    const char* tensor = "application/vnd.kestrune.tensor";
    // The tensor form depends on the output count. One output goes to the tensor hook; none gives
    // 204 with an empty body but the tensor Content-Type; two or more gives 400.
    EXPECT_EQ(reply({header("Accept", tensor)}, 1).body, "tensor");
    Reply none = reply({header("Accept", tensor)}, 0);
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.body, "");
    EXPECT_TRUE(none.has("Content-Type: application/vnd.kestrune.tensor")) << none.head;
    Reply two = reply({header("Accept", tensor)}, 2);
    EXPECT_EQ(two.status, 400);
    EXPECT_EQ(two.body, "Only a single tensor can be returned using application/vnd.kestrune.tensor");
    // An engine without a tensor reply answers in JSON.
    EXPECT_EQ(reply({header("Accept", tensor)}, 2, false).body, "json");
    // Text ignores the output count.
    EXPECT_EQ(reply({header("Accept", "text/plain")}, 3).body, "text");
    // No Accept header, a value in another letter case, or a value with parameters all fall to
    // JSON. The value is compared exactly.
    EXPECT_EQ(reply({}, 1).body, "json");
    EXPECT_EQ(reply({header("Accept", "Text/Plain")}, 0).body, "json");
    EXPECT_EQ(reply({header("Accept", "text/plain; q=1")}, 0).body, "json");
    // The name in any letter case; a longer name is another header.
    EXPECT_EQ(reply({header("accept", "text/plain")}, 0).body, "text");
    EXPECT_EQ(reply({header("ACCEPT", "text/plain")}, 0).body, "text");
    // Only the exact name, in any case, counts; "Accepts" is ignored.
    EXPECT_EQ(reply({header("Accepts", "text/plain")}, 0).body, "json");
    // When Accept appears more than once, the last one decides, whatever the case of its name.
    EXPECT_EQ(reply({header("Accept", "text/plain"), header("accept", "application/json")}, 0).body, "json");
    EXPECT_EQ(reply({header("Accept", "text/plain"), header("Accept", "application/json")}, 0).body, "json");
    EXPECT_EQ(reply({header("Accept", "application/json"), header("Accept", "text/plain")}, 0).body, "text");
}

}  // namespace
