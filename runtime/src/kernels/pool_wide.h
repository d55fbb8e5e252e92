/* The bodies of pool_x86.h's tables as templates over a vector width W
 * (Avx2 or Avx512 below); included by the files built for those extensions
 * only, and all of it local to the including file. */
#ifndef KESTRUNE_KERNELS_POOL_WIDE_H
#define KESTRUNE_KERNELS_POOL_WIDE_H

#include <immintrin.h>
#include <stdint.h>

#include <type_traits>

#include "kernels/pool_rows.h"
#include "kernels/pool_x86.h"

namespace kestrune {
namespace {

#ifdef __AVX2__
struct Avx2 {
    using F = __m256;
    using I = __m256i;
    static constexpr int lanes = 8;
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F zero() { return _mm256_setzero_ps(); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F scale(F a, float k) { return _mm256_mul_ps(a, _mm256_set1_ps(k)); }
    /* 16 bytes widened to 16-bit lanes */
    template <bool Signed>
    static I widen8(const void* p)
    {
        const __m128i x = _mm_loadu_si128(static_cast<const __m128i*>(p));
        return Signed ? _mm256_cvtepi8_epi16(x) : _mm256_cvtepu8_epi16(x);
    }
    static I add16(I a, I b) { return _mm256_add_epi16(a, b); }
    static I add32(I a, I b) { return _mm256_add_epi32(a, b); }
    static I izero() { return _mm256_setzero_si256(); }
    /* the low or high half of sixteen 16-bit lanes widened to 32 bits */
    template <bool Signed>
    static I widen16(I v, int half)
    {
        const __m128i h = half ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v);
        return Signed ? _mm256_cvtepi16_epi32(h) : _mm256_cvtepu16_epi32(h);
    }
    static void istore(int32_t* p, I v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static I iload(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static I set32(int32_t v) { return _mm256_set1_epi32(v); }
    static I sub32(I a, I b) { return _mm256_sub_epi32(a, b); }
    static I xor32(I a, I b) { return _mm256_xor_si256(a, b); }
    static I and32(I a, I b) { return _mm256_and_si256(a, b); }
    static I sign32(I a) { return _mm256_srai_epi32(a, 31); }
    static I shl32(I a, I n) { return _mm256_sllv_epi32(a, n); }  /* 0 for n >= 32 */
    static I sar32(I a, I n) { return _mm256_srav_epi32(a, n); }
    static I min32(I a, I b) { return _mm256_min_epi32(a, b); }
    static I max32(I a, I b) { return _mm256_max_epi32(a, b); }
    /* all ones where a > b */
    static I gt32(I a, I b) { return _mm256_cmpgt_epi32(a, b); }
    /* (a + b / 2) / b truncated, through float */
    static I div_trunc(I a, float b)
    {
        return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(a), _mm256_set1_ps(b)));
    }
    /* (a * m + 2^30) >> 31 in 64 bits, each lane (the low 32 bits: the
     * result fits them for m != INT32_MIN) */
    static I mulhr(I a, I m)
    {
        const __m256i r = _mm256_set1_epi64x(1ll << 30);
        const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(a, m), r), 31);
        const __m256i odd = _mm256_srli_epi64(
            _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(a, 32), m), r), 31);
        return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xaa);
    }
    /* the lanes saturated to 8 bits, stored */
    static void store8(void* p, I v, bool to_u8)
    {
        const __m128i h = _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packs_epi32(v, v), 0x08));
        _mm_storel_epi64(static_cast<__m128i*>(p), to_u8 ? _mm_packus_epi16(h, h) : _mm_packs_epi16(h, h));
    }
};
#endif

