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
};
#endif

#ifdef __AVX512F__
struct Avx512 {
    using F = __m512;
    using I = __m512i;
    static constexpr int lanes = 16;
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
        const __m256i h = half ? _mm512_extracti64x4_epi64(v, 1) : _mm512_castsi512_si256(v);
        return Signed ? _mm512_cvtepi16_epi32(h) : _mm512_cvtepu16_epi32(h);
    }
    static void istore(int32_t* p, I v) { _mm512_storeu_si512(p, v); }
};
#endif

/* K vectors of channels of one output pixel through its window, each
 * channel's taps in order, from a zero sum. */
template <class W, int K>
inline void avg_vectors(float* o, const float* first, int64_t row, int32_t ch, const TapRuns& w,
                        float k)
{
    typename W::F s[K];
    for (int j = 0; j < K; ++j)
        s[j] = W::zero();
    for (int64_t r = 0; r < w.runs; ++r) {
        const float* p = first + r * row;
        for (int64_t t = 0; t < w.taps; ++t, p += ch)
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
void avgpool_f32_wide(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                      const float* in, int32_t pad_left, int32_t rows, int32_t kw)
{
    if (ow <= 0 || ch <= 0)
        return;
    constexpr int L = W::lanes;
    const int64_t row = static_cast<int64_t>(iw) * ch;
    for (int32_t ox = 0; ox < ow; ++ox) {
        int32_t b, e;
        tap_range(ox, stride, pad_left, kw, iw, &b, &e);
        const int32_t n = rows * (e - b);
        const float k = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
        float* o = out + static_cast<int64_t>(ox) * ch;
        const float* first = in + static_cast<int64_t>(b) * ch;
        const TapRuns w(row, ch, rows, b, e);
        int32_t c = 0;
        for (; c + 4 * L <= ch; c += 4 * L)
            avg_vectors<W, 4>(o + c, first + c, row, ch, w, k);
        for (; c + L <= ch; c += L)
            avg_vectors<W, 1>(o + c, first + c, row, ch, w, k);
        for (; c < ch; ++c) {
            float s = 0.0f;
            for (int64_t r = 0; r < w.runs; ++r) {
                const float* p = first + c + r * row;
                for (int64_t t = 0; t < w.taps; ++t, p += ch)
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
void window_sums_wide(const T* in, int64_t row, int32_t ch, int32_t rows, int32_t b, int32_t e,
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
    const TapRuns w(row, ch, rows, b, e);
    int64_t held = 0;
    for (int64_t r = 0; r < w.runs; ++r) {
        const T* p = in + r * row + static_cast<int64_t>(b) * ch;
        for (int64_t left = w.taps; left > 0;) {
            const int64_t step = left < 255 - held ? left : 255 - held;
            for (int64_t t = 0; t < step; ++t, p += ch) {
                part[0] = W::add16(part[0], W::template widen8<sig>(p));
                part[1] = W::add16(part[1], W::template widen8<sig>(p + 2 * L));
            }
            left -= step;
            held += step;
            if (held == 255) {
                flush();
                held = 0;
            }
        }
    }
    flush();
    for (int i = 0; i < 4; ++i)
        W::istore(sums + i * L, acc[i]);
}

template <class W>
constexpr pool_wide_table pool_table()
{
    return {avgpool_f32_wide<W>, window_sums_wide<W, int8_t>, window_sums_wide<W, uint8_t>,
            4 * W::lanes};
}

} // namespace
} // namespace kestrune

#endif
