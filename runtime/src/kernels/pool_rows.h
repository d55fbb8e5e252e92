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

} // namespace kestrune

#endif
