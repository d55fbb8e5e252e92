/* What the pooling row bodies share: the valid taps of an output column and
 * the runs of taps a window reads. */
#ifndef KESTRUNE_KERNELS_POOL_ROWS_H
#define KESTRUNE_KERNELS_POOL_ROWS_H

#include <stdint.h>

namespace kestrune {

/* The valid tap range [begin, end) of output column ox. */
inline void tap_range(int32_t ox, int32_t stride, int32_t pad_left, int32_t kw, int32_t iw,
                      int32_t* begin, int32_t* end)
{
    /* 64-bit: strides and pads come from model files */
    int64_t ix0 = static_cast<int64_t>(ox) * stride - pad_left;
    int64_t b = ix0 < 0 ? 0 : ix0 > iw ? iw : ix0;
    int64_t e = ix0 + kw > iw ? iw : ix0 + kw;
    *begin = static_cast<int32_t>(b);
    *end = static_cast<int32_t>(e > b ? e : b);
}

/* The taps of a window of `rows` rows (row elements apart) and columns
 * [b, e) as runs of taps ch elements apart: one run per window row, or a
 * single run of rows * (e - b) taps when the window spans whole rows (which
 * then follow each other in memory).  Either way each channel meets its taps
 * in the same order. */
struct TapRuns {
    int64_t runs, taps;
    TapRuns(int64_t row, int32_t ch, int32_t rows, int32_t b, int32_t e) : runs(rows), taps(e - b)
    {
        if (taps * ch == row) {
            taps *= rows;
            runs = 1;
        }
    }
};

/* The taps of a window (TapRuns) in blocks of at most 255, the most 8-bit
 * values a 16-bit lane sums without overflow: add(p) for the tap at p,
 * flush() after each full block and once at the end. */
template <typename T, typename Add, typename Flush>
inline __attribute__((always_inline)) void walk_taps_255(const T* in, int64_t row, int32_t ch,
                                                         int32_t rows, int32_t b, int32_t e,
                                                         Add&& add, Flush&& flush)
{
    const TapRuns w(row, ch, rows, b, e);
    int64_t held = 0; /* taps in the 16-bit lanes */
    for (int64_t r = 0; r < w.runs; ++r) {
        const T* p = in + r * row + static_cast<int64_t>(b) * ch;
        for (int64_t left = w.taps; left > 0;) {
            const int64_t step = left < 255 - held ? left : 255 - held;
            for (int64_t t = 0; t < step; ++t, p += ch)
                add(p);
            left -= step;
            held += step;
            if (held == 255) {
                flush();
                held = 0;
            }
        }
    }
    flush();
}

} // namespace kestrune

#endif
