/*
 * Tests the http.h parsing routines with gtest: request heads, single header lines, response
 * status lines, bare header blocks, chunked bodies and header-name matching. Each input goes into
 * an ExactBuffer, a heap block of exactly the input's size, and parse_request wraps
 * http_parse_request so its pointer and length outputs become strings that can be compared. Table
 * cases give the expected result as the head length on success, -1 for malformed input or -2 for
 * incomplete input. The split-point tests check that the previous-length argument gives the same
 * answer as parsing from scratch, and the chunked tests decode in place, once whole and once a
 * byte at a time.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http.h"

namespace {

// Every parse reads from a heap block of exactly the input's size, so an
// over-read is caught by AddressSanitizer.
struct ExactBuffer {
    // At least one byte is allocated so an empty input still has a real pointer, while size stays
    // 0 so the parser is given nothing to read.
    explicit ExactBuffer(const std::string& s) : size(s.size()), data(new char[s.size() ? s.size() : 1])
    {
        if (size)
            std::memcpy(data.get(), s.data(), size);
    }
    size_t size;
    std::unique_ptr<char[]> data;
};

struct Parsed {
    // The string and header fields are filled only when result is positive; after a failure they
    // stay empty and minor stays -1.
    int result = 0;
    std::string method, path;
    int minor = -1;
    std::vector<std::pair<std::string, std::string>> headers; // name "<cont>" for continuations
};

// n goes in as the number of header slots the parser may fill and comes back as the number it
// filled; capacity must not exceed 64, the size of hs.
Parsed parse_request(const std::string& text, size_t prev_len = 0, size_t capacity = HTTP_MAX_HEADERS)
{
    ExactBuffer b(text);
    const char *m = nullptr, *p = nullptr;
    size_t ml = 0, pl = 0;
    http_header hs[64];
    size_t n = capacity;
    Parsed r;
    // prev_len tells the parser how many bytes of text an earlier call already saw; 0 means parse
    // from the start.
    r.result = http_parse_request(b.data.get(), b.size, &m, &ml, &p, &pl, &r.minor, hs, &n, prev_len);
    if (r.result > 0) {
        r.method.assign(m, ml);
        r.path.assign(p, pl);
        // A null name marks a continuation line, stored under the name "<cont>" so tables can list
        // it in order.
        for (size_t i = 0; i < n; ++i)
            r.headers.emplace_back(hs[i].name ? std::string(hs[i].name, hs[i].name_len) : "<cont>",
                                   std::string(hs[i].value, hs[i].value_len));
    }
    return r;
}

// CaseTable replaces this value with the text's own size; 1 << 30 cannot equal -1, -2 or the
// length of any test text.
const int kWhole = 1 << 30; // the whole text is the head

struct RequestCase {
    const char* label;
    std::string text;
    int result; // head length, -1 or -2
    const char* method;
    const char* path;
    int minor;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Builds a request with n headers named H0 upward; n = 2 gives "GET / HTTP/1.1\r\nH0: v\r\nH1:
// v\r\n\r\n".
std::string headers_n(int n)
{
    std::string s = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < n; ++i)
        s += "H" + std::to_string(i) + ": v\r\n";
    return s + "\r\n";
}

std::vector<RequestCase> request_cases()
{
    // The head ends at the empty line, so the expected result is with_body.size() and the "abc"
    // body that follows is not counted.
    std::string with_body = "POST /v1 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n";
    std::string h32 = headers_n(32);
    // The rows show that blanks are trimmed from both ends of a value but kept inside it, that a
    // continuation keeps its leading blanks, and that 32 headers parse while 33 fail.
    return {
        {"bare", "GET / HTTP/1.1\r\n\r\n", kWhole, "GET", "/", 1, {}},
        {"lf endings", "GET / HTTP/1.0\n\n", kWhole, "GET", "/", 0, {}},
        {"many spaces", "GET  /x   HTTP/1.0\r\n\r\n", kWhole, "GET", "/x", 0, {}},
        {"leading empty line", "\r\nGET / HTTP/1.1\r\n\r\n", kWhole, "GET", "/", 1, {}},
        {"leading lf", "\nGET / HTTP/1.1\r\n\r\n", kWhole, "GET", "/", 1, {}},
        {"head before body", with_body + "abc", (int)with_body.size(), "POST", "/v1", 1,
         {{"Host", "a"}, {"Content-Length", "3"}}},
        {"value blanks trimmed", "GET / HTTP/1.1\r\nA:  \t x y \t \r\n\r\n", kWhole, "GET", "/", 1, {{"A", "x y"}}},
        {"empty value", "GET / HTTP/1.1\r\nA:\r\n\r\n", kWhole, "GET", "/", 1, {{"A", ""}}},
        {"continuation", "GET / HTTP/1.1\r\nA: 1\r\n \t more  \r\nB: 2\r\n\r\n", kWhole, "GET", "/", 1,
         {{"A", "1"}, {"<cont>", " \t more"}, {"B", "2"}}},
        {"token marks", "GET / HTTP/1.1\r\n!#$%&'*+-.^_`|~09aZ: v\r\n\r\n", kWhole, "GET", "/", 1,
         {{"!#$%&'*+-.^_`|~09aZ", "v"}}},
        {"high bytes", "GET /\xc3\xa9 HTTP/1.1\r\nA: \xff\x80\r\n\r\n", kWhole, "GET", "/\xc3\xa9", 1,
         {{"A", "\xff\x80"}}},
        {"32 headers", h32, (int)h32.size(), "GET", "/", 1, {}},
        {"33 headers", headers_n(33), -1, nullptr, nullptr, -1, {}},
        {"http/2.0", "GET / HTTP/2.0\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"version letter", "GET / HTTP/1.x\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"cr without lf", "GET / HTTP/1.1\rX\r\n", -1, nullptr, nullptr, -1, {}},
        {"junk after version", "GET / HTTP/1.1 \r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"empty method", " / HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"control in method", "G\x01T / HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"del in path", "GET /\x7f HTTP/1.1\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"no path", "GET\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"space in name", "GET / HTTP/1.1\r\nA B: v\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"empty name", "GET / HTTP/1.1\r\n: v\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"first header continues", "GET / HTTP/1.1\r\n A: v\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"del in value", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"control in value", "GET / HTTP/1.1\r\nA: a\x01\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"cr in value", "GET / HTTP/1.1\r\nA: a\rb\r\n\r\n", -1, nullptr, nullptr, -1, {}},
        {"bad empty line", "GET / HTTP/1.1\r\n\rX", -1, nullptr, nullptr, -1, {}},
        {"empty", "", -2, nullptr, nullptr, -1, {}},
        {"no end yet", "GET / HTTP/1.1\r\nHost: a\r\n", -2, nullptr, nullptr, -1, {}},
        {"short version", "GET / HTTP/1.", -2, nullptr, nullptr, -1, {}},
    };
}

TEST(HttpParseRequest, CaseTable)
{
    for (const RequestCase& c : request_cases()) {
        SCOPED_TRACE(c.label);
        Parsed r = parse_request(c.text);
        ASSERT_EQ(r.result, c.result == kWhole ? (int)c.text.size() : c.result);
        // Only successful parses have fields worth checking; -1 and -2 rows end after the result
        // is compared.
        if (c.result <= 0)
            continue;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.minor, c.minor);
        // An empty header list means the headers are not compared, so the "32 headers" row checks
        // only the length and the request line.
        if (!c.headers.empty()) {
            EXPECT_EQ(r.headers, c.headers);
        }
    }
}

// Checks that a failed parse still resets minor to -1 and the header count to 0, even though both
// held other values on entry.
TEST(HttpParseRequest, OutputsClearedOnFailure)
{
    const char text[] = "GET / HTTP/2.0\r\n\r\n";
    const char* m = "x";
    const char* p = "x";
    size_t ml = 9, pl = 9, n = 32;
    int minor = 5;
    http_header hs[32];
    EXPECT_EQ(http_parse_request(text, sizeof text - 1, &m, &ml, &p, &pl, &minor, hs, &n, 0), -1);
    EXPECT_EQ(minor, -1);
    EXPECT_EQ(n, 0u);
}

// Every split point of sample requests: each prefix is incomplete, the whole
// text parses the same, and the previous-length mode agrees at every step.
TEST(HttpParseRequest, EverySplitPoint)
{
    // One sample has a folded header line and body bytes after the head; the other uses bare LF
    // endings and starts with an empty line.
    const std::vector<std::string> samples = {
        "POST /v1/model?run=1 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: t\r\n"
        "Content-Length: 4\r\n  folded\r\nAccept: */*\r\n\r\nbody",
        "\nGET /x HTTP/1.0\nA: b\n\n",
    };
    for (const std::string& s : samples) {
        Parsed whole = parse_request(s);
        ASSERT_GT(whole.result, 0);
        // Each k is a proper prefix of the head, so it must report -2, never a partial success.
        for (size_t k = 0; k < (size_t)whole.result; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(parse_request(s.substr(0, k)).result, -2);
            // previous length k, then the whole text
            Parsed incremental = parse_request(s.substr(0, whole.result), k);
            EXPECT_EQ(incremental.result, whole.result);
            EXPECT_EQ(incremental.headers, whole.headers);
            // text grown from j to k bytes: still incomplete
            for (size_t j = 1; j < k; j += 7)
                EXPECT_EQ(parse_request(s.substr(0, k), j).result, -2);
        }
    }
}

