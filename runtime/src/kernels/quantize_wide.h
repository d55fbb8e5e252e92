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
 * the clamp in float before the conversion. */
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
    if (nn_quant_exact_reciprocal(scales[0], &r))
        quantize_run<V, Q, false, true>(x, q, n, zeros, scales, z0, V::dup(r));
    else
        quantize_run<V, Q, false, false>(x, q, n, zeros, scales, z0, V::dup(scales[0]));
}

} // namespace

#endif
