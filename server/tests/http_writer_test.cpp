/*
 * Tests for the reply writer http_respond, the header-append helpers, prefix routing in
 * http_dispatch, and the net_send/net_recv wrappers. Each writer test sends a reply on the server
 * end of a testsock::Pair and compares the exact bytes read at the client end. The two extern "C"
 * hooks the writer calls are defined here. They share the hooks globals: ending_socket decides
 * which connection the program ends, asked counts queries, and closed records each reported close.
 * Tests reset these globals per case.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "test_socket.h"

// The serving program's hooks, played by this test: the socket whose reply
// ends its connection, how often the writer asked, what it reported closed.
namespace hooks {
// -1 matches no socket, so by default no connection is ended.
int ending_socket = -1;
int asked = 0;
std::vector<int> closed;
} // namespace hooks

// Nonzero only for ending_socket. Counting the calls lets tests see when the writer asks: once for
// a final reply, never for a 100 or when HTTP_CLOSE is already set.
extern "C" int http_connection_ends(int socket)
{
    ++hooks::asked;
    return socket == hooks::ending_socket;
}

extern "C" void http_connection_closed(int socket)
{
    hooks::closed.push_back(socket);
}

namespace {

// Every reply carries these lines directly after the status line.
const std::string kCors =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, PUT, POST, HEAD, DELETE, OPTIONS\r\n"
    "Access-Control-Expose-Headers: *\r\n"
    "Access-Control-Max-Age: 86400\r\n";

// The extra headers are a variadic name/value list ended by this null. As a const char*, it is
// passed with pointer width, unlike a bare 0.
const char* const N = nullptr; // the list end, typed as the writer expects

struct ReplyCase {
    const char* label;
    int status;
    const char* type;
    size_t length;
    const char* body;
    std::string expected;
};

TEST(HttpRespond, ByteExactReplies)
{
    // Unknown statuses such as 204, 304 and 502 get an empty reason phrase. 100 and 304 carry no
    // Content-Length. A null type leaves out Content-Type while an empty one is written. 412 and
    // 431 still get "Content-Length: 0", and a zero length skips the body pointer.
    const std::vector<ReplyCase> cases = {
        {"204 empty type", 204, "", 0, nullptr, "HTTP/1.1 204 \r\n" + kCors + "Content-Type: \r\n\r\n"},
        {"100 continue", 100, nullptr, 0, nullptr, "HTTP/1.1 100 Continue\r\n" + kCors + "\r\n"},
        {"304 no length", 304, nullptr, 0, nullptr, "HTTP/1.1 304 \r\n" + kCors + "\r\n"},
        {"428", 428, "text/plain", 2, "no",
         "HTTP/1.1 428 Precondition Failed\r\n" + kCors + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nno"},
        {"412", 412, nullptr, 0, nullptr, "HTTP/1.1 412 Precondition Failed\r\n" + kCors + "Content-Length: 0\r\n\r\n"},
        {"502 empty phrase", 502, "text/plain", 3, "bad",
         "HTTP/1.1 502 \r\n" + kCors + "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nbad"},
        {"200 empty body gets a length", 200, "application/json", 0, "ignored",
         "HTTP/1.1 200 OK\r\n" + kCors + "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {"431", 431, nullptr, 0, nullptr,
         "HTTP/1.1 431 Request Header Fields Too Large\r\n" + kCors + "Content-Length: 0\r\n\r\n"},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.label);
        testsock::Pair p;
        ASSERT_EQ(http_respond(p.server(), c.status, c.type, c.length, c.body, 0, N), 0);
        EXPECT_EQ(testsock::read_available(p.client()), c.expected);
        // A reply without the close flag leaves the socket open.
        EXPECT_TRUE(testsock::fd_is_open(p.server()));
    }
}

TEST(HttpRespond, ExtraHeadersInOrderAndNoHeaderEnd)
{
    testsock::Pair p;
    // Extra headers follow Content-Length in the order given.
    ASSERT_EQ(http_respond(p.server(), 200, "text/plain", 1, "x", 0, "X-A", "1", "X-B", "two", N), 0);
    EXPECT_EQ(testsock::read_available(p.client()),
              "HTTP/1.1 200 OK\r\n" + kCors +
                  "Content-Type: text/plain\r\nContent-Length: 1\r\nX-A: 1\r\nX-B: two\r\n\r\nx");
    // HTTP_NO_HEADER_END leaves off the final blank line, so the head stays open.
    ASSERT_EQ(http_respond(p.server(), 200, nullptr, 0, nullptr, HTTP_NO_HEADER_END, "X-C", "3", N), 0);
    EXPECT_EQ(testsock::read_available(p.client()), "HTTP/1.1 200 OK\r\n" + kCors + "Content-Length: 0\r\nX-C: 3\r\n");
}

TEST(HttpRespond, CloseFlagShutsDownDrainsAndCloses)
{
    testsock::Pair p;
    // Unread input and a shut client side let the drain that follows the reply finish at once.
    ASSERT_TRUE(testsock::send_text(p.client(), "left over"));
    shutdown(p.client(), SHUT_WR);
    ASSERT_EQ(http_respond(p.server(), 200, "text/plain", 16, "Shutting down...", HTTP_CLOSE, N), 0);
    EXPECT_FALSE(testsock::fd_is_open(p.server()));
    p.forget_server();
    bool closed = false;
    EXPECT_EQ(testsock::read_available(p.client(), 500, &closed),
              "HTTP/1.1 200 OK\r\n" + kCors +
                  "Content-Type: text/plain\r\nContent-Length: 16\r\nConnection: close\r\n\r\nShutting down...");
    // The client sees the whole reply and then end of stream.
    EXPECT_TRUE(closed);
}

// A final reply on the connection the program wants to end carries
// "Connection: close" and the writer closes the socket and says so; interim
// replies and other sockets are left alone, and a close asked by the flag is
// reported as well.
TEST(HttpRespond, ProgramHooksEndTheConnection)
{
    struct Case {
        const char* label;
        bool program_ends_it;
        int status;
        int flags;
        std::string expected;
        bool closed;
        int asked;
    };
    const std::string ok = "Content-Type: text/plain\r\nContent-Length: 2\r\n";
    const Case cases[] = {
        {"kept alive", false, 200, 0, "HTTP/1.1 200 OK\r\n" + kCors + ok + "\r\nok", false, 1},
        {"ended by the program", true, 200, 0,
         "HTTP/1.1 200 OK\r\n" + kCors + ok + "Connection: close\r\n\r\nok", true, 1},
        {"error reply ended by the program", true, 404, 0,
         "HTTP/1.1 404 Not Found\r\n" + kCors + ok + "Connection: close\r\n\r\nok", true, 1},
        {"interim reply never ends it", true, 100, 0, "HTTP/1.1 100 Continue\r\n" + kCors + ok + "\r\nok",
         false, 0},
        {"close flag", false, 200, HTTP_CLOSE,
         "HTTP/1.1 200 OK\r\n" + kCors + ok + "Connection: close\r\n\r\nok", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsock::Pair p;
        testsock::Pair other;
        // A second pair shows that the hook only affects the socket it names.
        hooks::ending_socket = c.program_ends_it ? p.server() : -1;
        hooks::asked = 0;
        hooks::closed.clear();
        const int fd = p.server();
        shutdown(p.client(), SHUT_WR); // so the writer's drain before a close returns at once
        ASSERT_EQ(http_respond(fd, c.status, "text/plain", 2, "ok", c.flags, N), 0);
        // Expected counts: 1 for final replies without the flag, 0 for the interim 100 and for
        // HTTP_CLOSE.
        EXPECT_EQ(hooks::asked, c.asked);
        EXPECT_EQ(testsock::fd_is_open(fd), !c.closed);
        EXPECT_EQ(hooks::closed, c.closed ? std::vector<int>{fd} : std::vector<int>{});
        if (c.closed)
            p.forget_server();
        bool peer_closed = false;
        EXPECT_EQ(testsock::read_available(p.client(), 200, &peer_closed), c.expected);
        EXPECT_EQ(peer_closed, c.closed);
        // a reply on another connection keeps it
        ASSERT_EQ(http_respond(other.server(), 200, "text/plain", 2, "ok", 0, N), 0);
        EXPECT_TRUE(testsock::fd_is_open(other.server()));
        EXPECT_EQ(testsock::read_available(other.client()),
                  "HTTP/1.1 200 OK\r\n" + kCors + ok + "\r\nok");
    }
    // Restored so later tests do not find a socket marked for ending.
    hooks::ending_socket = -1;
    hooks::closed.clear();
}

TEST(HttpRespond, RefusalsSendNothing)
{
    testsock::Pair p;
    ::testing::internal::CaptureStderr();
    errno = 0;
    // "X-A" is followed by the null end marker where its value should be. The reply is refused
    // with a message and nothing is sent.
    EXPECT_EQ(http_respond(p.server(), 200, "text/plain", 1, "x", 0, "X-A", N, N), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "invalid header X-A missing value\n");

    errno = 0;
    // A nonzero length with a null body is refused with EINVAL; nothing is written and the socket
    // stays open.
    EXPECT_EQ(http_respond(p.server(), 200, "text/plain", 10, nullptr, 0, N), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(testsock::read_available(p.client(), 50), "");
    EXPECT_TRUE(testsock::fd_is_open(p.server()));
}

// The whole head holds at most 1023 bytes.
TEST(HttpRespond, HeadLimit1023)
{
    // Everything in the head except the header value. The value length is total minus this, so
    // each case's head comes to exactly total bytes.
    const std::string fixed = "HTTP/1.1 200 OK\r\n" + kCors + "Content-Length: 0\r\nX: \r\n\r\n";
    for (size_t total : {size_t(1022), size_t(1023), size_t(1024), size_t(1100)}) {
        SCOPED_TRACE(total);
        testsock::Pair p;
        std::string value(total - fixed.size(), 'v');
        ::testing::internal::CaptureStderr();
        errno = 0;
        int r = http_respond(p.server(), 200, nullptr, 0, nullptr, 0, "X", value.c_str(), N);
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string got = testsock::read_available(p.client(), 50);
        // Up to 1023 bytes the head is sent whole. At 1024 or more, nothing is sent, errno is
        // ENOMEM and stderr mentions the failed write.
        if (total <= 1023) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(got.size(), total);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_EQ(got, "");
            EXPECT_NE(err.find("failed to write"), std::string::npos);
        }
    }
}

TEST(HeaderAppend, FitsOrFailsWithEnomem)
{
    char buf[16];
    size_t used = 0;
    // The helper returns the bytes appended and advances used; the terminating NUL must also fit,
    // so 10 characters need 11 of the 16 bytes.
    EXPECT_EQ(header_appendf(buf, sizeof buf, &used, "%s", "0123456789"), 10);
    EXPECT_EQ(used, 10u);
    // 5 bytes plus the NUL exactly fill the 6 bytes left after 10 used.
    EXPECT_EQ(header_append_pair(buf, sizeof buf, &used, "a", ""), 5); // "a: \r\n" and its NUL fit
    EXPECT_EQ(used, 15u);
    EXPECT_EQ(std::string(buf, used), "0123456789a: \r\n");
    used = 10;
    errno = 0;
    // "a: b\r\n" is 6 bytes; with its NUL it needs 7 of the 6 free.
    EXPECT_EQ(header_append_pair(buf, sizeof buf, &used, "a", "b"), -1); // 6 + NUL > 6 free
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(used, 15u);
    // With used at the buffer size, not even the NUL fits.
    used = 16;
    errno = 0;
    EXPECT_EQ(header_appendf(buf, sizeof buf, &used, "x"), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(HttpRespond, PeerGoneGivesErrorNotSignal)
{
    testsock::Pair p;
    // With the client end closed, the write fails with EPIPE instead of raising SIGPIPE in the
    // test process.
    close(p.fd[1]);
    p.fd[1] = -1;
    ::testing::internal::CaptureStderr();
    errno = 0;
    EXPECT_EQ(http_respond(p.server(), 200, "text/plain", 2, "hi", 0, N), -1);
    EXPECT_EQ(errno, EPIPE);
    ::testing::internal::GetCapturedStderr();
}

// An empty handler lets SIGALRM interrupt system calls without ending the process.
void on_alarm(int) {}

// A 4 MiB body through a tiny send buffer, with a timer signal interrupting
// the writer all along: short sends and EINTR must not cut the reply.
TEST(HttpRespond, LargeBodyArrivesWholeDespiteShortSends)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int sfd = pair[0], cfd = pair[1];
    // A small send buffer forces the 4 MiB body through many short sends.
    int small = 4096;
    setsockopt(sfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    testsock::set_timeouts(sfd, 5000);

    // 4 << 20 is 4194304 bytes. The position-dependent pattern makes lost or reordered bytes show
    // up in the final compare.
    std::string body(4 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = (char)(i * 131 + (i >> 12));

    std::string received;
    std::thread reader([&] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGALRM);
        // Blocking SIGALRM in the reading thread sends the timer's signals to the writing thread.
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
        char buf[3000];
        // The cap allows the body plus up to 4096 bytes of head.
        while (received.size() < body.size() + 4096) { // room for the head
            // The alarm is blocked here, but an emulator may still deliver it
            // to this thread: an interrupted wait is not the end of the reply.
            pollfd pf{cfd, POLLIN, 0};
            int ready = poll(&pf, 1, 3000);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            ssize_t n = recv(cfd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            received.append(buf, (size_t)n);
            size_t head_end = received.find("\r\n\r\n");
            // Stops as soon as the head and the whole body have arrived.
            if (head_end != std::string::npos && received.size() >= head_end + 4 + body.size())
                break;
        }
    });

    struct sigaction sa {};
    sa.sa_handler = on_alarm; // no SA_RESTART: sends are interrupted
    sigaction(SIGALRM, &sa, nullptr);
    // Fires every 500 microseconds for as long as the write lasts.
    itimerval it{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &it, nullptr);
    int r = http_respond(sfd, 200, "application/octet-stream", body.size(), body.data(), 0, N);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    // The timer is disarmed first, then the default action is restored.
    signal(SIGALRM, SIG_DFL);
    reader.join();
    EXPECT_EQ(r, 0);
    size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(received.find("Content-Length: 4194304\r\n"), std::string::npos);
    ASSERT_EQ(received.size() - head_end - 4, body.size());
    EXPECT_TRUE(received.compare(head_end + 4, body.size(), body) == 0);
    close(sfd);
    close(cfd);
}

// Returns 7 so tests can see that dispatch passes the handler's result through.
int record_handler(int, char* method, char* path, http_header*, size_t, char*, size_t, void* user)
{
    *static_cast<std::string*>(user) = std::string(method) + " " + path;
    return 7;
}

TEST(HttpDispatch, PrefixRoutesInOrderAnd404)
{
    std::string first, second;
    http_route routes[] = {
        {"/shutdown", 9, &first, record_handler},
        {"/", 1, &second, record_handler},
        {nullptr, 0, nullptr, nullptr},
    };
    struct Case {
        const char* path;
        int result;
        const char* first;
        const char* second;
    };
    // The first route whose prefix starts the path wins, in list order. "/shutdownnow" goes to the
    // 9-byte "/shutdown" route, "/shut" falls through to "/", and "*" and "x/" match nothing,
    // giving result 0 and a 404 reply.
    const Case cases[] = {
        {"/shutdownnow", 7, "PUT /shutdownnow", ""},
        {"/shutdown", 7, "PUT /shutdown", ""},
        {"/shut", 7, "", "PUT /shut"},
        {"/", 7, "", "PUT /"},
        {"*", 0, "", ""},
        {"x/", 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        testsock::Pair p;
        first.clear();
        second.clear();
        char method[] = "PUT";
        std::string path = c.path;
        // Dispatched with no headers and no body.
        EXPECT_EQ(http_dispatch(p.server(), routes, method, &path[0], nullptr, 0, nullptr, 0), c.result);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
        if (c.result == 0) {
            EXPECT_EQ(testsock::read_available(p.client()),
                      "HTTP/1.1 404 Not Found\r\n" + kCors +
                          "Content-Type: text/plain\r\nContent-Length: 12\r\n\r\nInvalid Path");
        }
    }
}

} // namespace

// The plain socket wrappers pass their arguments through: bytes, flags and
// the peer's close.
TEST(NetWrappers, SendAndReceiveThroughTheSocket)
{
    testsock::Pair p;
    // MSG_NOSIGNAL is passed through and all 3 bytes are sent.
    EXPECT_EQ(net_send(p.server(), "abc", 3, MSG_NOSIGNAL), 3);
    char got[8] = {};
    // MSG_PEEK leaves the bytes queued, so the next receive still gets all 3.
    EXPECT_EQ(net_recv(p.client(), got, 2, MSG_PEEK), 2);
    EXPECT_EQ(net_recv(p.client(), got, sizeof got, 0), 3);
    EXPECT_EQ(std::string(got, 3), "abc");
    errno = 0;
    // MSG_DONTWAIT on an empty socket returns -1 at once with EAGAIN or EWOULDBLOCK.
    EXPECT_EQ(net_recv(p.client(), got, sizeof got, MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    shutdown(p.server(), SHUT_WR);
    // After the peer shuts its write side, a receive returns 0.
    EXPECT_EQ(net_recv(p.client(), got, sizeof got, 0), 0);
}
