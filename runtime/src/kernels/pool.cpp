/* Pooling row kernels: one output row from the window rows of the input. */
#include <math.h>
#include <string.h>

#include <limits>
#include <type_traits>

#include "kernels/cpu_isa.h"
#include "kernels/fixed_point.h"
#include "kernels/kernels.h"
#include "kernels/pool_rows.h"
#include "kernels/pool_stage.h"
#include "kernels/pool_x86.h"
#include "kernels/portable.h"

#ifdef __ARM_NEON
#include <arm_neon.h>
#endif

namespace kestrune {
namespace {

/* Four float lanes in the compiler's generic vectors (SSE on x86-64, NEON
 * on Arm): lane-wise the same IEEE operations as on one float. */
typedef float f32x4 __attribute__((vector_size(16)));

template <typename V>
inline V load_lanes(const float* p)
{
    V v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
inline void store_lanes(float* p, V v)
{
    memcpy(p, &v, sizeof v);
}

/* A float pool over one output pixel's window: start(a load of the first
 * tap), step(so far, next tap's value) over every tap in order,
 * finish(result).  Each works on one value or on four lanes, with the same
 * rule.  start loads the first tap only when it uses it: an average's window
 * may have no tap, and its first tap's address may then lie past the input. */
struct MaxPool {
    /* Whether the window has taps; an empty one gives empty_value. */
    bool window(int32_t rows, int32_t b, int32_t e) const { return rows > 0 && e > b; }
    static constexpr float empty_value = -1e9f;
    template <typename V, class Load>
    V start(Load first) const
    {
        return first();
    }
    template <typename V>
    V step(V m, V v) const
    {
        return v > m ? v : m;
    }
    template <typename V>
    V finish(V m) const
    {
        return m;
    }
#ifdef __ARM_NEON
    float32x4_t step(float32x4_t m, float32x4_t v) const
    {
        return vbslq_f32(vcgtq_f32(v, m), v, m);
    }
    float32x4_t finish(float32x4_t m) const { return m; }
#endif
};

/* The sum of the taps times 1 / count; every window counts as having taps
 * (an empty one gives 0 * 0). */
struct AvgPool {
    float k;
    bool window(int32_t rows, int32_t b, int32_t e)
    {
        const int32_t n = rows * (e - b);
        k = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
        return true;
    }
    static constexpr float empty_value = 0.0f;
    template <typename V, class Load>
    V start(Load) const
    {
        return V{};
    }
    template <typename V>
    V step(V s, V v) const
    {
        return s + v;
    }
    template <typename V>
    V finish(V s) const
    {
        return s * k;
    }
#ifdef __ARM_NEON
    float32x4_t step(float32x4_t s, float32x4_t v) const { return vaddq_f32(s, v); }
    float32x4_t finish(float32x4_t s) const { return vmulq_n_f32(s, k); }
#endif
};

/* K values of V (float or f32x4) of one output pixel through the whole window
 * [b, e) of `rows` rows, held in registers: the pixel is written once, not
 * loaded and stored again for every tap, so the loop is bound neither by
 * store forwarding nor by where the code lands in memory. */
template <typename V, int K, class Pool>
inline void pool_block(float* o, const float* in, int64_t row, int32_t cs, int32_t rows,
                       int32_t b, int32_t e, const Pool& pool)
{
    constexpr int lanes = sizeof(V) / sizeof(float);
    V m[K];
    const float* first = in + static_cast<int64_t>(b) * cs;
    for (int k = 0; k < K; ++k)
        m[k] = pool.template start<V>([&] { return load_lanes<V>(first + k * lanes); });
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = b; x < e; ++x) {
            const float* v = in + r * row + static_cast<int64_t>(x) * cs;
            for (int k = 0; k < K; ++k)
                m[k] = pool.step(m[k], load_lanes<V>(v + k * lanes));
        }
    for (int k = 0; k < K; ++k)
        store_lanes(o + k * lanes, pool.finish(m[k]));
}

/* One output pixel over a non-empty window: 16 channels at a time, then 4,
 * then single ones; every channel sees its taps in the same order. */
template <class Pool>
struct PixelPortable {
    void operator()(float* o, const float* in, int64_t row, int32_t ch, int32_t cs, int32_t rows,
                    int32_t b, int32_t e, const Pool& pool) const
    {
        int32_t c = 0;
        for (; c + 16 <= ch; c += 16)
            pool_block<f32x4, 4>(o + c, in + c, row, cs, rows, b, e, pool);
        for (; c + 4 <= ch; c += 4)
            pool_block<f32x4, 1>(o + c, in + c, row, cs, rows, b, e, pool);
        for (; c < ch; ++c)
            pool_block<float, 1>(o + c, in + c, row, cs, rows, b, e, pool);
    }
};

#ifdef __ARM_NEON
/* 4 * K channels of one output pixel through the whole window [b, e) of
 * `rows` rows, each channel's taps in the portable body's order (so the same
 * bits), held in K registers. */
template <int K, class Pool>
inline void pool_vectors(float* o, const float* in, int64_t row, int32_t cs, int32_t rows,
                         int32_t b, int32_t e, const Pool& pool)
{
    float32x4_t m[K];
    const float* first = in + static_cast<int64_t>(b) * cs;
    for (int k = 0; k < K; ++k)
        m[k] = pool.template start<float32x4_t>([&] { return vld1q_f32(first + 4 * k); });
    const TapRuns w(row, cs, rows, b, e);
    for (int64_t r = 0; r < w.runs; ++r) {
        const float* p = first + r * row;
        for (int64_t t = 0; t < w.taps; ++t, p += cs)
            for (int k = 0; k < K; ++k)
                m[k] = pool.step(m[k], vld1q_f32(p + 4 * k));
    }
    for (int k = 0; k < K; ++k)
        vst1q_f32(o + 4 * k, pool.finish(m[k]));
}

/* One channel through the whole window. */
template <class Pool>
inline void pool_single(float* o, const float* in, int64_t row, int32_t cs, int32_t rows,
                        int32_t b, int32_t e, const Pool& pool)
{
    const float* first = in + static_cast<int64_t>(b) * cs;
    float m = pool.template start<float>([&] { return *first; });
    const TapRuns w(row, cs, rows, b, e);
    for (int64_t r = 0; r < w.runs; ++r) {
        const float* p = first + r * row;
        for (int64_t t = 0; t < w.taps; ++t, p += cs)
            m = pool.step(m, *p);
    }
    *o = pool.finish(m);
}

/* 32 channels at a time through the whole window, then 16, 4 and single
 * ones. */
template <class Pool>
struct PixelNeon {
    void operator()(float* o, const float* in, int64_t row, int32_t ch, int32_t cs, int32_t rows,
                    int32_t b, int32_t e, const Pool& pool) const
    {
        int32_t c = 0;
        for (; c + 32 <= ch; c += 32)
            pool_vectors<8>(o + c, in + c, row, cs, rows, b, e, pool);
        if (c + 16 <= ch) {
            pool_vectors<4>(o + c, in + c, row, cs, rows, b, e, pool);
            c += 16;
        }
        for (; c + 4 <= ch; c += 4)
            pool_vectors<1>(o + c, in + c, row, cs, rows, b, e, pool);
        for (; c < ch; ++c)
            pool_single(o + c, in + c, row, cs, rows, b, e, pool);
    }
};

template <class Pool>
using PixelBody = PixelNeon<Pool>;
#else
template <class Pool>
using PixelBody = PixelPortable<Pool>;
#endif

template <class Pool, template <class> class Pixel>
void pool_f32(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
              const float* in, int32_t pad_left, int32_t rows, int32_t kw)
{
    if (ow <= 0 || ch <= 0)
        return;
    const int64_t row = static_cast<int64_t>(iw) * cs;
    Pool pool{};
    for (int32_t ox = 0; ox < ow; ++ox) {
        int32_t b, e;
        tap_range(ox, stride, pad_left, kw, iw, &b, &e);
        float* o = out + static_cast<int64_t>(ox) * cs;
        if (!pool.window(rows, b, e)) {
            for (int32_t c = 0; c < ch; ++c)
                o[c] = Pool::empty_value;
            continue;
        }
        Pixel<Pool>{}(o, in, row, ch, cs, rows, b, e, pool);
    }
}

} // namespace
} // namespace kestrune