TEST(HttpParseRequest, HeaderCapacityFromCaller)
{
    // Three headers exactly fill a capacity of 3; a fourth makes the parse fail with -1, not -2.
    EXPECT_EQ(parse_request(headers_n(3), 0, 3).result, (int)headers_n(3).size());
    EXPECT_EQ(parse_request(headers_n(4), 0, 3).result, -1);
}

TEST(HttpTokenToEol, LongLinesAndEndings)
{
    struct Case {
        std::string text;
        int ret;        // 0 for found
        size_t length;  // of the token
        // Unlike length, consumed counts the line ending too: 17 characters plus CRLF gives 19.
        size_t consumed;
    };
    const std::string v17(17, 'a');
    // A lone CR at the end of the input is incomplete (-2), but a CR followed by anything other
    // than LF is malformed. DEL and 0x1f are rejected, while tab and 0x80 pass, so "\t\x80 x\n"
    // gives a token of 4 and consumes 5.
    const std::vector<Case> cases = {
        {v17 + "\r\n", 0, 17, 19},
        {v17 + "\n", 0, 17, 18},
        {v17, -2, 0, 0},
        {v17 + "\r", -2, 0, 0},
        {v17 + "\rx", -1, 0, 0},
        {std::string(9, 'b') + "\x7f" + "\r\n", -1, 0, 0},
        {std::string(3, 'c') + "\x1f" + std::string(8, 'c') + "\n", -1, 0, 0},
        {"\t\x80 x\n", 0, 4, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExactBuffer b(c.text);
        const char* tok = nullptr;
        size_t len = 0;
        int ret = 0;
        // On success the return value points just past the line ending; on failure it is nullptr
        // and ret holds -1 or -2.
        const char* next = http_token_to_eol(b.data.get(), b.data.get() + b.size, &tok, &len, &ret);
        if (c.ret == 0) {
            ASSERT_NE(next, nullptr);
            EXPECT_EQ(tok, b.data.get());
            EXPECT_EQ(len, c.length);
            EXPECT_EQ((size_t)(next - b.data.get()), c.consumed);
        } else {
            EXPECT_EQ(next, nullptr);
            EXPECT_EQ(ret, c.ret);
        }
    }
}

TEST(HttpParseResponse, StatusLines)
{
    struct Case {
        std::string text;
        int result, minor, status;
        const char* reason;
        size_t headers;
    };
    // 25 is the whole head: a 17-byte status line, 6 bytes for "A: b\r\n" and 2 for the empty
    // line. The reason phrase may be empty, with or without the space before it, but "200OK" is
    // malformed.
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 25, 1, 200, "OK", 1},
        {"HTTP/1.0 502 \r\n\r\n", 17, 0, 502, "", 0},
        {"HTTP/1.1 204\r\n\r\n", 16, 1, 204, "", 0},
        {"HTTP/1.1 404 Not Found\n\n", 24, 1, 404, "Not Found", 0},
        {"HTTP/1.1 20x OK\r\n\r\n", -1, 0, 0, nullptr, 0},
        {"HTTP/2.0 200 OK\r\n\r\n", -1, 0, 0, nullptr, 0},
        {"HTTP/1.1 200OK\r\n\r\n", -1, 0, 0, nullptr, 0},
        {"HTTP/1.1 20", -2, 0, 0, nullptr, 0},
        {"HTTP/1.1 200 OK\r\n", -2, 0, 0, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ExactBuffer b(c.text);
        // These stay uninitialized and are read only after a positive result.
        int minor, status;
        const char* reason;
        size_t reason_len, n = 8;
        http_header hs[8];
        int r = http_parse_response(b.data.get(), b.size, &minor, &status, &reason, &reason_len, hs, &n, 0);
        ASSERT_EQ(r, c.result);
        if (r > 0) {
            EXPECT_EQ(minor, c.minor);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(std::string(reason, reason_len), c.reason);
            EXPECT_EQ(n, c.headers);
        }
    }
}

