/* The in-place decoder of chunked message bodies. */
#include "http.h"

#include <algorithm>
#include <cstring>

#include "core/hex_digit.h"

namespace http {
namespace {

/* The decoder's state, kept in http_chunked_decoder::state. */
enum class Chunk : char {
    size = 0,
    ext,
    data,
    data_end,
    data_lf,
    trailer_head,
    trailer_rest,
};

/* What one state's step ended with. */
enum class Step { next, more, malformed, complete };

/* The buffer being decoded in place: bytes before `src` are read, decoded
 * bytes go to `dst` (never after src). */
struct InPlace {
    char* buf;
    size_t size;
    size_t src = 0;
    size_t dst = 0;

    bool at_end() const { return src == size; }
    unsigned char peek() const { return static_cast<unsigned char>(buf[src]); }
};

/* Runs the decoder's current state on `in`; a step that completes the body
 * leaves the state as it is. */
Step chunk_step(http_chunked_decoder& d, InPlace& in)
{
    auto go = [&d](Chunk next) {
        d.state = static_cast<char>(next);
        return Step::next;
    };
    switch (static_cast<Chunk>(d.state)) {
    case Chunk::size:
        for (;; ++in.src) {
            if (in.at_end())
                return Step::more;
            int v = kestrune::hex_value(in.peek());
            if (v < 0)
                break;
            if (static_cast<size_t>(d.hex_count) >= sizeof(size_t) * 2)
                return Step::malformed;
            d.bytes_left_in_chunk = d.bytes_left_in_chunk * 16 + static_cast<size_t>(v);
            ++d.hex_count;
        }
        if (d.hex_count == 0)
            return Step::malformed;
        d.hex_count = 0;
        return go(Chunk::ext);
    case Chunk::ext:
        /* chunk extensions are skipped up to the line end */
        for (;; ++in.src) {
            if (in.at_end())
                return Step::more;
            unsigned char c = in.peek();
            if (c == '\n')
                break;
            if (c < 0x20 && c != '\t' && c != '\r')
                return Step::malformed;
        }
        ++in.src;
        if (d.bytes_left_in_chunk != 0)
            return go(Chunk::data);
        return d.consume_trailer ? go(Chunk::trailer_head) : Step::complete;
    case Chunk::data: {
        if (in.at_end())
            return Step::more;
        size_t take = std::min(in.size - in.src, d.bytes_left_in_chunk);
        if (in.dst != in.src)
            memmove(in.buf + in.dst, in.buf + in.src, take);
        in.src += take;
        in.dst += take;
        d.bytes_left_in_chunk -= take;
        return d.bytes_left_in_chunk != 0 ? Step::more : go(Chunk::data_end);
    }
    case Chunk::data_end:
        if (in.at_end())
            return Step::more;
        if (in.peek() == '\r')
            ++in.src;
        return go(Chunk::data_lf);
    case Chunk::data_lf:
        if (in.at_end())
            return Step::more;
        if (in.peek() != '\n')
            return Step::malformed;
        ++in.src;
        return go(Chunk::size);
    case Chunk::trailer_head:
        if (in.at_end())
            return Step::more;
        if (in.peek() == '\r')
            ++in.src;
        if (in.at_end())
            return Step::more; /* wait for the LF (a lone CR stays consumed) */
        if (in.peek() == '\n') {
            ++in.src;
            return Step::complete;
        }
        return go(Chunk::trailer_rest);
    case Chunk::trailer_rest:
        for (;; ++in.src) {
            if (in.at_end())
                return Step::more;
            if (in.peek() == '\n')
                break;
        }
        ++in.src;
        return go(Chunk::trailer_head);
    }
    return Step::malformed;
}

} // namespace
} // namespace http

ssize_t http_decode_chunked(http_chunked_decoder* d, char* buf, size_t* bufsz)
{
    http::InPlace in{buf, *bufsz};
    http::Step step;
    do
        step = http::chunk_step(*d, in);
    while (step == http::Step::next);

    ssize_t ret = -2;
    if (step == http::Step::malformed) {
        ret = -1;
    } else if (step == http::Step::complete) {
        /* what follows the body moves up behind the decoded bytes */
        ret = static_cast<ssize_t>(in.size - in.src);
        if (in.dst != in.src)
            memmove(buf + in.dst, buf + in.src, in.size - in.src);
    }
    *bufsz = in.dst;
    return ret;
}

int http_chunked_in_data(const http_chunked_decoder* d)
{
    return static_cast<http::Chunk>(d->state) == http::Chunk::data;
}
