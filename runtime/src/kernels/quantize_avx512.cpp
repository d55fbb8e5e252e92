/* The FLOAT32 -> UINT8/INT8 quantisation kernels with AVX-512, sixteen floats
 * a vector; this file alone is built for x86-64-v4 and runs only where the
 * CPU reports AVX-512 F/BW/DQ/VL (cpu_isa.h).  The body is quantize_wide.h's;
 * quantize_x86.h. */
#include "kernels/quantize_x86.h"

#if defined(__x86_64__) && defined(__AVX512F__)
#include <immintrin.h>

#include "kernels/quantize_wide.h"

namespace {

struct Avx512 {
    using F = __m512;
    using M = __mmask16;
    static constexpr size_t lanes = 16;
    static __mmask16 mask(size_t n) { return n >= lanes ? (__mmask16)0xFFFF : (__mmask16)((1u << n) - 1); }
    /* The first n lanes from p, the others `fill`; masked lanes never fault. */
    static F load(const float* p, size_t n, float fill)
    {
        if (n == lanes)
            return _mm512_loadu_ps(p);
        return _mm512_mask_loadu_ps(_mm512_set1_ps(fill), mask(n), p);
    }
    static F zero_points(const int32_t* p, size_t n)
    {
        return _mm512_cvtepi32_ps(n == lanes ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi32(mask(n), p));
    }
    static F dup(float v) { return _mm512_set1_ps(v); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F div(F a, F b) { return _mm512_div_ps(a, b); }
    static F min(F a, F b) { return _mm512_min_ps(a, b); }
    static F max(F a, F b) { return _mm512_max_ps(a, b); }
    static F trunc(F a) { return _mm512_roundscale_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
    static F abs(F a) { return _mm512_abs_ps(a); }
    /* 1 with the sign of a: the sign bit of a over the bits of 1.0f. */
    static F signed_one(F a) { return _mm512_or_ps(_mm512_and_ps(a, _mm512_set1_ps(-0.0f)), _mm512_set1_ps(1.0f)); }
    /* a where m is set, +0 elsewhere. */
    static F only(M m, F a) { return _mm512_maskz_mov_ps(m, a); }
    static M ge(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GE_OQ); }
    static M is_nan(F a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
    static F select(M m, F yes, F no) { return _mm512_mask_blend_ps(m, no, yes); }
    using I = __m512i;
    /* a with a NaN made +0 (the fix-up table's response 8 for both NaN
     * classes, the value itself for the others), then clamped to [-b, b]
     * (b > 0) by its magnitude, keeping its sign */
    static F clamp_nan_to_zero(F a, F b)
    {
        const F c = _mm512_fixupimm_ps(a, a, _mm512_set1_epi32(0x88), 0);
        return _mm512_range_ps(c, b, 0x02); /* the smaller magnitude, the sign of c */
    }
    /* 0.49999997f with the sign of a: (a & sign) | half in one instruction */
    static F signed_almost_half(F a)
    {
        return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(a), _mm512_set1_epi32(INT32_MIN),
                                                             _mm512_castps_si512(_mm512_set1_ps(0.49999997f)),
                                                             0xEA));
    }
    static I trunc_to_int(F a) { return _mm512_cvttps_epi32(a); }
    static I zero16(int32_t z) { return _mm512_set1_epi16(static_cast<short>(z)); }
    /* 64 levels (16-bit integers) plus the zero point, saturated into bytes
     * in order: the packs work within 128-bit lanes, and the permute puts
     * each vector's four 4-byte groups back together. */
    template <typename Q>
    static void store4(Q* q, const I (&v)[4], I z)
    {
        const I ab = _mm512_adds_epi16(_mm512_packs_epi32(v[0], v[1]), z);
        const I cd = _mm512_adds_epi16(_mm512_packs_epi32(v[2], v[3]), z);
        const I b = Q(-1) < Q(0) ? _mm512_packs_epi16(ab, cd) : _mm512_packus_epi16(ab, cd);
        const I order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
        _mm512_storeu_si512(q, _mm512_permutexvar_epi32(order, b));
    }
    /* Levels already clamped to the type's range: keeping the low byte of
     * each lane is exact for both types. */
    template <typename Q>
    static void store_bytes(Q* q, size_t n, F level)
    {
        const __m128i b = _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(level));
        if (n == lanes)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), b);
        else
            _mm_mask_storeu_epi8(q, mask(n), b);
    }
};

} // namespace

void nn_quantize_u8_avx512(const float* x, uint8_t* q, size_t n, const int32_t* zeros,
                           const float* scales, size_t step)
{
    quantize_wide<Avx512>(x, q, n, zeros, scales, step);
}

void nn_quantize_i8_avx512(const float* x, int8_t* q, size_t n, const int32_t* zeros,
                           const float* scales, size_t step)
{
    quantize_wide<Avx512>(x, q, n, zeros, scales, step);
}

#endif
