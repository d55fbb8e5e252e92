/* The average pools' bodies at the x86-64 vector widths (AVX2: eight float
 * lanes, 32 bytes a tap; AVX-512: sixteen, 64 bytes), each table built in a
 * file of its own for its extension (pool_avx2.cpp, pool_avx512.cpp).  The
 * float body adds each channel's taps in the portable body's order and
 * multiplies by the same reciprocal, so it gives the portable body's bits;
 * the 8-bit window sums are exact. */
#ifndef KESTRUNE_KERNELS_POOL_X86_H
#define KESTRUNE_KERNELS_POOL_X86_H

#include <stdint.h>

#include "kestrune/nn.h"

namespace kestrune {

/* The average's output stage for 8-bit outputs in vector lanes: pool.cpp's
 * rule for each channel (the window sum divided by the n taps, halves away
 * from zero; with `rescale`, (average - z_in) shifted left by `left` in 32
 * bits, the rounding doubling high multiply by `mult`, a right shift by
 * `right` rounding halves away from zero, plus z_out; saturated to INT8 or
 * UINT8), the same bytes.  `usable` where the lanes give them: 8-bit
 * outputs, multipliers but INT32_MIN, right shifts up to 31 and zero points
 * within 2^16 (then no 32-bit step of the lanes saturates or wraps where the
 * rule's 64-bit one would not). */
struct avg_stage {
    bool usable = false;
    bool rescale = false;
    bool to_u8 = false;
    int32_t z_in = 0, z_out = 0, mult = 0, left = 0, right = 0;

    avg_stage(uint32_t out_type, bool rescale_, int32_t z_in_, int32_t z_out_, int32_t mult_,
              int32_t shift)
        : rescale(rescale_), to_u8(out_type == NN_TYPE_U8), z_in(z_in_), z_out(z_out_),
          mult(mult_)
    {
        left = shift > 0 ? (shift > 32 ? 32 : shift) : 0;
        right = shift < 0 ? -shift : 0;
        const auto small = [](int32_t z) { return z >= -(1 << 16) && z <= (1 << 16); };
        usable = (out_type == NN_TYPE_I8 || out_type == NN_TYPE_U8) &&
                 (!rescale || (mult != INT32_MIN && shift >= -31 && small(z_in) && small(z_out)));
    }

    /* Whether a window of n taps goes through the lanes: the division goes
     * through float, exact for n <= 65535 (pool.cpp). */
    bool lanes_for(int32_t n) const { return usable && n > 0 && n <= 65535; }
};

struct pool_wide_table {
    /* kernel_avgpool_f32's row (its arguments without the right padding) */
    void (*avg_f32)(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                    const float* in, int32_t pad_left, int32_t rows, int32_t kw);
    /* The window sums of `block` channels from in (channel c of column x of
     * window row r at in[r * row + x * ch + c]) over the columns [b, e) of
     * `rows` rows into sums, INT8 and UINT8; exact for windows below 2^23
     * taps. */
    void (*sums_i8)(const int8_t* in, int64_t row, int32_t ch, int32_t rows, int32_t b,
                    int32_t e, int32_t* sums);
    void (*sums_u8)(const uint8_t* in, int64_t row, int32_t ch, int32_t rows, int32_t b,
                    int32_t e, int32_t* sums);
    /* `block` 8-bit outputs from their window sums over n taps, for a
     * stage whose lanes_for(n) holds */
    void (*stage_8)(const avg_stage* stage, int32_t n, const int32_t* sums, void* out);
    int32_t block;
};

/* The widest table the CPU has (cpu_isa.h, chosen once per process), or NULL
 * (not x86-64, or no AVX2): the callers then take their portable bodies. */
const pool_wide_table* pool_wide(void);

const pool_wide_table* pool_table_avx2(void);
const pool_wide_table* pool_table_avx512(void);

} // namespace kestrune

#endif
