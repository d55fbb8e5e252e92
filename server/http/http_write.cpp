/* The response writer, the router and the connection hooks of the HTTP
 * core. */
#include "http.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

namespace http {
namespace {

// Appended verbatim after the status line of every reply, interim 100 included, so each of these
// lines must already end in CRLF.
constexpr char cors_block[] =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, PUT, POST, HEAD, DELETE, OPTIONS\r\n"
    "Access-Control-Expose-Headers: *\r\n"
    "Access-Control-Max-Age: 86400\r\n";

// One status code and its reason phrase, for the linear lookup in status_phrase.
struct StatusText {
    int code;
    const char* phrase;
};

// The lookup scans in order and stops at the first equal code. A code not listed, such as 204 or
// 304, gets an empty phrase, giving a status line like "HTTP/1.1 204 \r\n".
constexpr StatusText status_texts[] = {
    {100, "Continue"},
    {200, "OK"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {428, "Precondition Failed"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};

/* The reason phrase of a status line; empty for a code not in the table. */
constexpr const char* status_phrase(int status)
{
    for (const StatusText& s : status_texts)
        if (s.code == status)
            return s.phrase;
    return "";
}

// These compile-time checks cover both outcomes: a listed code, and an unlisted code inside a
// known class.
static_assert(std::string_view(status_phrase(404)) == "Not Found");
static_assert(std::string_view(status_phrase(299)).empty());

// Appends formatted text at buf + *used and advances *used by the bytes added, so the buffer stays
// one NUL-terminated string. It returns the bytes added, or -1 with errno set.
int header_vappendf(char* buf, size_t capacity, size_t* used, const char* format, va_list ap)
{
    // A full buffer leaves no room even for the terminator, so this fails before vsnprintf is
    // called with a size of 0.
    if (*used >= capacity) {
        errno = ENOMEM;
        return -1;
    }
    size_t room = capacity - *used;
    int n = vsnprintf(buf + *used, room, format, ap);
    if (n < 0)
        return -1;
    // vsnprintf returns the length it wanted, so n >= room means truncation. Example: capacity 16,
    // used 10, room 6, six characters give n 6, but only five fit before the NUL. *used then
    // becomes 15, so any later non-empty append fails the same way.
    if (static_cast<size_t>(n) >= room) {
        *used = capacity - 1;
        errno = ENOMEM;
        return -1;
    }
    *used += static_cast<size_t>(n);
    return n;
}

/* Sends every byte, resuming after a signal and after short counts. */
int send_all(int socket, const char* data, size_t len, int flags)
{
    while (len != 0) {
        // MSG_NOSIGNAL makes a send to a peer that has closed fail with EPIPE instead of raising
        // SIGPIPE in the process.
        ssize_t n = send(socket, data, len, flags | MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        // A zero count with bytes still owed is reported as a reset, so the loop cannot spin
        // forever.
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (errno == EINTR)
            continue;
        // Callers clear errno before sending, so the message is printed only for an error send
        // actually reported.
        if (errno != 0)
            fprintf(stderr, "failed to send http response: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

/* Statuses whose replies never carry a body, so no Content-Length. */
constexpr bool status_has_no_body(int status)
{
    // For these statuses Content-Length is left out unless a body length is given anyway.
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

} // namespace
} // namespace http

// A variadic front end to header_vappendf, with the same return value and the same handling of
// *used.
int header_appendf(char* buf, size_t capacity, size_t* used, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = http::header_vappendf(buf, capacity, used, format, ap);
    va_end(ap);
    return n;
}

// Writes one "name: value" header line, ending in CRLF.
int header_append_pair(char* buf, size_t capacity, size_t* used, const char* name,
                       const char* value)
{
    return header_appendf(buf, capacity, used, "%s: %s\r\n", name, value);
}

/* Weak references: a serving program defines the hooks, a plug-in loaded
 * into it binds to the program's definitions, any other user of this core
 * finds them null. */
extern "C" {
__attribute__((weak, visibility("default"))) int http_connection_ends(int socket);
__attribute__((weak, visibility("default"))) void http_connection_closed(int socket);
__attribute__((weak, visibility("default"))) int http_serving_stopped(void);
}

// Reports 0 when no definition of the weak hook is linked, since its address is then null.
int http_stop_requested(void) { return http_serving_stopped ? http_serving_stopped() : 0; }

// Builds the whole head in a stack buffer of HTTP_HEADER_BUFFER bytes, then sends the head and the
// optional body. The variadic tail is name/value string pairs ended by a null name, which callers
// pass as a typed null pointer. Any formatting failure returns -1 before anything is sent.
int http_respond(int socket, int status, const char* content_type, size_t content_length,
                 const void* body, int flags, ...)
{
    char head[HTTP_HEADER_BUFFER];
    size_t used = 0;
    const size_t cap = sizeof head;

    if (!body && content_length != 0) {
        errno = EINVAL; /* would promise bytes that never come */
        return -1;
    }
    /* An interim reply never ends its connection: the final one follows. */
    if (!(flags & HTTP_CLOSE) && status >= 200 && http_connection_ends &&
        http_connection_ends(socket))
        flags |= HTTP_CLOSE;
    if (header_appendf(head, cap, &used, "HTTP/1.1 %d %s\r\n", status,
                       http::status_phrase(status)) < 0 ||
        header_appendf(head, cap, &used, "%s", http::cors_block) < 0) {
        fprintf(stderr, "failed to write response code: %s\n", strerror(errno));
        return -1;
    }
    if (content_type &&
        header_appendf(head, cap, &used, "Content-Type: %s\r\n", content_type) < 0) {
        fprintf(stderr, "failed to write header Content-Type: %s\n", strerror(errno));
        return -1;
    }
    // Example: a 100 reply with no body gets no length header, while a 200 with length 0 gets
    // "Content-Length: 0", which lets a kept-alive client see where the reply ends.
    if ((content_length != 0 || !http::status_has_no_body(status)) &&
        header_appendf(head, cap, &used, "Content-Length: %zu\r\n", content_length) < 0) {
        fprintf(stderr, "failed to write header Content-Length: %s\n", strerror(errno));
        return -1;
    }
    if ((flags & HTTP_CLOSE) &&
        header_appendf(head, cap, &used, "Connection: close\r\n") < 0) {
        fprintf(stderr, "failed to write header Connection: %s\n", strerror(errno));
        return -1;
    }

    va_list ap;
    va_start(ap, flags);
    // A name without a value fails with EINVAL. The partly built head is dropped unsent.
    for (const char* name = va_arg(ap, const char*); name; name = va_arg(ap, const char*)) {
        const char* value = va_arg(ap, const char*);
        if (!value) {
            va_end(ap);
            fprintf(stderr, "invalid header %s missing value\n", name);
            errno = EINVAL;
            return -1;
        }
        if (header_append_pair(head, cap, &used, name, value) < 0) {
            va_end(ap);
            fprintf(stderr, "failed to write header %s: %s\n", name, strerror(errno));
            return -1;
        }
    }
    va_end(ap);

    // With HTTP_NO_HEADER_END the head is sent without the blank line that ends it.
    if (!(flags & HTTP_NO_HEADER_END) && header_appendf(head, cap, &used, "\r\n") < 0) {
        fprintf(stderr, "failed to write end of headers: %s\n", strerror(errno));
        return -1;
    }

    bool with_body = body && content_length != 0;
    // Cleared so that send_all prints a message only for an errno that its own send set.
    errno = 0;
    /* MSG_MORE keeps the head and the body in one segment when they fit, so a
     * kept-alive peer's delayed ACK does not stall the body. */
    if (http::send_all(socket, head, used, with_body ? MSG_MORE : 0) != 0)
        return -1;
    if (with_body &&
        http::send_all(socket, static_cast<const char*>(body), content_length, 0) != 0)
        return -1;

    // Shutting down the write side first lets the peer read the complete reply and see its end
    // before the descriptor goes away.
    if (flags & HTTP_CLOSE) {
        if (shutdown(socket, SHUT_WR) != 0) {
            fprintf(stderr, "failed to shutdown socket: %s\n", strerror(errno));
            return -1;
        }
        // Waits for one read, which is the peer's next data or its close, retrying only after a
        // signal. The result is otherwise ignored.
        while (recv(socket, head, sizeof head, 0) < 0 && errno == EINTR) {
        }
        close(socket);
        // The hook receives the descriptor number after close, when the number may already be free
        // for reuse.
        if (http_connection_closed)
            http_connection_closed(socket);
    }
    return 0;
}

/* ==== Router ============================================================ */

int http_dispatch(int socket, const http_route* routes, char* method, char* path,
                  http_header* headers, size_t header_count, char* body, size_t body_len)
{
    const std::string_view target(path);
    // The table ends at an entry with a null path. A null routes pointer means no routes, which
    // leads straight to the 404 reply.
    for (const http_route* r = routes; r && r->path; ++r) {
        // Prefix match, first hit wins. A route "/model" also takes "/models/x", so longer
        // prefixes must come earlier. If the route is longer than the target, substr returns the
        // whole shorter target, which cannot compare equal. Entries without a handler are skipped.
        if (r->handler && target.substr(0, r->path_len) == std::string_view(r->path, r->path_len))
            return r->handler(socket, method, path, headers, header_count, body, body_len,
                              r->user);
    }
    // 12 is the length of "Invalid Path".
    return http_respond(socket, 404, "text/plain", 12, "Invalid Path", 0,
                        static_cast<const char*>(nullptr));
}

ssize_t net_send(int socket, const void* data, size_t len, int flags)
{
    return send(socket, data, len, flags);
}
