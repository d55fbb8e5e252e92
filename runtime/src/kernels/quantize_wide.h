/* The quantisation body of quantize_x86.h as a template over a vector type V
 * (quantize_avx2.cpp and quantize_avx512.cpp define theirs); included by
 * those files only and local to each, so no body built for one extension
 * can stand in for another at link time.
 *
 * Each lane takes the portable body's single-precision steps: the IEEE
 * quotient, roundf's halves away from zero (the vector round instructions
 * only know halves to even, so the quotient is truncated and the exact
 * remainder q - trunc(q) decides whether to step one away from zero), the
 * zero point added as a float, a NaN level replaced by the zero point, and
 * the clamp in float before the conversion.  A per-tensor zero point within
 * 1024 takes quantize_blocks instead, which gives the same bytes in fewer
 * instructions. */
#ifndef KESTRUNE_KERNELS_QUANTIZE_WIDE_H
#define KESTRUNE_KERNELS_QUANTIZE_WIDE_H

#include <stddef.h>
#include <stdint.h>

#include "tensor/quant_kernels.h"

namespace {

template <typename V>
typename V::F round_half_away(typename V::F q)
{
    const typename V::F t = V::trunc(q);
    /* Exact: the fraction of a float is a float.  NaN for an infinite q, and
     * the comparison is then false, as it is for a NaN q. */
    const typename V::M away = V::ge(V::abs(V::sub(q, t)), V::dup(0.5f));
    return V::add(t, V::only(away, V::signed_one(q)));
}

/* Lanes from n on (n < V::lanes) are neither read nor written.  Quotient:
 * x / s, or x * s when s holds the exact reciprocal of the scale (the
 * product is then the same correctly rounded real as the quotient). */
template <typename V, typename Q, bool PerChannel, bool Reciprocal>
void quantize_vector(const float* x, Q* q, size_t n, const int32_t* zeros, const float* scales,
                     typename V::F z0, typename V::F s0)
{
    const typename V::F z = PerChannel ? V::zero_points(zeros, n) : z0;
    const typename V::F s = PerChannel ? V::load(scales, n, 1.0f) : s0;
    const typename V::F in = V::load(x, n, 0.0f);
    typename V::F level = V::add(z, round_half_away<V>(Reciprocal ? V::mul(in, s) : V::div(in, s)));
    level = V::select(V::is_nan(level), z, level);
    constexpr float lo = Q(-1) < Q(0) ? -128.0f : 0.0f, hi = Q(-1) < Q(0) ? 127.0f : 255.0f;
    level = V::min(V::max(level, V::dup(lo)), V::dup(hi));
    V::store_bytes(q, n, level);
}

template <typename V, typename Q, bool PerChannel, bool Reciprocal>
void quantize_run(const float* x, Q* q, size_t n, const int32_t* zeros, const float* scales,
                  typename V::F z0, typename V::F s0)
{
    constexpr size_t w = V::lanes;
    const size_t step = PerChannel ? 1 : 0;
    size_t j = 0;
    for (; j + w <= n; j += w)
        quantize_vector<V, Q, PerChannel, Reciprocal>(x + j, q + j, w, zeros + j * step,
                                                      scales + j * step, z0, s0);
    if (j < n)
        quantize_vector<V, Q, PerChannel, Reciprocal>(x + j, q + j, n - j, zeros + j * step,
                                                      scales + j * step, z0, s0);
}

/* One zero point z within +-kBlockZero: four vectors a step, in integers.
 * With the quotient clamped to +-kBlockClamp (after a NaN became 0),
 * trunc(q + copysign(0.49999997f, q)) equals roundf(q) clamped alike for
 * every float q (checked over all 2^32 of them): the sum of q and a little
 * less than a half only reaches the next integer when q's fraction is a
 * half or more.  Past the clamp the level z + round(q) lies beyond the
 * type's range either way (|z| <= 1024), so the saturating packs give the
 * same bytes; inside it every level is a 16-bit integer.  Returns the
 * elements done, a multiple of 4 * V::lanes. */
constexpr int32_t kBlockZero = 1024;
constexpr float kBlockClamp = 2048.0f;

template <typename V, typename Q, bool Reciprocal>
size_t quantize_blocks(const float* x, Q* q, size_t n, int32_t z, float s)
{
    constexpr size_t w = 4 * V::lanes;
    const typename V::F sv = V::dup(s), bound = V::dup(kBlockClamp);
    const typename V::I zv = V::zero16(z);
    size_t j = 0;
    for (; j + w <= n; j += w) {
        typename V::I level[4];
        for (int k = 0; k < 4; ++k) {
            const typename V::F in = V::load(x + j + k * V::lanes, V::lanes, 0.0f);
            const typename V::F t = V::clamp_nan_to_zero(Reciprocal ? V::mul(in, sv) : V::div(in, sv), bound);
            level[k] = V::trunc_to_int(V::add(t, V::signed_almost_half(t)));
        }
        V::template store4<Q>(q + j, level, zv);
    }
    return j;
}

/* step 1: element j uses zeros[j] and scales[j]; step 0: all use element 0,
 * through its reciprocal when that is exact (quant_exact_reciprocal). */
template <typename V, typename Q>
void quantize_wide(const float* x, Q* q, size_t n, const int32_t* zeros, const float* scales,
                   size_t step)
{
    const typename V::F z0 = V::dup((float)zeros[0]);
    if (step) {
        quantize_run<V, Q, true, false>(x, q, n, zeros, scales, z0, z0);
        return;
    }
    float r;
    const bool reciprocal = nn_quant_exact_reciprocal(scales[0], &r);
    const bool blocks = zeros[0] >= -kBlockZero && zeros[0] <= kBlockZero;
    if (reciprocal) {
        const size_t done = blocks ? quantize_blocks<V, Q, true>(x, q, n, zeros[0], r) : 0;
        quantize_run<V, Q, false, true>(x + done, q + done, n - done, zeros, scales, z0, V::dup(r));
    } else {
        const size_t done = blocks ? quantize_blocks<V, Q, false>(x, q, n, zeros[0], scales[0]) : 0;
        quantize_run<V, Q, false, false>(x + done, q + done, n - done, zeros, scales, z0,
                                         V::dup(scales[0]));
    }
}

} // namespace

#endif
