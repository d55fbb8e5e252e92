/*
 * Tests for the request reader. Each test sends bytes from the client end of a testsock::Pair,
 * calls http_read_request_ex on the server end through a Reader, and then checks the return value,
 * errno, what the handler saw, the held byte count, the state flags and the bytes that came back
 * to the client. One Reader keeps its buffer, held count and state across calls. This lets a test
 * grow the buffer after ENOBUFS and call again, or serve a second pipelined request from bytes
 * left over by the first. Diagnostics on stderr and stdout are captured so their exact text can be
 * checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "http.h"
#include "test_socket.h"

namespace {

// What the handler saw, copied out during the call.
struct Seen {
    // Counts handler invocations; refused requests must leave it at 0.
    int calls = 0;
    std::string method, path, body;
    // Starts true and is rewritten on every call, so a null body pointer can be told apart from an
    // empty body.
    bool body_null = true;
    // Name/value pairs in the order the handler got them; an entry with a null name is stored
    // under the name "<cont>".
    std::vector<std::pair<std::string, std::string>> headers;
    // When nonzero, the handler returns this value with errno set to errno_to_set instead of
    // replying, so a test can make the handler itself fail.
    int result = 0;
    int errno_to_set = 0;
};

// Copies method, path, body and headers into owned strings, so checks made after read returns do
// not depend on the reader's buffer. On success it sends the 200 "ok" reply that replied_ok looks
// for.
int seen_handler(int sock, char* method, char* path, http_header* h, size_t n, char* body, size_t len,
                 void* user)
{
    Seen* s = static_cast<Seen*>(user);
    ++s->calls;
    s->method = method;
    s->path = path;
    s->body_null = body == nullptr;
    // The body is taken by length, not up to a NUL, and a null body is stored as empty with
    // body_null set.
    s->body.assign(body ? body : "", body ? len : 0);
    s->headers.clear();
    // A header with a null name is a continuation line; its value is still copied in full.
    for (size_t i = 0; i < n; ++i)
        s->headers.emplace_back(h[i].name ? std::string(h[i].name, h[i].name_len) : "<cont>",
                                std::string(h[i].value, h[i].value_len));
    if (s->result != 0) {
        errno = s->errno_to_set;
        return s->result;
    }
    // Flags 0 and a null extra-header list give the plain 200 reply whose tail is kOk.
    return http_respond(sock, 200, "text/plain", 2, "ok", 0, (const char*)nullptr);
}

struct Reader {
    Seen seen;
    // The prefix "/" of length 1 matches every path that starts with a slash; the entry with a
    // null prefix ends the route list.
    http_route routes[2] = {{"/", 1, &seen, seen_handler}, {nullptr, 0, nullptr, nullptr}};
    std::vector<char> buf;
    // Bytes kept in buf between calls: the start of the next pipelined request, or a partial
    // request left after ENOBUFS.
    size_t held = 0;
    // Value-initialised; tests set time_limit_ms and read dispatched, closed and deadline_ns.
    http_read_state state{};
    explicit Reader(size_t capacity = 4096) : buf(capacity) {}
    int read(int sock)
    {
        // buf.size() is read on each call, so resizing buf between calls hands the reader the
        // larger capacity, and the held bytes stay at the front.
        return http_read_request_ex(sock, buf.data(), buf.size(), &held, routes, &state);
    }
};

// Tail of the reply that seen_handler sends.
const char kOk[] = "Content-Length: 2\r\n\r\nok";

bool replied_ok(const std::string& s)
{
    // sizeof kOk - 1 drops the terminating NUL (23 bytes). The size check keeps the compare from
    // starting before the beginning of the string.
    return s.find("HTTP/1.1 200 OK\r\n") != std::string::npos && s.size() >= sizeof kOk - 1 &&
           s.compare(s.size() - (sizeof kOk - 1), sizeof kOk - 1, kOk) == 0;
}

struct LengthCase {
    const char* label;
    std::string headers; // header lines after the request line
    std::string body_sent;
    int result;      // 0 served, -1 refused
    int err;         // errno for -1
    // For served cases, nullptr means the handler must get a null body; refused cases never look
    // at it.
    const char* body; // as seen by the handler
    // Whether stderr must start with the length diagnostic; only true for malformed length values,
    // not for Expect refusals or the ENOBUFS case.
    bool message;    // "Invalid Content-Length" printed
};

TEST(HttpReadRequest, ContentLengthCases)
{
    // d31 is 31 characters (30 zeros then 5) and is accepted as 5. d32 has the same value in 32
    // characters and is refused, so the limit is on digit count, not on value.
    const std::string d31 = std::string(30, '0') + "5";
    const std::string d32 = std::string(31, '0') + "5";
    // Only plain decimal digits are accepted. A repeated Content-Length is allowed only with an
    // equal value. The largest 64-bit value parses but cannot fit the buffer, so it gives ENOBUFS
    // with no message. Any Expect value other than 100-continue, in any letter case, is refused
    // silently. "Expects" and "Content" are unrelated headers, so those requests are served with a
    // null body.
    const std::vector<LengthCase> cases = {
        {"plain", "Content-Length: 5\r\n", "hello", 0, 0, "hello", false},
        {"lower case name", "content-length: 5\r\n", "hello", 0, 0, "hello", false},
        {"leading zero is decimal", "Content-Length: 010\r\n", "0123456789", 0, 0, "0123456789", false},
        {"31 digits", "Content-Length: " + d31 + "\r\n", "hello", 0, 0, "hello", false},
        {"equal repeat", "Content-Length: 2\r\nContent-Length: 2\r\n", "hi", 0, 0, "hi", false},
        {"zero", "Content-Length: 0\r\n", "", 0, 0, "", false},
        {"hex", "Content-Length: 0x10\r\n", "", -1, EINVAL, nullptr, true},
        {"empty", "Content-Length:\r\n", "", -1, EINVAL, nullptr, true},
        {"negative", "Content-Length: -1\r\n", "", -1, EINVAL, nullptr, true},
        {"plus sign", "Content-Length: +5\r\n", "hello", -1, EINVAL, nullptr, true},
        {"trailing junk", "Content-Length: 5x\r\n", "hello", -1, EINVAL, nullptr, true},
        {"inner blank", "Content-Length: 5 5\r\n", "hello", -1, EINVAL, nullptr, true},
        {"letters", "Content-Length: abc\r\n", "", -1, EINVAL, nullptr, true},
        {"32 digits", "Content-Length: " + d32 + "\r\n", "hello", -1, EINVAL, nullptr, true},
        {"over 64 bits", "Content-Length: 18446744073709551616\r\n", "", -1, EINVAL, nullptr, true},
        {"differing repeat", "Content-Length: 2\r\nContent-Length: 3\r\n", "hi", -1, EINVAL, nullptr, true},
        {"64-bit maximum needs a bigger buffer", "Content-Length: 18446744073709551615\r\n", "", -1, ENOBUFS,
         nullptr, false},
        {"bad expect", "Expect: 100-Continue\r\nContent-Length: 2\r\n", "hi", -1, EINVAL, nullptr, false},
        {"empty expect", "Expect:\r\n", "", -1, EINVAL, nullptr, false},
        {"lower-case expect name is Expect too", "expect: nothing\r\n", "", -1, EINVAL, nullptr, false},
        {"expect is a whole name", "Expects: nothing\r\n", "", 0, 0, nullptr, false},
        {"Content is not Content-Length", "Content: 5\r\n", "", 0, 0, nullptr, false},
    };
    // Each case gets a fresh socket pair and reader, so no held bytes or state leak between cases.
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.label);
        testsock::Pair p;
        Reader r;
        ASSERT_TRUE(testsock::send_text(p.client(), "POST /m HTTP/1.1\r\n" + c.headers + "\r\n" + c.body_sent));
        ::testing::internal::CaptureStderr();
        // Cleared first so a stale errno cannot satisfy the check.
        errno = 0;
        int res = r.read(p.server());
        // Saved at once, before gtest calls can overwrite errno.
        int err = errno;
        std::string stderr_text = ::testing::internal::GetCapturedStderr();
        if (c.result == 0) {
            ASSERT_EQ(res, 0) << stderr_text;
            EXPECT_EQ(r.seen.calls, 1);
            EXPECT_EQ(r.seen.method, "POST");
            EXPECT_EQ(r.seen.path, "/m");
            EXPECT_EQ(r.seen.body_null, c.body == nullptr);
            if (c.body) {
                EXPECT_EQ(r.seen.body, c.body);
            }
            // The whole request, body included, was consumed.
            EXPECT_EQ(r.held, 0u);
            EXPECT_TRUE(replied_ok(testsock::read_available(p.client())));
        } else {
            EXPECT_EQ(res, -1);
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(r.seen.calls, 0);
            // dispatched false shows the refusal came from the reader, not from a handler failure.
            EXPECT_FALSE(r.state.dispatched);
        }
        // Checked for both outcomes: served requests must print nothing that starts with the
        // length diagnostic.
        EXPECT_EQ(stderr_text.find("Invalid Content-Length: ") == 0, c.message) << stderr_text;
    }
}

TEST(HttpReadRequest, HeadersReachHandlerUntouched)
{
    testsock::Pair p;
    Reader r;
    // " folded" is a continuation line of Host. The 100-continue comes with a zero-length body.
    ASSERT_TRUE(testsock::send_text(p.client(),
        "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n folded\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_EQ(r.read(p.server()), 0);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "x"}, {"<cont>", " folded"}, {"Content-Length", "0"}, {"Expect", "100-continue"}};
    // Headers arrive in the order sent. The continuation is its own nameless entry, and its
    // leading space is kept.
    EXPECT_EQ(r.seen.headers, expected);
    // Content-Length: 0 gives a non-null, empty body, unlike a request with no length header.
    EXPECT_FALSE(r.seen.body_null);
    EXPECT_EQ(r.seen.path, "/a?b=1");
    // no body announced: the 100 follows the Part's order (after the body)
    std::string got = testsock::read_available(p.client());
    // The interim 100 is the first thing on the wire even though the body is empty, and the 200
    // follows it.
    EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u);
    EXPECT_TRUE(replied_ok(got));
}

// The interim 100 goes out as soon as the head is read, before the client
// sends the body.
TEST(HttpReadRequest, ContinueBeforeBody)
{
    testsock::Pair p;
    Reader r;
    std::string client_saw;
    // The client reads exactly the 23 bytes of "HTTP/1.1 100 Continue\r\n" and sends the body only
    // if they match. A served request therefore proves the 100 was sent before the reader waited
    // for the body.
    std::thread client([&] {
        testsock::send_text(p.client(), "PUT /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 6\r\n\r\n");
        client_saw = testsock::read_exact(p.client(), 23);
        if (client_saw == "HTTP/1.1 100 Continue\r\n")
            testsock::send_text(p.client(), "abcdef");
    });
    int res = r.read(p.server());
    client.join();
    EXPECT_EQ(client_saw, "HTTP/1.1 100 Continue\r\n");
    ASSERT_EQ(res, 0);
    EXPECT_EQ(r.seen.body, "abcdef");
    std::string rest = testsock::read_available(p.client());
    EXPECT_TRUE(replied_ok(rest));
    // After the body, no second 100 appears before the 200.
    EXPECT_EQ(rest.find("100 Continue"), std::string::npos) << "sent once";
}

// A 5000-byte request in a 4096-byte buffer: ENOBUFS, then the grown buffer
// completes it with the bytes already held; the 100 is sent only once.
TEST(HttpReadRequest, GrowthKeepsHeldBytes)
{
    testsock::Pair p;
    Reader r;
    std::string head = "POST /big HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: ";
    std::string body;
    // The head here is 58 bytes. The body stops at 5000 - 58 - 8 = 4934 bytes, and "4934" plus the
    // two CRLFs add the last 8, making exactly 5000 bytes.
    for (int i = 0; body.size() < 5000 - head.size() - 8; ++i)
        body += (char)('a' + i % 26);
    head += std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(testsock::send_text(p.client(), head + body));
    errno = 0;
    int res = r.read(p.server());
    // The first call fills the 4096-byte buffer without finding the end of the request and asks
    // for more room instead of dispatching.
    EXPECT_EQ(res, -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_FALSE(r.state.dispatched);
    size_t held = r.held;
    EXPECT_GT(held, 0u);
    // vector::resize keeps the held bytes at the front; the second call continues from them rather
    // than receiving the request again.
    r.buf.resize(8192);
    res = r.read(p.server());
    ASSERT_EQ(res, 0);
    EXPECT_EQ(r.seen.body, body);
    std::string got = testsock::read_available(p.client());
    EXPECT_TRUE(replied_ok(got));
    // Equal first and last positions mean the retry did not send a second 100.
    EXPECT_EQ(got.find("100 Continue"), got.rfind("100 Continue"));
}

TEST(HttpReadRequest, HeadFillingBufferIsEnobufs)
{
    testsock::Pair p;
    // A 64-byte buffer cannot hold the head, which has a 100-byte header value.
    Reader r(64);
    ASSERT_TRUE(testsock::send_text(p.client(), "GET / HTTP/1.1\r\nX: " + std::string(100, 'v') + "\r\n\r\n"));
    errno = 0;
    EXPECT_EQ(r.read(p.server()), -1);
    EXPECT_EQ(errno, ENOBUFS);
    // The whole full buffer is held for the retry.
    EXPECT_EQ(r.held, 64u);
    r.buf.resize(256);
    EXPECT_EQ(r.read(p.server()), 0);
    // The long value survives the growth intact.
    EXPECT_EQ(r.seen.headers.at(0).second, std::string(100, 'v'));
}

// Two requests in one packet: both answered, the second from held bytes
// without another receive.
TEST(HttpReadRequest, PipelinedRequestsBothServed)
{
    testsock::Pair p;
    Reader r;
    std::string one = "POST /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    std::string two = "GET /2 HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(testsock::send_text(p.client(), one + two));
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(r.read(p.server()), 0);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.seen.path, "/1");
    EXPECT_EQ(r.seen.body, "abc");
    // After the first request, exactly the second request's bytes remain held.
    EXPECT_EQ(r.held, two.size());
    char expected_line[200];
    // The reader's trace line reports the socket as a pointer, the bytes captured (42 + 19 = 61),
    // the head length (42 - 3 = 39), the content length 3 and the 19 remaining bytes.
    snprintf(expected_line, sizeof expected_line,
             "HTTP REQUEST %p CAPTURED %zu BYTES -- REQLEN: %d CONTENT: %zu REMAIN: %zu\n",
             (void*)(intptr_t)p.server(), one.size() + two.size(), (int)(one.size() - 3), (size_t)3, two.size());
    EXPECT_EQ(out, expected_line);
    // Once the client's write side is shut, the second call can only succeed by parsing the held
    // bytes before any receive.
    shutdown(p.client(), SHUT_WR); // a further receive would see the close
    ASSERT_EQ(r.read(p.server()), 0);
    EXPECT_EQ(r.seen.path, "/2");
    EXPECT_TRUE(r.seen.body_null);
    EXPECT_EQ(r.held, 0u);
    errno = 0;
    // With nothing held, the third call receives the close and reports ECONNRESET.
    EXPECT_EQ(r.read(p.server()), -1);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_EQ(r.seen.calls, 2);
}

// The head arriving one byte at a time.
TEST(HttpReadRequest, DripFedHead)
{
    testsock::Pair p;
    Reader r;
    // Lines end in a bare LF, which the reader accepts.
    const std::string req = "GET /drip HTTP/1.1\nA: b\n\n";
    std::thread client([&] {
        for (char c : req) {
            // One byte per send with 1 ms gaps makes the reader parse across many short receives.
            send(p.client(), &c, 1, MSG_NOSIGNAL);
            usleep(1000);
        }
    });
    int res = r.read(p.server());
    client.join();
    ASSERT_EQ(res, 0);
    EXPECT_EQ(r.seen.path, "/drip");
}

TEST(HttpReadRequest, FailuresEndTheRequest)
{
    struct Case {
        const char* label;
        std::string sent;
        bool close_after;
        int err;
        const char* message;
    };
    // A close by the peer at any point before a complete request gives ECONNRESET with no message.
    // An unknown HTTP version gives EINVAL and echoes the request and a newline to stderr. An
    // incomplete head with no more data runs into the 200 ms socket timeout.
    const std::vector<Case> cases = {
        {"closed before anything", "", true, ECONNRESET, ""},
        {"closed mid-head", "GET / HTTP/1.1\r\nHo", true, ECONNRESET, ""},
        {"closed mid-body", "PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, ECONNRESET, ""},
        {"malformed", "GET / HTTP/9.9\r\n\r\n", false, EINVAL, "invalid http request GET / HTTP/9.9\r\n\r\n\n"},
        {"receive timeout", "GET / HTTP/1.1\r\n", false, EAGAIN, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsock::Pair p;
        // Without a receive timeout, the timeout case would block indefinitely.
        testsock::set_timeouts(p.server(), 200);
        Reader r;
        if (!c.sent.empty()) {
            ASSERT_TRUE(testsock::send_text(p.client(), c.sent));
        }
        if (c.close_after)
            shutdown(p.client(), SHUT_WR);
        ::testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(r.read(p.server()), -1);
        int err = errno;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
        // EAGAIN and EWOULDBLOCK can be distinct values, and either counts as a timeout.
        EXPECT_TRUE(err == c.err || (c.err == EAGAIN && err == EWOULDBLOCK)) << strerror(err);
        EXPECT_EQ(r.seen.calls, 0);
    }
}

TEST(HttpReadRequest, ThirtyThreeHeadersAreMalformed)
{
    // 32 headers are served and 33 are malformed, which puts the limit at exactly 32.
    for (int n : {32, 33}) {
        testsock::Pair p;
        Reader r;
        std::string req = "GET / HTTP/1.1\r\n";
        for (int i = 0; i < n; ++i)
            req += "H" + std::to_string(i) + ": v\r\n";
        ASSERT_TRUE(testsock::send_text(p.client(), req + "\r\n"));
        ::testing::internal::CaptureStderr();
        errno = 0;
        int res = r.read(p.server());
        std::string err = ::testing::internal::GetCapturedStderr();
        if (n == 32) {
            EXPECT_EQ(res, 0);
            EXPECT_EQ(r.seen.headers.size(), 32u);
        } else {
            EXPECT_EQ(res, -1);
            EXPECT_EQ(errno, EINVAL);
            // The diagnostic begins with the request text.
            EXPECT_EQ(err.rfind("invalid http request GET / HTTP/1.1\r\n", 0), 0u);
        }
    }
}

TEST(HttpReadRequest, TransferEncodingGets411AndClose)
{
    // Chunked encoding alone, and another encoding next to a Content-Length, both get 411 and a
    // close, in any letter case.
    for (const char* te : {"Transfer-Encoding: chunked\r\n", "transfer-encoding: gzip\r\nContent-Length: 3\r\n"}) {
        SCOPED_TRACE(te);
        testsock::Pair p;
        Reader r;
        ASSERT_TRUE(testsock::send_text(p.client(), std::string("PUT /m HTTP/1.1\r\n") + te + "\r\n3\r\nabc\r\n0\r\n\r\n"));
        // With the client's side already shut, the drain before the close ends at once.
        shutdown(p.client(), SHUT_WR);
        errno = 0;
        EXPECT_EQ(r.read(p.server()), -1);
        // The reader closed the server socket itself. forget_server keeps Pair from closing that
        // descriptor a second time.
        EXPECT_TRUE(r.state.closed);
        EXPECT_FALSE(r.state.dispatched);
        EXPECT_EQ(r.seen.calls, 0);
        EXPECT_FALSE(testsock::fd_is_open(p.server()));
        p.forget_server();
        std::string got = testsock::read_available(p.client());
        EXPECT_EQ(got.rfind("HTTP/1.1 411 Length Required\r\n", 0), 0u);
        // "Length Required" is 15 bytes, matching the Content-Length in the tail.
        const std::string tail = "Content-Type: text/plain\r\nContent-Length: 15\r\nConnection: close\r\n\r\nLength Required";
        ASSERT_GE(got.size(), tail.size());
        EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    }
}

// Header names are case-insensitive: every header the reader acts on does
// the same whatever the letter case of its name.
std::vector<std::string> letter_cases(const std::string& name)
{
    // Four spellings of the name: as given, all lower, all upper, and alternating with even
    // positions lower, so "Expect" also yields "eXpEcT".
    std::string lower, upper, alternating;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        lower += (char)tolower((unsigned char)c);
        upper += (char)toupper((unsigned char)c);
        alternating += (char)(i % 2 ? toupper((unsigned char)c) : tolower((unsigned char)c));
    }
    return {name, lower, upper, alternating};
}

TEST(HttpReadRequest, HeaderNamesInAnyLetterCase)
{
    struct Case {
        const char* name;
        const char* value;
        std::string rest;  // further header lines
        // check receives the read result, errno and everything the client received.
        std::string body;  // sent after the head
        // What the reader did with the header.
        void (*check)(const Reader& r, int result, int err, const std::string& client_saw);
    };
    const Case cases[] = {
        {"Content-Length", "5", "", "hello",
         [](const Reader& r, int result, int, const std::string& saw) {
             ASSERT_EQ(result, 0);
             EXPECT_FALSE(r.seen.body_null);
             EXPECT_EQ(r.seen.body, "hello");
             EXPECT_EQ(r.held, 0u);
             EXPECT_TRUE(replied_ok(saw));
         }},
        {"Expect", "100-continue", "Content-Length: 2\r\n", "hi",
         [](const Reader& r, int result, int, const std::string& saw) {
             ASSERT_EQ(result, 0);
             EXPECT_EQ(r.seen.body, "hi");
             EXPECT_EQ(saw.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << saw;
             EXPECT_TRUE(replied_ok(saw));
         }},
        {"Expect", "something-else", "", "",
         [](const Reader& r, int result, int err, const std::string&) {
             EXPECT_EQ(result, -1);
             EXPECT_EQ(err, EINVAL);
             EXPECT_EQ(r.seen.calls, 0);
         }},
        {"Transfer-Encoding", "chunked", "", "3\r\nabc\r\n0\r\n\r\n",
         [](const Reader& r, int result, int, const std::string& saw) {
             EXPECT_EQ(result, -1);
             EXPECT_TRUE(r.state.closed);
             EXPECT_EQ(r.seen.calls, 0);
             EXPECT_EQ(saw.rfind("HTTP/1.1 411 Length Required\r\n", 0), 0u) << saw;
         }},
    };
    for (const Case& c : cases) {
        for (const std::string& name : letter_cases(c.name)) {
            SCOPED_TRACE(name + ": " + c.value);
            testsock::Pair p;
            Reader r;
            ASSERT_TRUE(testsock::send_text(p.client(), "POST /m HTTP/1.1\r\n" + name + ": " + c.value + "\r\n" +
                                                            c.rest + "\r\n" + c.body));
            shutdown(p.client(), SHUT_WR);  // all sent: a closing reply's drain ends at once
            ::testing::internal::CaptureStderr();
            errno = 0;
            int result = r.read(p.server());
            int err = errno;
            ::testing::internal::GetCapturedStderr();
            // After a closing reply, the server descriptor is no longer the Pair's to close.
            if (r.state.closed)
                p.forget_server();
            c.check(r, result, err, testsock::read_available(p.client()));
        }
    }
}

// A handler failing with ENOBUFS is told apart from the reader asking for a
// bigger buffer.
TEST(HttpReadRequest, HandlerResultMarkedDispatched)
{
    testsock::Pair p;
    Reader r;
    // The handler returns -1 with ENOBUFS. dispatched set to true lets the caller see that this is
    // the handler's failure and not a request for a bigger buffer.
    r.seen.result = -1;
    r.seen.errno_to_set = ENOBUFS;
    ASSERT_TRUE(testsock::send_text(p.client(), "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(r.read(p.server()), -1);
    EXPECT_EQ(errno, ENOBUFS);
    EXPECT_TRUE(r.state.dispatched);
}

long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// The whole request must arrive within the time limit of its first call,
// however the bytes come; the socket's own timeout (2 s) is longer than the
// limit, so only the reader's deadline can end these waits.
TEST(HttpReadRequest, TimeLimitCoversTheWholeRequest)
{
    // Pieces after the first are sent by a second thread, each after its delay.
    struct Piece {
        int delay_ms; // before sending it
        std::string bytes;
    };
    struct Case {
        const char* label;
        std::vector<Piece> pieces;
        bool served;
    };
    const std::string head = "PUT /t HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
    // Splits text into one-byte pieces, each sent every_ms after the one before.
    auto drip = [](const std::string& text, int every_ms) {
        std::vector<Piece> v;
        for (char c : text)
            v.push_back({every_ms, std::string(1, c)});
        return v;
    };
    // The head arrives at once, then the body one byte every 150 ms, which takes 600 ms against a
    // 400 ms limit.
    std::vector<Piece> body_trickle = {{0, head}};
    for (Piece p : drip("abcd", 150))
        body_trickle.push_back(p);
    // Cases: three 60 ms gaps finish in about 180 ms and are served. The 38-byte head at 40 ms per
    // byte needs about 1.5 s. The body trickle needs 600 ms. A lone "P" never completes.
    const std::vector<Case> cases = {
        {"whole at once", {{0, head + "abcd"}}, true},
        {"head and body in pieces within the limit", {{0, "PUT /t HT"}, {60, "TP/1.1\r\nContent-Len"},
                                                      {60, "gth: 4\r\n\r\nab"}, {60, "cd"}}, true},
        {"head trickled past the limit", drip(head, 40), false},
        {"body trickled past the limit", body_trickle, false},
        {"silent after a first byte", {{0, "P"}}, false},
    };
    // The limit is in milliseconds, measured from the first call for the request.
    constexpr unsigned limit_ms = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsock::Pair p;
        Reader r;
        r.state.time_limit_ms = limit_ms;
        // Set once read returns, so the client thread stops sending leftover pieces.
        std::atomic<bool> stop{false};
        // the first byte is there before the reader starts, as after the
        // serving loop's wait for a request
        ASSERT_TRUE(testsock::send_text(p.client(), c.pieces[0].bytes));
        std::thread client([&] {
            // Piece 0 was sent before the reader started.
            for (size_t i = 1; i < c.pieces.size() && !stop; ++i) {
                usleep((useconds_t)c.pieces[i].delay_ms * 1000);
                if (!testsock::send_text(p.client(), c.pieces[i].bytes))
                    break;
            }
        });
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        int res = r.read(p.server());
        int err = errno;
        long took = elapsed_ms(t0);
        stop = true;
        client.join();
        if (c.served) {
            EXPECT_EQ(res, 0);
            EXPECT_EQ(r.seen.body, "abcd");
            // A served request finishes inside the limit.
            EXPECT_LT(took, (long)limit_ms);
        } else {
            EXPECT_EQ(res, -1);
            EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << strerror(err);
            EXPECT_EQ(r.seen.calls, 0);
            EXPECT_FALSE(r.state.dispatched);
            // The failure must come at the limit, allowing 10 ms early and 300 ms late, not at the
            // socket's own timeout.
            EXPECT_GE(took, (long)limit_ms - 10);
            EXPECT_LT(took, (long)limit_ms + 300);
        }
        // The deadline is cleared on return whether the request was served or timed out.
        EXPECT_EQ(r.state.deadline_ns, 0) << "the next request gets its own time";
    }
}

// A call that asks for a bigger buffer leaves the request's clock running:
// the call after the growth only has what is left.  A served request does
// not leave its deadline to the next one.
TEST(HttpReadRequest, TimeLimitSpansBufferGrowthNotRequests)
{
    {
        testsock::Pair p;
        Reader r(64);
        r.state.time_limit_ms = 300;
        // The head has no closing blank line, so the 64-byte buffer overflows while the request is
        // still incomplete.
        ASSERT_TRUE(testsock::send_text(p.client(), "GET / HTTP/1.1\r\nX: " + std::string(100, 'v') + "\r\n"));
        errno = 0;
        EXPECT_EQ(r.read(p.server()), -1);
        EXPECT_EQ(errno, ENOBUFS);
        // After ENOBUFS the deadline stays set for the retry.
        EXPECT_NE(r.state.deadline_ns, 0);
        // Sleeping past the 300 ms limit means the retry has no time left.
        usleep(350 * 1000);
        r.buf.resize(256);
        auto t0 = std::chrono::steady_clock::now();
        errno = 0;
        EXPECT_EQ(r.read(p.server()), -1); // the head never ends
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        // Failing in under 150 ms shows the retry used the old deadline and did not start a new
        // 300 ms one.
        EXPECT_LT(elapsed_ms(t0), 150) << "a new deadline was started after the growth";
    }
    {
        testsock::Pair p;
        Reader r;
        r.state.time_limit_ms = 300;
        ASSERT_TRUE(testsock::send_text(p.client(), "GET /1 HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(r.read(p.server()), 0);
        // The wait after a served request exceeds the limit. The next request takes about 100 ms
        // and still succeeds because it gets a fresh deadline.
        usleep(350 * 1000);
        std::thread client([&] {
            testsock::send_text(p.client(), "GET /2 HTTP/1.1\r\n");
            usleep(100 * 1000);
            testsock::send_text(p.client(), "\r\n");
        });
        int res = r.read(p.server());
        client.join();
        EXPECT_EQ(res, 0) << strerror(errno);
        EXPECT_EQ(r.seen.path, "/2");
    }
}

// The entry point without a state argument serves a request too, and HTTP/1.0 is accepted.
TEST(HttpReadRequest, PlainEntryPointServes)
{
    testsock::Pair p;
    Seen seen;
    http_route routes[] = {{"/", 1, &seen, seen_handler}, {nullptr, 0, nullptr, nullptr}};
    char buf[256];
    size_t held = 0;
    ASSERT_TRUE(testsock::send_text(p.client(), "DELETE /x HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(http_read_request(p.server(), buf, sizeof buf, &held, routes), 0);
    EXPECT_EQ(seen.method, "DELETE");
}

} // namespace