TEST(HttpParseHeaders, BlockAloneAndSplits)
{
    const std::string block = "A: 1\r\nB: two\r\n\r\nrest";
    // 16 is 6 bytes for "A: 1\r\n", plus 8 for "B: two\r\n", plus 2 for the empty line; "rest" is
    // not part of the block.
    const int head = 16;
    for (size_t k = 0; k < (size_t)head; ++k) {
        ExactBuffer b(block.substr(0, k));
        http_header hs[4];
        size_t n = 4;
        EXPECT_EQ(http_parse_headers(b.data.get(), b.size, hs, &n, 0), -2) << k;
    }
    ExactBuffer b(block);
    http_header hs[4];
    size_t n = 4;
    // With prev_len 3 the call resumes after bytes it has seen before, yet still returns the
    // length of the whole block.
    ASSERT_EQ(http_parse_headers(b.data.get(), b.size, hs, &n, 3), head);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::string(hs[1].value, hs[1].value_len), "two");
    // A lone empty line is a complete block of length 2 that holds no headers.
    ExactBuffer empty(std::string("\r\n"));
    n = 4;
    EXPECT_EQ(http_parse_headers(empty.data.get(), empty.size, hs, &n, 1), 2);
    EXPECT_EQ(n, 0u);
}

// Chunked decoding: the decoded bytes against the payload put in, fed whole
// and byte by byte.
TEST(HttpDecodeChunked, WholeAndByteByByte)
{
    struct Case {
        std::string encoded;
        int consume_trailer;
        std::string decoded;
        // left is the number of bytes after the body that remain in the buffer, such as "NEXT"
        // (4). With consume_trailer 0 the 10 trailer bytes "X-T: 1\r\n\r\n" are left in place.
        // Seventeen hex digits of chunk size are rejected.
        ssize_t left; // bytes after the body, -1 malformed
    };
    const std::vector<Case> cases = {
        {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\nNEXT", 1, "hello world", 4},
        {"a\nabcdefghij\n0\n\n", 1, "abcdefghij", 0},
        {"3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 1, "abc", 0},
        {"3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 0, "abc", 10},
        {"F\r\n0123456789abcde\r\n0\r\n\r\n", 1, "0123456789abcde", 0},
        {"g\r\n", 1, "", -1},
        {"3\r\nabcX\r\n", 1, "abc", -1},
        {"11111111111111111\r\n", 1, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        // whole
        std::vector<char> buf(c.encoded.begin(), c.encoded.end());
        http_chunked_decoder d{};
        d.consume_trailer = (char)c.consume_trailer;
        size_t size = buf.size();
        // Decodes in place: the payload moves to the front of buf, size becomes its length, and
        // the r leftover bytes follow it directly.
        ssize_t r = http_decode_chunked(&d, buf.data(), &size);
        ASSERT_EQ(r, c.left);
        if (r >= 0) {
            EXPECT_EQ(std::string(buf.data(), size), c.decoded);
            EXPECT_EQ(std::string(buf.data() + size, (size_t)r), c.encoded.substr(c.encoded.size() - r));
        }
        // byte by byte
        http_chunked_decoder d2{};
        d2.consume_trailer = (char)c.consume_trailer;
        std::string out;
        ssize_t last = -2;
        size_t i = 0;
        // Stops at the first result that is not -2, so i ends one past the byte that finished the
        // body and encoded.size() - i equals left.
        for (; i < c.encoded.size() && last == -2; ++i) {
            char one = c.encoded[i];
            size_t sz = 1;
            last = http_decode_chunked(&d2, &one, &sz);
            out.append(&one, sz);
        }
        if (c.left >= 0) {
            EXPECT_EQ(last, 0); // the byte that ends the body leaves nothing over
            EXPECT_EQ(out, c.decoded);
            EXPECT_EQ(c.encoded.size() - i, (size_t)c.left);
        } else {
            EXPECT_EQ(last, -1);
        }
    }
}

TEST(HttpDecodeChunked, InDataState)
{
    struct Step {
        const char* feed;
        int in_data;
    };
    // in_data is set only inside the chunk payload: from the LF that ends the size line until
    // "llo" completes the 5 bytes. Every step returns -2 because the body has not ended.
    const Step steps[] = {{"5", 0}, {"\r", 0}, {"\n", 1}, {"he", 1}, {"llo", 0}, {"\r\n", 0}};
    http_chunked_decoder d{};
    for (const Step& s : steps) {
        std::string f = s.feed;
        size_t sz = f.size();
        EXPECT_EQ(http_decode_chunked(&d, &f[0], &sz), -2) << s.feed;
        EXPECT_EQ(http_chunked_in_data(&d) != 0, s.in_data != 0) << s.feed;
    }
}

// Header names are matched whole and without case; a continuation line has
// no name.
TEST(HttpHeaderIs, WholeNamesWithoutCase)
{
    const struct {
        const char* name;  // NULL: a continuation line
        const char* asked;
        bool is;
    } cases[] = {
        {"Content-Length", "Content-Length", true}, {"content-length", "Content-Length", true},
        {"CONTENT-LENGTH", "content-length", true}, {"cOnTeNt-LeNgTh", "Content-Length", true},
        {"Content", "Content-Length", false},       {"Content-Lengths", "Content-Length", false},
        {"Content_Length", "Content-Length", false}, {"Expect", "", false},
        {nullptr, "Expect", false},                  {nullptr, "", false},
    };
    for (const auto& c : cases) {
        // A continuation header has a null name of length 0; it never matches, even when the name
        // asked for is empty.
        const http_header h = {c.name, c.name ? strlen(c.name) : 0, "v", 1};
        EXPECT_EQ(http_header_is(&h, c.asked) != 0, c.is) << (c.name ? c.name : "<continuation>") << " / " << c.asked;
    }
}

} // namespace
