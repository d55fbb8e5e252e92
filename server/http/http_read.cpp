/* The request reader of the HTTP core: receives one request into the
 * connection's buffer, checks how it is framed and hands it to the router. */
#include "http.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

ssize_t net_recv(int socket, void* data, size_t len, int flags)
{
    return recv(socket, data, len, flags);
}

namespace http {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

int64_t monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* One receive, resumed after a signal.  0 bytes is the peer's close.  With a
 * deadline (not 0) it waits for data only until then, whatever the socket's
 * own timeout, and fails with EAGAIN when the time is up. */
ssize_t recv_some(int socket, char* data, size_t len, int64_t deadline_ns)
{
    const int flags = deadline_ns != 0 ? MSG_DONTWAIT : 0;
    for (;;) {
        ssize_t n = recv(socket, data, len, flags);
        if (n > 0)
            return n;
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (deadline_ns == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
        const int64_t left = deadline_ns - monotonic_ns();
        if (left <= 0) {
            errno = EAGAIN;
            return -1;
        }
        pollfd p = {socket, POLLIN, 0};
        const int64_t ms = std::min<int64_t>((left + 999999) / 1000000, INT_MAX);
        if (poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR)
            return -1;
    }
}

/* Content-Length: 1 to 31 decimal digits whose value fits 64 bits. */
std::optional<uint64_t> parse_content_length(std::string_view text)
{
    if (text.empty() || text.size() >= 32)
        return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        auto d = static_cast<unsigned>(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::string_view value_of(const http_header& h)
{
    return std::string_view(h.value, h.value_len);
}

/* How the head frames the request. */
struct Framing {
    bool expect = false;       /* "Expect: 100-continue" */
    bool have_length = false;  /* a Content-Length header */
    bool chunked = false;      /* a Transfer-Encoding header */
    uint64_t length = 0;
};

/* Reads the framing headers; false (with the complaint printed) when one is
 * invalid or two lengths disagree. */
bool read_framing(const http_header* headers, size_t count, Framing& f)
{
    for (const http_header* h = headers; h != headers + count; ++h) {
        std::string_view value = value_of(*h);
        if (http_header_is(h, "Expect")) {
            if (value != "100-continue") {
                fprintf(stderr, "Invalid Expect: %.*s\n", static_cast<int>(value.size()),
                        value.data());
                return false;
            }
            f.expect = true;
        } else if (http_header_is(h, "Content-Length")) {
            std::optional<uint64_t> v = parse_content_length(value);
            if (!v || (f.have_length && *v != f.length)) {
                fprintf(stderr, "Invalid Content-Length: %.*s\n", static_cast<int>(value.size()),
                        value.data());
                return false;
            }
            f.length = *v;
            f.have_length = true;
        } else if (http_header_is(h, "Transfer-Encoding")) {
            f.chunked = true;
        }
    }
    return true;
}

int send_continue(int socket)
{
    return http_respond(socket, 100, nullptr, 0, nullptr, 0, static_cast<const char*>(nullptr));
}

/* A parsed head: the request line's words and the headers. */
struct Head {
    const char* method;
    size_t method_len;
    const char* path;
    size_t path_len;
    int minor;
    http_header headers[HTTP_MAX_HEADERS];
    size_t header_count;
    size_t length; /* of the head itself */
};

/* Receives until the buffer holds a whole head: 0, or -1 with errno
 * EINVAL, ENOBUFS or the receive's error. */
int read_head(int socket, char* buf, size_t capacity, size_t* held, http_read_state& state,
              Head& head, int64_t deadline_ns)
{
    errno = 0;
    for (;;) {
        if (*held != 0) {
            head.header_count = HTTP_MAX_HEADERS;
            size_t prev = std::min(state.scanned, *held);
            int n = http_parse_request(buf, *held, &head.method, &head.method_len, &head.path,
                                       &head.path_len, &head.minor, head.headers,
                                       &head.header_count, prev);
            if (n == -1) { /* malformed */
                fprintf(stderr, "invalid http request %.*s\n", static_cast<int>(*held), buf);
                errno = EINVAL;
                return -1;
            }
            if (n > 0) {
                head.length = static_cast<size_t>(n);
                state.scanned = 0; /* the head is whole: a later call parses it afresh */
                return 0;
            }
            state.scanned = *held;
            if (*held >= capacity) {
                errno = ENOBUFS;
                return -1;
            }
        }
        errno = 0;
        ssize_t n = recv_some(socket, buf + *held, capacity - *held, deadline_ns);
        if (n < 0)
            return -1;
        *held += static_cast<size_t>(n);
    }
}

} // namespace
} // namespace http

namespace http {
namespace {

int read_request(int socket, char* buf, size_t capacity, size_t* held, const http_route* routes,
                 http_read_state* state)
{
    const int64_t deadline = state->deadline_ns;
    http::Head h;
    if (http::read_head(socket, buf, capacity, held, *state, h, deadline) != 0)
        return -1;

    http::Framing f;
    if (!http::read_framing(h.headers, h.header_count, f)) {
        errno = EINVAL;
        return -1;
    }
    if (f.chunked) {
        /* No framing but Content-Length is understood: refuse, and end the
         * connection since the body's end cannot be found. */
        *held = 0;
        if (http_respond(socket, 411, "text/plain", 15, "Length Required", HTTP_CLOSE,
                         static_cast<const char*>(nullptr)) != 0)
            return -1;
        state->closed = 1;
        errno = 0;
        return -1;
    }

    /* The interim reply goes out as soon as the head is known, while the
     * client still holds the body back. */
    if (f.expect && f.length != 0 && *held == h.length && !state->continue_sent) {
        if (http::send_continue(socket) != 0)
            return -1;
        state->continue_sent = 1;
    }

    if (f.length > capacity - h.length) {
        errno = ENOBUFS;
        return -1;
    }
    const size_t total = h.length + static_cast<size_t>(f.length);
    while (*held < total) {
        ssize_t n = http::recv_some(socket, buf + *held, total - *held, deadline);
        if (n < 0)
            return -1;
        *held += static_cast<size_t>(n);
    }

    size_t surplus = *held - total;
    if (surplus != 0)
        printf("HTTP REQUEST %p CAPTURED %zu BYTES -- REQLEN: %d CONTENT: %zu REMAIN: %zu\n",
               reinterpret_cast<void*>(static_cast<intptr_t>(socket)), *held,
               static_cast<int>(h.length), static_cast<size_t>(f.length), surplus);

    if (f.expect && !state->continue_sent) {
        if (http::send_continue(socket) != 0)
            return -1;
    }
    state->continue_sent = 0;

    /* The head lies in the caller's writable buffer. */
    char* method = const_cast<char*>(h.method);
    char* path = const_cast<char*>(h.path);
    method[h.method_len] = '\0';
    path[h.path_len] = '\0';
    char* body = f.have_length ? buf + h.length : nullptr;
    *held = 0;
    state->dispatched = 1;
    int result = http_dispatch(socket, routes, method, path, h.headers, h.header_count, body,
                               static_cast<size_t>(f.length));
    if (surplus != 0) {
        /* A pipelined request: keep it for the next call. */
        memmove(buf, buf + total, surplus);
        *held = surplus;
    }
    return result;
}

} // namespace
} // namespace http

int http_read_request_ex(int socket, char* buf, size_t capacity, size_t* held,
                         const http_route* routes, http_read_state* state)
{
    http_read_state local = {};
    if (!state)
        state = &local;
    state->dispatched = 0;
    state->closed = 0;
    if (state->time_limit_ms == 0)
        state->deadline_ns = 0;
    else if (state->deadline_ns == 0)
        state->deadline_ns =
            http::monotonic_ns() + static_cast<int64_t>(state->time_limit_ms) * 1000000;

    int result = http::read_request(socket, buf, capacity, held, routes, state);
    /* Only a request waiting for a bigger buffer keeps its clock running. */
    if (!(result == -1 && errno == ENOBUFS && !state->dispatched))
        state->deadline_ns = 0;
    return result;
}

int http_read_request(int socket, char* buf, size_t capacity, size_t* held,
                      const http_route* routes)
{
    return http_read_request_ex(socket, buf, capacity, held, routes, nullptr);
}