using namespace kestrune;

void maxpool_f32_portable(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
                          const float* in, int32_t pad_left, int32_t rows, int32_t kw)
{
    pool_f32<MaxPool, PixelPortable>(ow, ch, cs, out, iw, stride, in, pad_left, rows, kw);
}

void avgpool_f32_portable(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
                          const float* in, int32_t pad_left, int32_t rows, int32_t kw)
{
    pool_f32<AvgPool, PixelPortable>(ow, ch, cs, out, iw, stride, in, pad_left, rows, kw);
}

void kernel_maxpool_f32(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
                        const float* in, int32_t pad_left, int32_t, int32_t rows, int32_t kw)
{
    pool_f32<MaxPool, PixelBody>(ow, ch, cs, out, iw, stride, in, pad_left, rows, kw);
}

#if defined(__x86_64__)
const kestrune::pool_wide_table* kestrune::pool_wide(void)
{
    static const pool_wide_table* const chosen = cpu_isa_avx512() ? pool_table_avx512()
                                                 : cpu_isa_avx2()  ? pool_table_avx2()
                                                                   : nullptr;
    return chosen;
}
#endif

void kernel_avgpool_f32(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
                        const float* in, int32_t pad_left, int32_t, int32_t rows, int32_t kw)
{
#if defined(__x86_64__)
    if (const pool_wide_table* w = pool_wide()) {
        w->avg_f32(ow, ch, cs, out, iw, stride, in, pad_left, rows, kw);
        return;
    }
#endif
    pool_f32<AvgPool, PixelBody>(ow, ch, cs, out, iw, stride, in, pad_left, rows, kw);
}

