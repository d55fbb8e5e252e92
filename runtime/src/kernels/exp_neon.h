/* expf on four NEON lanes, giving the same bits as the C library's expf on
 * aarch64 Linux (glibc), so that the softmax, logistic and exp kernels give
 * the same FLOAT32 values, and the same INT8 bytes, as their portable bodies.
 *
 * The method is the C library's: in double precision, k/32 + r/32 = x / ln 2
 * with k rounded half away from zero, 2^(k/32) from a table of the 32
 * fractions and an exponent, and 2^(r/32) by a cubic evaluated with the same
 * fused multiply-adds in the same order; the result rounded to float once.
 * Arguments past the cubic's range take the library's values: 0 below
 * log 2^-150, the smallest subnormal below log 2^-149, infinity above
 * log 2^128, and a NaN stays NaN.  The tests compare it with expf. */
#ifndef KESTRUNE_KERNELS_EXP_NEON_H
#define KESTRUNE_KERNELS_EXP_NEON_H

#if defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#include <stdint.h>

#include "kernels/exp_table.h"

namespace kestrune {
namespace expf_detail {

/* exp of two doubles that came from floats inside the cubic's range. */
inline float64x2_t exp_f64x2(float64x2_t x)
{
    const float64x2_t z = vmulq_f64(x, vdupq_n_f64(kInvLn2N));
    const float64x2_t r = vsubq_f64(z, vrndaq_f64(z));
    const int64x2_t k = vcvtaq_s64_f64(z);
    const uint64_t* t = kTwoToTheI32nd;
    const uint64x2_t frac = vcombine_u64(vld1_u64(t + (vgetq_lane_s64(k, 0) & 31)),
                                         vld1_u64(t + (vgetq_lane_s64(k, 1) & 31)));
    /* 2^(k/32): the fraction's bits with floor(k/32) added to the exponent */
    const float64x2_t s =
        vreinterpretq_f64_u64(vaddq_u64(frac, vreinterpretq_u64_s64(vshlq_n_s64(vshrq_n_s64(k, 5), 52))));
    const float64x2_t p = vfmaq_f64(vdupq_n_f64(kC1), vdupq_n_f64(kC0), r);
    const float64x2_t q = vfmaq_f64(vdupq_n_f64(1.0), vdupq_n_f64(kC2), r);
    return vmulq_f64(vfmaq_f64(q, p, vmulq_f64(r, r)), s);
}

} // namespace expf_detail

inline float32x4_t expf_neon(float32x4_t x)
{
    using namespace expf_detail;
    const float64x2_t lo = exp_f64x2(vcvt_f64_f32(vget_low_f32(x)));
    const float64x2_t hi = exp_f64x2(vcvt_high_f64_f32(x));
    float32x4_t y = vcvt_high_f32_f64(vcvt_f32_f64(lo), hi);
    y = vbslq_f32(vcltq_f32(x, vdupq_n_f32(kSmallestBelow)), vdupq_n_f32(0x1p-149f), y);
    y = vbslq_f32(vcltq_f32(x, vdupq_n_f32(kZeroBelow)), vdupq_n_f32(0.0f), y);
    return vbslq_f32(vcgtq_f32(x, vdupq_n_f32(kInfinityAbove)), vdupq_n_f32(__builtin_inff()), y);
}

} // namespace kestrune
#endif

#endif
