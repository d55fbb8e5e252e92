/* The in-place request, response and header-block parsers of the HTTP core:
 * names, values, method and path point into the caller's buffer. */
#include "http.h"

#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include <strings.h>

namespace http {
namespace {

/* What a parsing step found; the values are the C interface's results. */
enum class Status : int { ok = 0, malformed = -1, incomplete = -2 };

constexpr int to_int(Status s) { return static_cast<int>(s); }

/* The token characters of a header name: letters, digits and
 * ! # $ % & ' * + - . ^ _ ` | ~ */
constexpr bool is_token_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr std::array<bool, 256> token_table = [] {
    std::array<bool, 256> t{};
    for (unsigned c = 0; c < 256; ++c)
        t[c] = is_token_char(static_cast<unsigned char>(c));
    return t;
}();

/* Bytes that belong to a header value: 0x20-0x7E, tab and 0x80-0xFF. */
constexpr bool is_value_char(unsigned char c)
{
    return (c >= 0x20 && c != 0x7F) || c == '\t';
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_line_end(char c) { return c == '\r' || c == '\n'; }

/* Each step below reads from the front of `in` and, on success, removes
 * what it consumed; on failure `in` is left where it was or partly read. */

/* The line at the front of some text: the length of its text and of the
 * whole line with its end, unless the status says it is not all there or
 * holds a byte no line may hold. */
struct Line {
    Status status;
    size_t text;
    size_t whole;
};

Line scan_line(std::string_view in)
{
    const size_t n = in.size();
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    /* Eight bytes per step while that many remain. */
    while (n - i >= 8 && is_value_char(p[i]) && is_value_char(p[i + 1]) &&
           is_value_char(p[i + 2]) && is_value_char(p[i + 3]) && is_value_char(p[i + 4]) &&
           is_value_char(p[i + 5]) && is_value_char(p[i + 6]) && is_value_char(p[i + 7]))
        i += 8;
    for (;; ++i) {
        if (i == n)
            return {Status::incomplete, 0, 0};
        if (is_value_char(p[i]))
            continue;
        if (p[i] == '\n')
            return {Status::ok, i, i + 1};
        if (p[i] != '\r')
            return {Status::malformed, 0, 0}; /* 0x7F or another control byte */
        if (i + 1 == n)
            return {Status::incomplete, 0, 0};
        if (p[i + 1] != '\n')
            return {Status::malformed, 0, 0};
        return {Status::ok, i, i + 2};
    }
}

/* One line: `token` is its text without the line end. */
Status token_to_eol(std::string_view& in, std::string_view& token)
{
    Line line = scan_line(in);
    if (line.status == Status::ok) {
        token = in.substr(0, line.text);
        in.remove_prefix(line.whole);
    }
    return line.status;
}

/* An optional CR followed by LF. */
Status line_end(std::string_view& in)
{
    size_t i = 0;
    if (i < in.size() && in[i] == '\r')
        ++i;
    if (i == in.size())
        return Status::incomplete;
    if (in[i] != '\n')
        return Status::malformed;
    in.remove_prefix(i + 1);
    return Status::ok;
}

bool begins_with_line_end(std::string_view in)
{
    return line_end(in) == Status::ok;
}

void skip_blanks(std::string_view& in)
{
    while (!in.empty() && is_blank(in.front()))
        in.remove_prefix(1);
}

/* Header lines up to and including the empty line that ends them; `count`
 * grows with every header stored. */
Status header_lines(std::string_view& in_out, http_header* headers, size_t& count, size_t capacity)
{
    /* Locals, which the stores into `headers` cannot alias. */
    std::string_view in = in_out;
    size_t n = count;
    auto done = [&](Status s) {
        in_out = in;
        count = n;
        return s;
    };
    for (;;) {
        if (in.empty())
            return done(Status::incomplete);
        if (is_line_end(in.front())) /* the empty line that ends the head */
            return done(line_end(in));
        if (n >= capacity)
            return done(Status::malformed);
        http_header& h = headers[n];
        if (n != 0 && is_blank(in.front())) {
            h.name = nullptr;
            h.name_len = 0;
        } else {
            size_t colon = 0;
            for (;; ++colon) {
                if (colon == in.size())
                    return done(Status::incomplete);
                if (in[colon] == ':')
                    break;
                if (!token_table[static_cast<unsigned char>(in[colon])])
                    return done(Status::malformed);
            }
            if (colon == 0)
                return done(Status::malformed);
            h.name = in.data();
            h.name_len = colon;
            in.remove_prefix(colon + 1);
            skip_blanks(in);
        }
        Line line = scan_line(in);
        if (line.status != Status::ok)
            return done(line.status);
        std::string_view value = in.substr(0, line.text);
        in.remove_prefix(line.whole);
        while (!value.empty() && is_blank(value.back()))
            value.remove_suffix(1);
        h.value = value.data();
        h.value_len = value.size();
        ++n;
    }
}

/* True when an empty line (LF LF or LF CR LF) lies in buf[prev_len-3 ..). */
bool has_head_end(std::string_view buf, size_t prev_len)
{
    for (size_t i = prev_len > 3 ? prev_len - 3 : 0;;) {
        size_t lf = buf.find('\n', i);
        if (lf == std::string_view::npos)
            return false;
        std::string_view after = buf.substr(lf + 1, 2);
        if ((!after.empty() && after[0] == '\n') || after == "\r\n")
            return true;
        i = lf + 1;
    }
}

/* A word of the request line that is not empty, and the spaces after it.
 * Bytes below 0x20 and 0x7F are errors, 0x80-0xFF are accepted. */
Status request_field(std::string_view& in, std::string_view& word)
{
    size_t i = 0;
    for (;; ++i) {
        if (i == in.size())
            return Status::incomplete;
        auto c = static_cast<unsigned char>(in[i]);
        if (c == ' ')
            break;
        if (c < 0x20 || c == 0x7F)
            return Status::malformed;
    }
    if (i == 0)
        return Status::malformed;
    word = in.substr(0, i);
    in.remove_prefix(i);
    while (!in.empty() && in.front() == ' ')
        in.remove_prefix(1);
    return Status::ok;
}

/* "HTTP/1." and the minor version digit at the front of at least 8 bytes. */
constexpr std::string_view version_prefix = "HTTP/1.";

bool version_at_front(std::string_view in, int* minor_version)
{
    if (in.substr(0, version_prefix.size()) != version_prefix || !is_digit(in[version_prefix.size()]))
        return false;
    *minor_version = in[version_prefix.size()] - '0';
    return true;
}

/* Runs `parse` over a whole head.  A non-zero prev_len says the first
 * prev_len bytes were already looked at: without an end of the head in what
 * follows the head is incomplete, parsed or not.  A head block with no
 * header has no LF before its empty line, which `empty_block` allows for.
 * The result is the head's length, -1 or -2. */
template <typename Parse>
int parse_head(const char* buf, size_t len, size_t prev_len, bool empty_block, Parse&& parse)
{
    std::string_view in(buf, len);
    if (prev_len != 0 && !(empty_block && begins_with_line_end(in)) && !has_head_end(in, prev_len))
        return to_int(Status::incomplete);
    if (Status s = parse(in); s != Status::ok)
        return to_int(s);
    size_t head = len - in.size();
    if (head > INT_MAX)
        return to_int(Status::malformed); /* the length would not fit the result */
    return static_cast<int>(head);
}

} // namespace
} // namespace http

using http::Status;

const char* http_token_to_eol(const char* pos, const char* end, const char** token,
                              size_t* token_len, int* ret)
{
    std::string_view in(pos, static_cast<size_t>(end - pos));
    std::string_view line;
    if (Status s = http::token_to_eol(in, line); s != Status::ok) {
        *ret = http::to_int(s);
        return nullptr;
    }
    *token = line.data();
    *token_len = line.size();
    return in.data();
}

const char* http_parse_header_lines(const char* pos, const char* end, http_header* headers,
                                    size_t* count, size_t capacity, int* ret)
{
    std::string_view in(pos, static_cast<size_t>(end - pos));
    if (Status s = http::header_lines(in, headers, *count, capacity); s != Status::ok) {
        *ret = http::to_int(s);
        return nullptr;
    }
    return in.data();
}

int http_header_is(const http_header* header, const char* name)
{
    const size_t n = strlen(name);
    return header->name && header->name_len == n && strncasecmp(header->name, name, n) == 0;
}

int http_parse_request(const char* buf, size_t len, const char** method, size_t* method_len,
                       const char** path, size_t* path_len, int* minor_version,
                       http_header* headers, size_t* header_count, size_t prev_len)
{
    size_t capacity = *header_count;
    *method = nullptr;
    *method_len = 0;
    *path = nullptr;
    *path_len = 0;
    *minor_version = -1;
    *header_count = 0;

    return http::parse_head(buf, len, prev_len, false, [&](std::string_view& in) {
        if (in.empty())
            return Status::incomplete;
        if (http::is_line_end(in.front())) { /* one empty line before the request line */
            if (Status s = http::line_end(in); s != Status::ok)
                return s;
        }
        std::string_view word;
        if (Status s = http::request_field(in, word); s != Status::ok)
            return s;
        *method = word.data();
        *method_len = word.size();
        if (Status s = http::request_field(in, word); s != Status::ok)
            return s;
        *path = word.data();
        *path_len = word.size();

        if (in.size() < 9)
            return Status::incomplete;
        if (!http::version_at_front(in, minor_version))
            return Status::malformed;
        in.remove_prefix(8);
        if (Status s = http::line_end(in); s != Status::ok)
            return s;
        return http::header_lines(in, headers, *header_count, capacity);
    });
}

int http_parse_response(const char* buf, size_t len, int* minor_version, int* status,
                        const char** reason, size_t* reason_len, http_header* headers,
                        size_t* header_count, size_t prev_len)
{
    size_t capacity = *header_count;
    *minor_version = -1;
    *status = 0;
    *reason = nullptr;
    *reason_len = 0;
    *header_count = 0;

    return http::parse_head(buf, len, prev_len, false, [&](std::string_view& in) {
        /* HTTP-version SP status-code SP reason-phrase CRLF */
        if (in.size() < 12)
            return Status::incomplete;
        int minor = -1;
        if (!http::version_at_front(in, &minor) || in[8] != ' ')
            return Status::malformed;
        *minor_version = minor;
        int code = 0;
        for (char c : in.substr(9, 3)) {
            if (!http::is_digit(c))
                return Status::malformed;
            code = code * 10 + (c - '0');
        }
        *status = code;
        in.remove_prefix(12);
        if (in.empty())
            return Status::incomplete;
        if (in.front() == ' ') {
            in.remove_prefix(1);
            std::string_view text;
            if (Status s = http::token_to_eol(in, text); s != Status::ok)
                return s;
            *reason = text.data();
            *reason_len = text.size();
        } else if (http::is_line_end(in.front())) { /* an empty reason without its space */
            *reason = in.data();
            if (Status s = http::line_end(in); s != Status::ok)
                return s;
        } else {
            return Status::malformed;
        }
        return http::header_lines(in, headers, *header_count, capacity);
    });
}

int http_parse_headers(const char* buf, size_t len, http_header* headers, size_t* header_count,
                       size_t prev_len)
{
    size_t capacity = *header_count;
    *header_count = 0;
    return http::parse_head(buf, len, prev_len, true, [&](std::string_view& in) {
        return http::header_lines(in, headers, *header_count, capacity);
    });
}
