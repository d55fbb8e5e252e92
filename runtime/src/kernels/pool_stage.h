/* The parameters of the average pools' output stage in vector lanes, for
 * 8-bit outputs: pool.cpp's rule for each channel (the window sum divided by
 * the n taps, halves away from zero; with `rescale`, (average - z_in)
 * shifted left by `left` in 32 bits, the rounding doubling high multiply by
 * `mult`, a right shift by `right` rounding halves away from zero, plus
 * z_out; saturated to INT8 or UINT8).  The NEON stage (pool.cpp) and the
 * x86-64 one (pool_x86.h) build on it. */
#ifndef KESTRUNE_KERNELS_POOL_STAGE_H
#define KESTRUNE_KERNELS_POOL_STAGE_H

#include <stdint.h>

#include "kestrune/nn.h"

namespace kestrune {

/* `usable` where the lanes give the rule's bytes: 8-bit outputs, multipliers
 * but INT32_MIN and right shifts up to 31. */
struct avg_stage_params {
    bool usable = false;
    bool rescale = false;
    bool to_u8 = false;
    int32_t z_in = 0, z_out = 0, mult = 0, left = 0, right = 0;

    avg_stage_params(uint32_t out_type, bool rescale_, int32_t z_in_, int32_t z_out_,
                     int32_t mult_, int32_t shift)
        : rescale(rescale_), to_u8(out_type == NN_TYPE_U8), z_in(z_in_), z_out(z_out_),
          mult(mult_)
    {
        left = shift > 0 ? (shift > 32 ? 32 : shift) : 0;
        right = shift < 0 ? -shift : 0;
        usable = (out_type == NN_TYPE_I8 || out_type == NN_TYPE_U8) &&
                 (!rescale || (mult != INT32_MIN && shift >= -31));
    }

    /* Whether a window of n taps goes through the lanes: the division goes
     * through float, exact for n <= 65535 (pool.cpp). */
    bool lanes_for(int32_t n) const { return usable && n > 0 && n <= 65535; }
};

} // namespace kestrune

#endif