#ifdef __AVX512F__
struct Avx512 {
    using F = __m512;
    using I = __m512i;
    static constexpr int lanes = 16;
    /* Every lane: GCC 12 warns of the unmasked forms' undefined source
     * vector (its bug 105593), the zero-masked ones have none. */
    static constexpr __mmask16 all = 0xffff;
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F zero() { return _mm512_setzero_ps(); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F scale(F a, float k) { return _mm512_mul_ps(a, _mm512_set1_ps(k)); }
    template <bool Signed>
    static I widen8(const void* p)
    {
        const __m256i x = _mm256_loadu_si256(static_cast<const __m256i*>(p));
        return Signed ? _mm512_cvtepi8_epi16(x) : _mm512_cvtepu8_epi16(x);
    }
    static I add16(I a, I b) { return _mm512_add_epi16(a, b); }
    static I add32(I a, I b) { return _mm512_add_epi32(a, b); }
    static I izero() { return _mm512_setzero_si512(); }
    template <bool Signed>
    static I widen16(I v, int half)
    {
        const __m256i h =
            half ? _mm512_maskz_extracti64x4_epi64(0xff, v, 1) : _mm512_maskz_extracti64x4_epi64(0xff, v, 0);
        return Signed ? _mm512_maskz_cvtepi16_epi32(all, h) : _mm512_maskz_cvtepu16_epi32(all, h);
    }
    static void istore(int32_t* p, I v) { _mm512_storeu_si512(p, v); }
    static I iload(const int32_t* p) { return _mm512_loadu_si512(p); }
    static I set32(int32_t v) { return _mm512_set1_epi32(v); }
    static I sub32(I a, I b) { return _mm512_sub_epi32(a, b); }
    static I xor32(I a, I b) { return _mm512_xor_si512(a, b); }
    static I and32(I a, I b) { return _mm512_and_si512(a, b); }
    static I sign32(I a) { return _mm512_maskz_srai_epi32(all, a, 31); }
    static I shl32(I a, I n) { return _mm512_sllv_epi32(a, n); }
    static I sar32(I a, I n) { return _mm512_srav_epi32(a, n); }
    static I min32(I a, I b) { return _mm512_min_epi32(a, b); }
    static I max32(I a, I b) { return _mm512_max_epi32(a, b); }
    static I gt32(I a, I b)
    {
        return _mm512_maskz_mov_epi32(_mm512_cmpgt_epi32_mask(a, b), _mm512_set1_epi32(-1));
    }
    static I div_trunc(I a, float b)
    {
        return _mm512_maskz_cvttps_epi32(all, _mm512_div_ps(_mm512_maskz_cvtepi32_ps(all, a), _mm512_set1_ps(b)));
    }
    static I mulhr(I a, I m)
    {
        const __m512i r = _mm512_set1_epi64(1ll << 30);
        const __m512i even = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mul_epi32(a, m), r), 31);
        const __m512i odd = _mm512_srli_epi64(
            _mm512_add_epi64(_mm512_mul_epi32(_mm512_srli_epi64(a, 32), m), r), 31);
        return _mm512_mask_blend_epi32(0xaaaa, even, _mm512_slli_epi64(odd, 32));
    }
    static void store8(void* p, I v, bool to_u8)
    {
        const __m128i b = to_u8 ? _mm512_cvtusepi32_epi8(_mm512_max_epi32(v, _mm512_setzero_si512()))
                                : _mm512_cvtsepi32_epi8(v);
        _mm_storeu_si128(static_cast<__m128i*>(p), b);
    }
};
#endif

/* K vectors of channels of one output pixel through its window, each
 * channel's taps in order, from a zero sum. */
template <class W, int K>
inline void avg_vectors(float* o, const float* first, int64_t row, int32_t cs, const TapRuns& w,
                        float k)
{
    typename W::F s[K];
    for (int j = 0; j < K; ++j)
        s[j] = W::zero();
    for (int64_t r = 0; r < w.runs; ++r) {
        const float* p = first + r * row;
        for (int64_t t = 0; t < w.taps; ++t, p += cs)
            for (int j = 0; j < K; ++j)
                s[j] = W::add(s[j], W::load(p + j * W::lanes));
    }
    for (int j = 0; j < K; ++j)
        W::store(o + j * W::lanes, W::scale(s[j], k));
}

/* The float average over each output column's valid taps times the float
 * 1 / n (0 for no tap): four vectors of channels at a time, then one, then
 * single channels. */
template <class W>
void avgpool_f32_wide(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
                      const float* in, int32_t pad_left, int32_t rows, int32_t kw)
{
    if (ow <= 0 || ch <= 0)
        return;
    constexpr int L = W::lanes;
    const int64_t row = static_cast<int64_t>(iw) * cs;
    for (int32_t ox = 0; ox < ow; ++ox) {
        int32_t b, e;
        tap_range(ox, stride, pad_left, kw, iw, &b, &e);
        const int32_t n = rows * (e - b);
        const float k = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
        float* o = out + static_cast<int64_t>(ox) * cs;
        const float* first = in + static_cast<int64_t>(b) * cs;
        const TapRuns w(row, cs, rows, b, e);
        int32_t c = 0;
        for (; c + 4 * L <= ch; c += 4 * L)
            avg_vectors<W, 4>(o + c, first + c, row, cs, w, k);
        for (; c + L <= ch; c += L)
            avg_vectors<W, 1>(o + c, first + c, row, cs, w, k);
        for (; c < ch; ++c) {
            float s = 0.0f;
            for (int64_t r = 0; r < w.runs; ++r) {
                const float* p = first + c + r * row;
                for (int64_t t = 0; t < w.taps; ++t, p += cs)
                    s += *p;
            }
            o[c] = s * k;
        }
    }
}

