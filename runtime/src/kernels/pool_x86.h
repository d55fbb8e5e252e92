/* The average pools' bodies at the x86-64 vector widths (AVX2: eight float
 * lanes, 32 bytes a tap; AVX-512: sixteen, 64 bytes), each table built in a
 * file of its own for its extension (pool_avx2.cpp, pool_avx512.cpp).  The
 * float body adds each channel's taps in the portable body's order and
 * multiplies by the same reciprocal, so it gives the portable body's bits;
 * the 8-bit window sums are exact. */
#ifndef KESTRUNE_KERNELS_POOL_X86_H
#define KESTRUNE_KERNELS_POOL_X86_H

#include <stdint.h>

#include "kernels/pool_stage.h"
#include "kestrune/nn.h"

namespace kestrune {

/* The average's output stage for 8-bit outputs in vector lanes
 * (pool_stage.h), the same bytes as pool.cpp's rule where `usable`; the
 * lanes here also need zero points within 2^16 when they rescale (then no
 * 32-bit step of the lanes saturates or wraps where the rule's 64-bit one
 * would not). */
struct avg_stage : avg_stage_params {
    avg_stage(uint32_t out_type, bool rescale_, int32_t z_in_, int32_t z_out_, int32_t mult_,
              int32_t shift)
        : avg_stage_params(out_type, rescale_, z_in_, z_out_, mult_, shift)
    {
        const auto small = [](int32_t z) { return z >= -(1 << 16) && z <= (1 << 16); };
        usable = usable && (!rescale || (small(z_in) && small(z_out)));
    }
};

struct pool_wide_table {
    /* kernel_avgpool_f32's row (its arguments without the right padding) */
    void (*avg_f32)(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
                    const float* in, int32_t pad_left, int32_t rows, int32_t kw);
    /* The window sums of `block` channels from in (channel c of column x of
     * window row r at in[r * row + x * cs + c]) over the columns [b, e) of
     * `rows` rows into sums, INT8 and UINT8; exact for windows below 2^23
     * taps. */
    void (*sums_i8)(const int8_t* in, int64_t row, int32_t cs, int32_t rows, int32_t b,
                    int32_t e, int32_t* sums);
    void (*sums_u8)(const uint8_t* in, int64_t row, int32_t cs, int32_t rows, int32_t b,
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