namespace kestrune {
namespace {

/* body(in) with in typed by the integer element type (INT8 .. UINT32);
 * called once per row. */
template <class Body>
void by_int_type(uint32_t type, const void* in, Body body)
{
    switch (type) {
    case NN_TYPE_I8: body(static_cast<const int8_t*>(in)); break;
    case NN_TYPE_U8: body(static_cast<const uint8_t*>(in)); break;
    case NN_TYPE_I16: body(static_cast<const int16_t*>(in)); break;
    case NN_TYPE_U16: body(static_cast<const uint16_t*>(in)); break;
    case NN_TYPE_I32: body(static_cast<const int32_t*>(in)); break;
    case NN_TYPE_U32: body(static_cast<const uint32_t*>(in)); break;
    default: break;
    }
}

/* fold(so far, value) over channel c of the window rows x [b, e), in 64 bits. */
template <typename T, class Fold>
inline int64_t window_fold(const T* in, int64_t row, int32_t cs, int32_t c, int32_t rows,
                           int32_t b, int32_t e, int64_t acc, Fold fold)
{
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = b; x < e; ++x)
            acc = fold(acc, static_cast<int64_t>(in[r * row + static_cast<int64_t>(x) * cs + c]));
    return acc;
}

#ifdef __ARM_NEON
/* Window sums of eight channels of 8-bit values from in (channel c of
 * column x of window row r at in[r * row + x * cs]) into sum: the taps added
 * in 16-bit lanes, at most 255 of them (|sum| <= 255 * 128 or 255 * 255) before
 * each widening into the 32-bit lanes.  Exact for windows below 2^23 taps. */
template <typename T>
inline void window_sum8(const T* in, int64_t row, int32_t cs, int32_t rows, int32_t b, int32_t e,
                        int32_t* sum)
{
    constexpr bool is_signed = std::is_signed<T>::value;
    int32x4_t lo = vdupq_n_s32(0), hi = vdupq_n_s32(0);
    int16x8_t part = vdupq_n_s16(0);
    int32_t taps = 0;
    const auto flush = [&]() __attribute__((always_inline)) {
        if (is_signed) {
            lo = vaddw_s16(lo, vget_low_s16(part));
            hi = vaddw_high_s16(hi, part);
        } else {
            const uint16x8_t u = vreinterpretq_u16_s16(part);
            lo = vreinterpretq_s32_u32(vaddw_u16(vreinterpretq_u32_s32(lo), vget_low_u16(u)));
            hi = vreinterpretq_s32_u32(vaddw_high_u16(vreinterpretq_u32_s32(hi), u));
        }
        part = vdupq_n_s16(0);
        taps = 0;
    };
    for (int32_t r = 0; r < rows; ++r) {
        const T* p = in + r * row + static_cast<int64_t>(b) * cs;
        for (int32_t x = b; x < e; ++x, p += cs) {
            if (is_signed)
                part = vaddw_s8(part, vld1_s8(reinterpret_cast<const int8_t*>(p)));
            else
                part = vreinterpretq_s16_u16(
                    vaddw_u8(vreinterpretq_u16_s16(part), vld1_u8(reinterpret_cast<const uint8_t*>(p))));
            if (++taps == 255)
                flush();
        }
    }
    flush();
    vst1q_s32(sum, lo);
    vst1q_s32(sum + 4, hi);
}

/* Window sums of 16 * G channels of 8-bit values from in into acc (four
 * channels a vector, in order): each tap's 16 * G bytes loaded at once and
 * added into 16-bit lanes, which take at most 255 taps before they are
 * widened into the 32-bit sums.  The runs of taps are those of TapRuns.
 * Exact for windows below 2^23 taps. */
template <typename T, int G>
inline void window_sums(const T* in, int64_t row, int32_t cs, int32_t rows, int32_t b, int32_t e,
                        int32x4_t (&acc)[4 * G])
{
    constexpr bool is_signed = std::is_signed<T>::value;
    int16x8_t part[2 * G];
    for (int i = 0; i < 4 * G; ++i)
        acc[i] = vdupq_n_s32(0);
    for (int i = 0; i < 2 * G; ++i)
        part[i] = vdupq_n_s16(0);
    const auto flush = [&]() __attribute__((always_inline)) {
        for (int i = 0; i < 2 * G; ++i) {
            if (is_signed) {
                acc[2 * i] = vaddw_s16(acc[2 * i], vget_low_s16(part[i]));
                acc[2 * i + 1] = vaddw_high_s16(acc[2 * i + 1], part[i]);
            } else {
                const uint16x8_t u = vreinterpretq_u16_s16(part[i]);
                acc[2 * i] = vreinterpretq_s32_u32(
                    vaddw_u16(vreinterpretq_u32_s32(acc[2 * i]), vget_low_u16(u)));
                acc[2 * i + 1] = vreinterpretq_s32_u32(
                    vaddw_high_u16(vreinterpretq_u32_s32(acc[2 * i + 1]), u));
            }
            part[i] = vdupq_n_s16(0);
        }
    };
    const auto add = [&](const T* p) __attribute__((always_inline)) {
        int8x16_t x[G];
        if constexpr (G == 2) {
            const int8x16x2_t q = vld1q_s8_x2(reinterpret_cast<const int8_t*>(p));
            x[0] = q.val[0];
            x[1] = q.val[1];
        } else {
            for (int g = 0; g < G; ++g)
                x[g] = vld1q_s8(reinterpret_cast<const int8_t*>(p) + 16 * g);
        }
        for (int g = 0; g < G; ++g) {
            if (is_signed) {
                part[2 * g] = vaddw_s8(part[2 * g], vget_low_s8(x[g]));
                part[2 * g + 1] = vaddw_high_s8(part[2 * g + 1], x[g]);
            } else {
                const uint8x16_t u = vreinterpretq_u8_s8(x[g]);
                part[2 * g] = vreinterpretq_s16_u16(
                    vaddw_u8(vreinterpretq_u16_s16(part[2 * g]), vget_low_u8(u)));
                part[2 * g + 1] = vreinterpretq_s16_u16(
                    vaddw_high_u8(vreinterpretq_u16_s16(part[2 * g + 1]), u));
            }
        }
    };
    walk_taps_255(in, row, cs, rows, b, e, add, flush);
}

/* The average's output stage in vector lanes, for INT8 and UINT8 outputs:
 * rounding_divide by the tap count, the rescale of apply_multiplier and the
 * saturating store, lane for lane the same values as the scalar rule.  The
 * division goes through float: a window sum of 8-bit values over n <= 65535
 * taps, moved n / 2 away from zero, stays below 2^24 in magnitude, so it and
 * n are exact floats and the correctly rounded quotient truncates to the
 * integer quotient (it could only reach the next integer if |a| / n came
 * within 2^-24 relative of it, but it stays at least 1 / n below it).  The
 * rounding doubling high multiply is mul_q31 for every multiplier but
 * INT32_MIN, and round_shift's halves away from zero come from the bits
 * shifted out, for right shifts up to 31. */
struct AvgStage : avg_stage_params {
    using avg_stage_params::avg_stage_params;

