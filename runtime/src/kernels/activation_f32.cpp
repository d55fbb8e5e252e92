/* FLOAT32 activation kernels. */
#include <math.h>

#include "kernels/activation_ops.h"
#include "kernels/eltwise_x86.h"
#include "kernels/kernels.h"
#include "kernels/portable.h"

#ifdef __ARM_NEON
#include <arm_neon.h>
#endif

namespace kestrune {
namespace {

template <class F>
void unary_portable(float* out, int32_t count, const float* in, F f)
{
    for (int32_t i = 0; i < count; ++i)
        out[i] = f(in[i]);
}

#ifdef __ARM_NEON
/* Block elements per step (a multiple of four), the rest singly. */
template <int Block, class F>
void unary_neon(float* out, int32_t count, const float* in, F f)
{
    static_assert(Block % 4 == 0, "whole vectors per block");
    int32_t i = 0;
    for (; i + Block <= count; i += Block)
        for (int j = 0; j < Block; j += 4)
            vst1q_f32(out + i + j, f(vld1q_f32(in + i + j)));
    for (; i < count; ++i)
        out[i] = f(in[i]);
}
#endif

#if defined(__x86_64__)
/* The wide table's body of an activation. */
inline void unary_wide(const eltwise_wide_table* w, float* o, int32_t n, const float* x, Relu)
{
    w->relu(o, n, x);
}
inline void unary_wide(const eltwise_wide_table* w, float* o, int32_t n, const float* x, Relu6)
{
    w->relu6(o, n, x);
}
inline void unary_wide(const eltwise_wide_table* w, float* o, int32_t n, const float* x,
                       SigmoidFast)
{
    w->sigmoid_fast(o, n, x);
}
inline void unary_wide(const eltwise_wide_table* w, float* o, int32_t n, const float* x, Exp)
{
    w->exp(o, n, x);
}
inline void unary_wide(const eltwise_wide_table* w, float* o, int32_t n, const float* x, Sigmoid)
{
    w->sigmoid(o, n, x);
}
inline void unary_wide(const eltwise_wide_table* w, float* o, int32_t n, const float* x, Swish)
{
    w->swish(o, n, x);
}
inline void unary_wide(const eltwise_wide_table* w, float* o, int32_t n, const float* x,
                       LeakyRelu f)
{
    w->leaky_relu(o, n, x, f.alpha);
}
#endif

/* The entry body: Block is the NEON step. */
template <int Block, class F>
void unary(float* out, int32_t count, const float* in, F f)
{
    if (count <= 0)
        return;
#ifdef __ARM_NEON
    unary_neon<Block>(out, count, in, f);
#else
#if defined(__x86_64__)
    /* In place or apart: a partly overlapping output runs in order. */
    if (const eltwise_wide_table* w = eltwise_wide())
        if (eltwise_vector_safe(out, in, (size_t)count, sizeof(float))) {
            unary_wide(w, out, count, in, f);
            return;
        }
#endif
    unary_portable(out, count, in, f);
#endif
}

void prelu_portable(float* out, int32_t rows, const float* in, int32_t k, const float* slope)
{
    const Prelu f;
    for (int32_t r = 0; r < rows; ++r) {
        const float* x = in + static_cast<int64_t>(r) * k;
        float* y = out + static_cast<int64_t>(r) * k;
        for (int32_t j = 0; j < k; ++j)
            y[j] = f(x[j], slope[j]);
    }
}

#ifdef __ARM_NEON
void prelu_neon(float* out, int32_t rows, const float* in, int32_t k, const float* slope)
{
    const Prelu f;
    for (int32_t r = 0; r < rows; ++r) {
        const float* x = in + static_cast<int64_t>(r) * k;
        float* y = out + static_cast<int64_t>(r) * k;
        int32_t j = 0;
        for (; j + 4 <= k; j += 4)
            vst1q_f32(y + j, f(vld1q_f32(x + j), vld1q_f32(slope + j)));
        for (; j < k; ++j)
            y[j] = f(x[j], slope[j]);
    }
}
#endif

/* One softmax row: m the first value, replaced by each greater one; e =
 * expf(x - m) written to out and summed in double in order; out divided by
 * the sum rounded to float. */
void softmax_portable(float* out, int32_t n, const float* in)
{
    float m = in[0];
    for (int32_t i = 1; i < n; ++i)
        if (in[i] > m)
            m = in[i];
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const float e = expf(in[i] - m);
        out[i] = e;
        sum += e;
    }
    const float s = (float)sum;
    for (int32_t i = 0; i < n; ++i)
        out[i] = out[i] / s;
}

#if defined(__aarch64__) && defined(__ARM_NEON)
/* The first rest (1 to 3) values at p in a vector of -infinity. */
inline float32x4_t load_part(const float* p, int32_t rest)
{
    float32x4_t v = vld1q_lane_f32(p, vdupq_n_f32(-__builtin_inff()), 0);
    if (rest > 1)
        v = vld1q_lane_f32(p + 1, v, 1);
    if (rest > 2)
        v = vld1q_lane_f32(p + 2, v, 2);
    return v;
}

inline void store_part(float* p, int32_t rest, float32x4_t v)
{
    vst1q_lane_f32(p, v, 0);
    if (rest > 1)
        vst1q_lane_f32(p + 1, v, 1);
    if (rest > 2)
        vst1q_lane_f32(p + 2, v, 2);
}

/* The portable row's values, four lanes at a time.  A maximum that skips
 * NaNs gives the same outputs: a NaN anywhere makes every output NaN, and
 * one in front is taken as m, as the portable body takes it.  +0 and -0 as
 * m give the same differences but for -0 - m, whose exp is 1 either way.
 * The lanes past the row hold -infinity, whose exp, 0, adds nothing. */
void softmax_neon(float* out, int32_t n, const float* in)
{
    const int32_t whole = n & ~3, rest = n & 3;
    float32x4_t vm = vdupq_n_f32(in[0]);
    for (int32_t i = 0; i < whole; i += 4)
        vm = vmaxnmq_f32(vm, vld1q_f32(in + i));
    if (rest)
        vm = vmaxnmq_f32(vm, load_part(in + whole, rest));
    const float32x4_t m = in[0] != in[0] ? vdupq_n_f32(in[0]) : vdupq_n_f32(vmaxnmvq_f32(vm));
    double sum = 0.0;
    auto add = [&sum](float32x4_t e) {
        const float64x2_t lo = vcvt_f64_f32(vget_low_f32(e)), hi = vcvt_high_f64_f32(e);
        sum += vgetq_lane_f64(lo, 0);
        sum += vgetq_lane_f64(lo, 1);
        sum += vgetq_lane_f64(hi, 0);
        sum += vgetq_lane_f64(hi, 1);
    };
    for (int32_t i = 0; i < whole; i += 4) {
        const float32x4_t e = expf_neon(vsubq_f32(vld1q_f32(in + i), m));
        vst1q_f32(out + i, e);
        add(e);
    }
    float32x4_t last = vdupq_n_f32(0.0f);
    if (rest) {
        last = expf_neon(vsubq_f32(load_part(in + whole, rest), m));
        add(last);
    }
    const float32x4_t s = vdupq_n_f32((float)sum);
    for (int32_t i = 0; i < whole; i += 4)
        vst1q_f32(out + i, vdivq_f32(vld1q_f32(out + i), s));
    if (rest)
        store_part(out + whole, rest, vdivq_f32(last, s));
}
#endif

} // namespace
} // namespace kestrune

