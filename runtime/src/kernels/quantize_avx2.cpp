/* The FLOAT32 -> UINT8/INT8 quantisation kernels with AVX2, eight floats a
 * vector; this file alone is built for x86-64-v3 and runs only where the CPU
 * reports AVX2 (cpu_isa.h).  The body is quantize_wide.h's; quantize_x86.h. */
#include "kernels/quantize_x86.h"

#if defined(__x86_64__) && defined(__AVX2__)
#include <immintrin.h>
#include <string.h>

#include "kernels/quantize_wide.h"

namespace {

struct Avx2 {
    using F = __m256;
    using M = __m256;
    static constexpr size_t lanes = 8;
    static __m256i mask(size_t n)
    {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32((int)n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    /* The first n lanes from p, the others `fill`; nothing read past n. */
    static F load(const float* p, size_t n, float fill)
    {
        if (n == lanes)
            return _mm256_loadu_ps(p);
        const __m256i m = mask(n);
        return _mm256_blendv_ps(_mm256_set1_ps(fill), _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
    }
    static F zero_points(const int32_t* p, size_t n)
    {
        const __m256i v = n == lanes ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                                     : _mm256_maskload_epi32(reinterpret_cast<const int*>(p), mask(n));
        return _mm256_cvtepi32_ps(v);
    }
    static F dup(float v) { return _mm256_set1_ps(v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F min(F a, F b) { return _mm256_min_ps(a, b); }
    static F max(F a, F b) { return _mm256_max_ps(a, b); }
    static F trunc(F a) { return _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    /* 1 with the sign of a: the sign bit of a over the bits of 1.0f. */
    static F signed_one(F a) { return _mm256_or_ps(_mm256_and_ps(a, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(1.0f)); }
    /* a where m is set, +0 elsewhere. */
    static F only(M m, F a) { return _mm256_and_ps(m, a); }
    static M ge(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static M is_nan(F a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
    static F select(M m, F yes, F no) { return _mm256_blendv_ps(no, yes, m); }
    using I = __m256i;
    /* a with a NaN made +0, then clamped to [-b, b] */
    static F clamp_nan_to_zero(F a, F b)
    {
        const F c = _mm256_and_ps(a, _mm256_cmp_ps(a, a, _CMP_ORD_Q));
        return _mm256_max_ps(_mm256_min_ps(c, b), _mm256_sub_ps(_mm256_setzero_ps(), b));
    }
    /* 0.49999997f with the sign of a */
    static F signed_almost_half(F a)
    {
        return _mm256_or_ps(_mm256_and_ps(a, _mm256_set1_ps(-0.0f)), _mm256_set1_ps(0.49999997f));
    }
    static I trunc_to_int(F a) { return _mm256_cvttps_epi32(a); }
    static I zero16(int32_t z) { return _mm256_set1_epi16(static_cast<short>(z)); }
    /* 32 levels (16-bit integers) plus the zero point, saturated into bytes
     * in order: the packs work within 128-bit lanes, and the permute puts
     * each vector's two 4-byte groups back together. */
    template <typename Q>
    static void store4(Q* q, const I (&v)[4], I z)
    {
        const I ab = _mm256_adds_epi16(_mm256_packs_epi32(v[0], v[1]), z);
        const I cd = _mm256_adds_epi16(_mm256_packs_epi32(v[2], v[3]), z);
        const I b = Q(-1) < Q(0) ? _mm256_packs_epi16(ab, cd) : _mm256_packus_epi16(ab, cd);
        const I order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        _mm256_storeu_si256(reinterpret_cast<I*>(q), _mm256_permutevar8x32_epi32(b, order));
    }
    /* Levels already clamped to the type's range: the saturating packs
     * change nothing. */
    template <typename Q>
    static void store_bytes(Q* q, size_t n, F level)
    {
        const __m256i v = _mm256_cvttps_epi32(level);
        const __m128i h = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        const __m128i b = Q(-1) < Q(0) ? _mm_packs_epi16(h, h) : _mm_packus_epi16(h, h);
        if (n == lanes) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(q), b);
            return;
        }
        alignas(16) uint8_t bytes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes), b);
        memcpy(q, bytes, n);
    }
};

} // namespace

void nn_quantize_u8_avx2(const float* x, uint8_t* q, size_t n, const int32_t* zeros,
                         const float* scales, size_t step)
{
    quantize_wide<Avx2>(x, q, n, zeros, scales, step);
}

void nn_quantize_i8_avx2(const float* x, int8_t* q, size_t n, const int32_t* zeros,
                         const float* scales, size_t step)
{
    quantize_wide<Avx2>(x, q, n, zeros, scales, step);
}

#endif
