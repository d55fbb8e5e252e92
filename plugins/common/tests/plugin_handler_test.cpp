// The request dispatch every plug-in shares: methods, the GET routes with
// and without a model, the KFM download's Accept match, and a reply buffer
// that cannot be had (allocations fail on demand: the program wraps malloc
// and its kin).
#include "plugin_handler.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "failing_alloc.h"
#include "plugin_http.h"
#include "shared_test.h"

namespace {

using shared_test::read_reply;
using shared_test::Reply;
using shared_test::Server;

http_header header(const char* name, const char* value)
{
    // The lengths come from strlen, so only zero-terminated strings are passed here.
    return http_header{name, strlen(name), value, strlen(value)};
}

// Each hook answers with its own fixed text, so the tests can tell which route ran.
int model_doc(int socket, void*)
{
    return plugin_reply_text(socket, 200, "model description");
}
int engine_doc(int socket, void*)
{
    return plugin_reply_text(socket, 200, "engine description");
}
// Keeps the body it was given in the user string, for the check after the table.
int put(int socket, void* user, http_header*, size_t, char* body, size_t body_len)
{
    *static_cast<std::string*>(user) = std::string(body, body_len);
    return plugin_reply_text(socket, 200, "put");
}
// Keeps the target it was given, which the later check compares with the query still attached.
int post(int socket, void* user, char* target, http_header*, size_t, char*, size_t)
{
    *static_cast<std::string*>(user) = target;
    return plugin_reply_text(socket, 200, "post");
}

struct Call {
    std::string method, target;
    std::vector<http_header> headers;
    bool loaded;
};

// Builds the hooks for each call, with seen (or a throwaway string) as their user pointer and
// model as the bytes a KFM download answers with; nullptr gives length 0. The handler writes to
// one end of a socket pair and the reply is read from the other.
Reply call(Server& srv, Call c, std::string* seen = nullptr, int* result = nullptr, const char* model = "KFMbytes")
{
    std::string ignored;
    const plugin::HandlerHooks hooks = {
        seen ? seen : &ignored, model, model ? strlen(model) : 0, model_doc, engine_doc, put, post};
    // loaded decides whether the model routes answer or give 428.
    srv.s.common.loaded = c.loaded;
    testsock::Pair p;
    std::string body = "body";
    // The target is passed as a writable char array.
    int r = plugin::handle_request(p.server(), c.method.c_str(), c.target.data(), c.headers.data(), c.headers.size(),
                                   body.data(), body.size(), srv.get(), hooks);
    if (result)
        *result = r;
    return read_reply(p.client());
}

TEST(PluginHandler, RoutesByMethodAndTarget)
{
    Server srv;
    const http_header kfm = header("Accept", "application/vnd.kestrune.kfm");
    struct {
        Call call;
        int status;
        std::string body;
    } cases[] = {
        {{"GET", "/", {}, false}, 200, "engine description"},
        // Every target that begins with "/v1/model" is the model's.
        {{"GET", "/v1/models", {}, true}, 200, "model description"},
        {{"GET", "/v1/modelX", {kfm}, true}, 200, "KFMbytes"},
        {{"GET", "/v1/model/x", {}, true}, 200, "model description"},
        {{"GET", "/V1/model", {}, true}, 200, "engine description"},
        {{"GET", "/v1/model?", {}, true}, 200, "model description"},
        {{"GET", "/v1/mode", {}, true}, 200, "engine description"},
        {{"GET", "/v1/model", {}, false}, 428, "{\"status\": \"no model loaded\"}"},
        {{"GET", "/v1/model?x=1", {kfm}, true}, 200, "KFMbytes"},
        {{"GET", "/v1/model", {header("accept", "APPLICATION/VND.KESTRUNE.KFM")}, true}, 200, "KFMbytes"},
        {{"GET", "/v1/model", {kfm}, false}, 428, "No Model Loaded"},
        {{"GET", "/v1/model", {header("Accept", "application/vnd.kestrune")}, true}, 200, "model description"},
        {{"GET", "/", {kfm}, true}, 200, "engine description"},
        {{"PUT", "/anything", {}, false}, 200, "put"},
        {{"POST", "/v1/model", {}, false}, 200, "post"},
        {{"OPTIONS", "/", {}, false}, 204, ""},
        {{"DELETE", "/v1/model", {}, true}, 404, "Not Found"},
        {{"get", "/", {}, true}, 404, "Not Found"},
    };
    // The table shows the rules: "/v1/model" must match in full and with case, and anything after
    // it still counts; an Accept of the KFM type, matched without case on name and value but only
    // whole, turns a model GET into the download; without a model the description gets a JSON 428
    // and the download a text one; PUT and POST go to their hooks whatever the target or load
    // state; method names match with case.
    for (auto& c : cases) {
        Reply r = call(srv, c.call);
        EXPECT_EQ(r.status, c.status) << c.call.method << " " << c.call.target;
        EXPECT_EQ(r.body, c.body) << c.call.method << " " << c.call.target;
    }
    // The calls above must have left the shared reply buffer at least PLUGIN_MIN_REPLY_BUFFER
    // bytes large.
    EXPECT_GE(srv.s.common.json.capacity, PLUGIN_MIN_REPLY_BUFFER);
    std::string seen;
    call(srv, {"POST", "/v1/model?run=2", {}, true}, &seen);
    EXPECT_EQ(seen, "/v1/model?run=2");
    call(srv, {"PUT", "/", {}, true}, &seen);
    EXPECT_EQ(seen, "body");
    // The download carries the KFM content type as well as the bytes.
    Reply download = call(srv, {"GET", "/v1/model", {header("Accept", "application/vnd.kestrune.kfm")}, true});
    EXPECT_TRUE(download.has("Content-Type: application/vnd.kestrune.kfm")) << download.head;
}

TEST(PluginHandler, DownloadOfAModelWhoseBytesAreNotKept)
{
    // An engine that loaded its model from a file it does not keep (no
    // bytes, or none at all) says so instead of answering an empty model.
    Server srv;
    const http_header kfm = header("Accept", "application/vnd.kestrune.kfm");
    // A null pointer and an empty string both count as model bytes that are not kept.
    for (const char* model : {static_cast<const char*>(nullptr), ""}) {
        Reply r = call(srv, {"GET", "/v1/model", {kfm}, true}, nullptr, nullptr, model);
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(r.has("Content-Type: text/plain")) << r.head;
        EXPECT_EQ(r.body, PLUGIN_MODEL_NOT_KEPT);
        // The description is still there.
        EXPECT_EQ(call(srv, {"GET", "/v1/model", {}, true}, nullptr, nullptr, model).body, "model description");
    }
}

TEST(PluginHandler, NoReplyBufferNoReply)
{
    Server srv;
    // The buffer is freed and zeroed, so the handler must allocate one, and the armed wrapper
    // makes that allocation fail.
    free(srv.s.common.json.text);
    srv.s.common.json = json_buffer{nullptr, 0};
    int result = 0;
    errno = 0;
    failing_alloc::arm(0);
    Reply r = call(srv, {"GET", "/", {}, false}, nullptr, &result);
    failing_alloc::disarm();
    // Failure gives -1 with errno ENOMEM; read_reply sees no status line, so the status stays 0.
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(r.status, 0);  // nothing sent
    // The next request gets its buffer.
    r = call(srv, {"GET", "/", {}, false}, nullptr, &result);
    EXPECT_EQ(r.body, "engine description");
    // With allocation working again, the buffer is allocated at exactly the minimum size and holds
    // an empty text.
    EXPECT_EQ(srv.s.common.json.capacity, PLUGIN_MIN_REPLY_BUFFER);
    EXPECT_STREQ(srv.s.common.json.text, "");
}

}  // namespace