using namespace kestrune;

void softmax_f32_portable(float* out, int32_t length, const float* in)
{
    if (length > 0)
        softmax_portable(out, length, in);
}

void sigmoid_f32_portable(float* out, int32_t count, const float* in)
{
    unary_portable(out, count, in, Sigmoid{});
}

void exp_f32_portable(float* out, int32_t count, const float* in)
{
    unary_portable(out, count, in, Exp{});
}

void kernel_exp_f32(float* out, int32_t count, const float* in)
{
    unary<4>(out, count, in, Exp{});
}

void kernel_softmax_f32(float* out, int32_t length, const float* in)
{
    if (length <= 0)
        return;
#if defined(__aarch64__) && defined(__ARM_NEON)
    softmax_neon(out, length, in);
#else
#if defined(__x86_64__)
    /* A row shorter than this costs more in the wide body's partial vector
     * (measured: 10 values 90 ns against 43 ns) than its lanes save. */
    constexpr int32_t kWideRow = 32;
    if (const eltwise_wide_table* w = length >= kWideRow ? eltwise_wide() : nullptr)
        if (eltwise_vector_safe(out, in, (size_t)length, sizeof(float))) {
            w->softmax(out, length, in);
            return;
        }
#endif
    softmax_portable(out, length, in);
#endif
}

void relu_f32_portable(float* out, int32_t count, const float* in)
{
    unary_portable(out, count, in, Relu{});
}
void relu6_f32_portable(float* out, int32_t count, const float* in)
{
    unary_portable(out, count, in, Relu6{});
}
void sigmoid_fast_f32_portable(float* out, int32_t count, const float* in)
{
    unary_portable(out, count, in, SigmoidFast{});
}
void swish_f32_portable(float* out, int32_t count, const float* in)
{
    unary_portable(out, count, in, Swish{});
}
void leaky_relu_f32_portable(float* out, int32_t count, const float* in, float alpha)
{
    unary_portable(out, count, in, LeakyRelu{alpha});
}
void prelu_f32_portable(float* out, int32_t rows, const float* in, int32_t k, const float* slope)
{
    if (k > 0)
        prelu_portable(out, rows, in, k, slope);
}

void kernel_relu_f32(float* out, int32_t count, const float* in)
{
    unary<48>(out, count, in, Relu{});
}
void kernel_relu6_f32(float* out, int32_t count, const float* in)
{
    unary<48>(out, count, in, Relu6{});
}
void kernel_sigmoid_fast_f32(float* out, int32_t count, const float* in)
{
    unary<4>(out, count, in, SigmoidFast{});
}
void kernel_swish_f32(float* out, int32_t count, const float* in)
{
    unary<4>(out, count, in, Swish{});
}
void kernel_leaky_relu_f32(float* out, int32_t count, const float* in, float alpha)
{
    unary<4>(out, count, in, LeakyRelu{alpha});
}

void kernel_sigmoid_f32(float* out, int32_t count, const float* in)
{
    unary<4>(out, count, in, Sigmoid{});
}

void kernel_tanh_f32(float* out, int32_t count, const float* in)
{
    for (int32_t i = 0; i < count; ++i)
        out[i] = tanhf(in[i]);
}

void kernel_prelu_f32(float* out, int32_t rows, const float* in, int32_t k, const float* slope)
{
    if (rows <= 0 || k <= 0)
        return;
#ifdef __ARM_NEON
    prelu_neon(out, rows, in, k, slope);
#else
#if defined(__x86_64__)
    if (const eltwise_wide_table* w = eltwise_wide())
        if (eltwise_vector_safe(out, in, (size_t)rows * (size_t)k, sizeof(float))) {
            w->prelu(out, rows, in, k, slope);
            return;
        }
#endif
    prelu_portable(out, rows, in, k, slope);
#endif
}