    int32x4_t value(int32x4_t sum, int32_t n) const
    {
        const int32x4_t sign = vshrq_n_s32(sum, 31);
        const int32x4_t half = vsubq_s32(veorq_s32(vdupq_n_s32(n / 2), sign), sign);
        const float32x4_t q = vdivq_f32(vcvtq_f32_s32(vaddq_s32(sum, half)),
                                        vdupq_n_f32(static_cast<float>(n)));
        int32x4_t avg = vcvtq_s32_f32(q);
        if (!rescale)
            return avg;
        const int32x4_t x = vshlq_s32(vqsubq_s32(avg, vdupq_n_s32(z_in)), vdupq_n_s32(left));
        const int32x4_t h = vqrdmulhq_s32(x, vdupq_n_s32(mult));
        /* h / 2^right, halves away from zero: the floor, plus one when the
         * bits shifted out exceed half (or reach it, for h >= 0) */
        const int32x4_t mask = vdupq_n_s32(static_cast<int32_t>((1ull << right) - 1));
        const int32x4_t threshold =
            vsubq_s32(vshrq_n_s32(mask, 1), vshrq_n_s32(h, 31));
        const int32x4_t floor = vshlq_s32(h, vdupq_n_s32(-right));
        const uint32x4_t up = vcgtq_s32(vandq_s32(h, mask), threshold);
        const int32x4_t r = vsubq_s32(floor, vreinterpretq_s32_u32(up));
        return vqaddq_s32(r, vdupq_n_s32(z_out));
    }