/* Window sums of 4 * W::lanes channels of 8-bit values: each tap's bytes
 * widened into 16-bit lanes, which take at most 255 taps (|sum| <= 255 * 128
 * or 255 * 255) before they are widened into the 32-bit sums. */
template <class W, typename T>
void window_sums_wide(const T* in, int64_t row, int32_t cs, int32_t rows, int32_t b, int32_t e,
                      int32_t* sums)
{
    constexpr bool sig = std::is_signed<T>::value;
    constexpr int L = W::lanes; /* 32-bit lanes; 2 * L 16-bit lanes */
    typename W::I part[2], acc[4];
    for (auto& v : part)
        v = W::izero();
    for (auto& v : acc)
        v = W::izero();
    const auto flush = [&]() __attribute__((always_inline)) {
        for (int i = 0; i < 2; ++i) {
            acc[2 * i] = W::add32(acc[2 * i], W::template widen16<sig>(part[i], 0));
            acc[2 * i + 1] = W::add32(acc[2 * i + 1], W::template widen16<sig>(part[i], 1));
            part[i] = W::izero();
        }
    };
    const auto add = [&](const T* p) __attribute__((always_inline)) {
        part[0] = W::add16(part[0], W::template widen8<sig>(p));
        part[1] = W::add16(part[1], W::template widen8<sig>(p + 2 * L));
    };
    walk_taps_255(in, row, cs, rows, b, e, add, flush);
    for (int i = 0; i < 4; ++i)
        W::istore(sums + i * L, acc[i]);
}

/* The output stage of 4 * W::lanes window sums (pool_x86.h's avg_stage),
 * lane for lane pool.cpp's rule: the division rounds halves away from zero
 * by moving the sum n / 2 away from zero and truncating the float quotient;
 * the rescale's right shift rounds halves away from zero from the bits
 * shifted out (up when they exceed half, or reach it for a value >= 0). */
template <class W>
void stage_8_wide(const avg_stage* st, int32_t n, const int32_t* sums, void* out)
{
    using I = typename W::I;
    const I half = W::set32(n / 2), left = W::set32(st->left), right = W::set32(st->right),
            mult = W::set32(st->mult), z_in = W::set32(st->z_in), z_out = W::set32(st->z_out),
            mask = W::set32(static_cast<int32_t>((1ull << st->right) - 1)),
            mask_half = W::set32(static_cast<int32_t>(((1ull << st->right) - 1) >> 1)),
            bound = W::set32(1 << 20);
    for (int j = 0; j < 4; ++j) {
        const I sum = W::iload(sums + j * W::lanes);
        const I sign = W::sign32(sum);
        I v = W::div_trunc(W::add32(sum, W::sub32(W::xor32(half, sign), sign)), static_cast<float>(n));
        if (st->rescale) {
            /* |average - z_in| < 2^17: no saturation */
            const I h = W::mulhr(W::shl32(W::sub32(v, z_in), left), mult);
            const I up = W::gt32(W::and32(h, mask), W::sub32(mask_half, W::sign32(h)));
            v = W::sub32(W::sar32(h, right), up);
            /* beyond 2^20 every value saturates to the same byte, and the
             * zero point (|z_out| <= 2^16) is then added without wrapping */
            v = W::add32(W::min32(W::max32(v, W::sub32(W::izero(), bound)), bound), z_out);
        }
        W::store8(static_cast<uint8_t*>(out) + j * W::lanes, v, st->to_u8);
    }
}

template <class W>
constexpr pool_wide_table pool_table()
{
    return {avgpool_f32_wide<W>, window_sums_wide<W, int8_t>, window_sums_wide<W, uint8_t>,
            stage_8_wide<W>, 4 * W::lanes};
}

} // namespace
} // namespace kestrune

#endif