    /* Eight outputs from their window sums. */
    void store8(void* out, int64_t i, int32x4_t lo, int32x4_t hi, int32_t n) const
    {
        const int16x8_t v = vcombine_s16(vqmovn_s32(value(lo, n)), vqmovn_s32(value(hi, n)));
        if (to_u8)
            vst1_u8(static_cast<uint8_t*>(out) + i, vqmovun_s16(v));
        else
            vst1_s8(static_cast<int8_t*>(out) + i, vqmovn_s16(v));
    }
};
#endif

} // namespace
} // namespace kestrune

void kernel_maxpool_quant(int32_t ow, int32_t ch, int32_t cs, void* out, int32_t iw, int32_t stride,
                          const void* in, int32_t pad_left, int32_t, int32_t rows, int32_t kw,
                          const nn_quant_params* in_q)
{
    const uint32_t type = in_q ? in_q->type : 0;
    if (ow <= 0 || ch <= 0)
        return;
    const int64_t row = static_cast<int64_t>(iw) * cs;
    by_int_type(type, in, [=](auto px) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(px)>>;
        T* o = static_cast<T*>(out);
        for (int32_t ox = 0; ox < ow; ++ox) {
            int32_t b, e;
            tap_range(ox, stride, pad_left, kw, iw, &b, &e);
            for (int32_t c = 0; c < ch; ++c) {
                /* the type's least value when the window is empty */
                const int64_t m = window_fold(px, row, cs, c, rows, b, e,
                                              std::numeric_limits<T>::min(),
                                              [](int64_t a, int64_t v) { return v > a ? v : a; });
                o[static_cast<int64_t>(ox) * cs + c] = static_cast<T>(m);
            }
        }
    });
}

namespace kestrune {
namespace {

/* The average pool of quantised rows; Lanes picks the 8-bit channel blocks
 * of the target (NEON, or the compiler's vectors elsewhere) over the scalar
 * fold of every channel. */
template <bool Lanes>
void avgpool_quant(int32_t ow, int32_t ch, int32_t cs, void* out, int32_t iw, int32_t stride,
                   const void* in, int32_t pad_left, int32_t rows, int32_t kw,
                   const nn_quant_params* in_q, const nn_quant_params* out_q)
{
    const uint32_t type = in_q ? in_q->type : 0, out_type = out_q ? out_q->type : 0;
    if (ow <= 0 || ch <= 0)
        return;
    const int32_t z_in = quant_zero(in_q), z_out = quant_zero(out_q);
    const float m = quant_scale(in_q) / quant_scale(out_q);
    const bool rescale = !scales_close(fabsf(m - 1.0f));
    int32_t mult, shift;
    quantize_multiplier(&mult, &shift, m);
    const int64_t row = static_cast<int64_t>(iw) * cs;
#ifdef __ARM_NEON
    const AvgStage stage(out_type, rescale, z_in, z_out, mult, shift);
#elif defined(__x86_64__)
    const avg_stage stage(out_type, rescale, z_in, z_out, mult, shift);
#endif
    by_int_type(type, in, [=](auto px) {
        for (int32_t ox = 0; ox < ow; ++ox) {
            int32_t b, e;
            tap_range(ox, stride, pad_left, kw, iw, &b, &e);
            const int32_t n = rows > 0 ? rows * (e - b) : 0;
            const int64_t o = static_cast<int64_t>(ox) * cs;
            const auto finish = [&](int32_t c, int64_t sum) __attribute__((always_inline)) {
                int64_t avg = n > 0 ? rounding_divide(saturate_i32(sum), n) : z_in;
                if (rescale)
                    avg = static_cast<int64_t>(z_out) +
                          apply_multiplier(saturate_i32(avg - z_in), mult, shift);
                quant_store(out, static_cast<size_t>(o + c), avg, out_type);
            };
            int32_t c = 0;
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(px)>>;
#ifdef __ARM_NEON
            /* 8-bit values: 32 channels' window sums in vector lanes, then
             * eight, through the output stage in lanes where it applies */
            if constexpr (Lanes && sizeof(T) == 1)
                if (n < (1 << 23)) {
                    const bool lanes = stage.lanes_for(n);
                    for (; c + 32 <= ch; c += 32) {
                        int32x4_t acc[8];
                        window_sums<T, 2>(px + c, row, cs, rows, b, e, acc);
                        if (lanes) {
                            for (int j = 0; j < 4; ++j)
                                stage.store8(out, o + c + 8 * j, acc[2 * j], acc[2 * j + 1], n);
                        } else {
                            int32_t sums[32];
                            for (int j = 0; j < 8; ++j)
                                vst1q_s32(sums + 4 * j, acc[j]);
                            for (int j = 0; j < 32; ++j)
                                finish(c + j, sums[j]);
                        }
                    }
                    for (; c + 8 <= ch; c += 8) {
                        int32_t sums[8];
                        window_sum8(px + c, row, cs, rows, b, e, sums);
                        if (lanes)
                            stage.store8(out, o + c, vld1q_s32(sums), vld1q_s32(sums + 4), n);
                        else
                            for (int j = 0; j < 8; ++j)
                                finish(c + j, sums[j]);
                    }
                }
#else
#if defined(__x86_64__)
            /* 8-bit values: the widest table's blocks of window sums,
             * through its output stage in lanes where it applies */
            if constexpr (Lanes && sizeof(T) == 1)
                if (const pool_wide_table* w = pool_wide()) {
                    const bool lanes = stage.lanes_for(n);
                    for (; c + w->block <= ch && n < (1 << 23); c += w->block) {
                        int32_t sums[64];
                        if constexpr (std::is_signed<T>::value)
                            w->sums_i8(px + c, row, cs, rows, b, e, sums);
                        else
                            w->sums_u8(px + c, row, cs, rows, b, e, sums);
                        if (lanes)
                            w->stage_8(&stage, n, sums, static_cast<uint8_t*>(out) + o + c);
                        else
                            for (int32_t j = 0; j < w->block; ++j)
                                finish(c + j, sums[j]);
                    }
                }
#endif
            /* 8-bit values: sixteen channels' window sums, the taps' rows
             * read in order (the compiler's vector lanes) */
            if constexpr (Lanes && sizeof(T) == 1)
                for (; c + 16 <= ch && n < (1 << 23); c += 16) {
                    int32_t sums[16] = {};
                    for (int32_t r = 0; r < rows; ++r)
                        for (int32_t x = b; x < e; ++x) {
                            const T* p = px + r * row + static_cast<int64_t>(x) * cs + c;
                            for (int j = 0; j < 16; ++j)
                                sums[j] += p[j];
                        }
                    for (int j = 0; j < 16; ++j)
                        finish(c + j, sums[j]);
                }
#endif
            for (; c < ch; ++c)
                finish(c, window_fold(px, row, cs, c, rows, b, e, 0,
                                      [](int64_t a, int64_t v) { return a + v; }));
        }
    });
}

} // namespace
} // namespace kestrune

void avgpool_quant_portable(int32_t ow, int32_t ch, int32_t cs, void* out, int32_t iw, int32_t stride,
                            const void* in, int32_t pad_left, int32_t rows, int32_t kw,
                            const nn_quant_params* in_q, const nn_quant_params* out_q)
{
    avgpool_quant<false>(ow, ch, cs, out, iw, stride, in, pad_left, rows, kw, in_q, out_q);
}

void kernel_avgpool_quant(int32_t ow, int32_t ch, int32_t cs, void* out, int32_t iw, int32_t stride,
                          const void* in, int32_t pad_left, int32_t, int32_t rows, int32_t kw,
                          const nn_quant_params* in_q, const nn_quant_params* out_q)
{
    avgpool_quant<true>(ow, ch, cs, out, iw, stride, in, pad_left, rows, kw, in_q, out_q);
}
