// The depthwise convolution never reads outside its input, filter or bias:
// each placed against an inaccessible page of its own (guard_page.h), for
// input shapes H, W in 1..9 and C in 2..33 with windows, strides, paddings
// and dilations walked along them, FLOAT32 and INT8, through the operator
// (which picks the whole-row 3x3 kernels or the per-tap ones; on x86-64 the
// widest body, or the one KESTRUNE_KERNELS caps it at); results against a
// double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "guard_page.h"
#include "kestrune/nn.h"
#include "ops/ref.h"

namespace {

using guard::Tensor;

struct Geometry {
    int32_t kh, kw, stride, top, bottom, left, right, dilation;
};

// Windows of 1 to 3 taps (3x3 most often: the whole-row kernels), strides 1
// to 3, padding 0 to 2 on each side, dilation 1 or 2.
std::vector<Geometry> geometries()
{
    std::vector<Geometry> v;
    for (int32_t k : {3, 1, 2})
        for (int32_t s = 1; s <= 3; ++s)
            for (int32_t lo = 0; lo <= 2; ++lo)
                for (int32_t hi = 0; hi <= 2; ++hi)
                    for (int32_t d = 1; d <= 2; ++d)
                        v.push_back({k, k == 2 ? 3 : k, s, lo, hi, hi, lo, d});
    return v;
}

// The most output rows the shape check accepts: every window starts inside
// the padded extent.
int32_t most_outputs(int32_t extent, int32_t stride, int32_t pads)
{
    return (extent + pads - 1) / stride + 1;
}

struct Case {
    int32_t h, w, ch;
    Geometry g;
    int32_t oh() const { return most_outputs(h, g.stride, g.top + g.bottom); }
    int32_t ow() const { return most_outputs(w, g.stride, g.left + g.right); }
    // The operator refuses a dilated window wider than the padded input.
    bool accepted() const
    {
        return g.dilation == 1 || ((g.kh - 1) * g.dilation + 1 <= h + g.top + g.bottom &&
                                   (g.kw - 1) * g.dilation + 1 <= w + g.left + g.right);
    }
};

// Sum of in * w over the window of output (y, x), channel c, in double
// precision, and the sum of the terms' magnitudes.
template <typename In, typename W>
void window_sum(const Case& k, const In* in, const W* f, int32_t y, int32_t x, int32_t c,
                double z_in, double* sum, double* size)
{
    *sum = 0.0;
    *size = 0.0;
    for (int32_t ky = 0; ky < k.g.kh; ++ky)
        for (int32_t kx = 0; kx < k.g.kw; ++kx) {
            const int32_t iy = y * k.g.stride - k.g.top + ky * k.g.dilation;
            const int32_t ix = x * k.g.stride - k.g.left + kx * k.g.dilation;
            if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w)
                continue;
            const double t = ((double)in[((size_t)iy * k.w + ix) * k.ch + c] - z_in) *
                             (double)f[((size_t)ky * k.g.kw + kx) * k.ch + c];
            *sum += t;
            *size += std::fabs(t);
        }
}

struct Operands {
    Tensor in{9 * 9 * 33 * 4}, filter{9 * 33 * 4}, bias{33 * 4}, out{13 * 13 * 33 * 4};
};

// Walks the shapes, `per_shape` geometries each, the geometry list at a
// pace of its own; run(case) returns false to stop.  One channel is an
// ordinary convolution (groups 1), not a depthwise one: channels from 2.
template <class Run>
int64_t sweep(int per_shape, Run run)
{
    const std::vector<Geometry> all = geometries();
    int64_t cases = 0;
    size_t turn = 0;
    for (int32_t h = 1; h <= 9; ++h)
        for (int32_t w = 1; w <= 9; ++w)
            for (int32_t ch = 2; ch <= 33; ++ch)
                for (int j = 0; j < per_shape; ++j, ++turn) {
                    const Case k = {h, w, ch, all[(turn * 5 + (size_t)ch) % all.size()]};
                    if (!k.accepted())
                        continue;
                    if (!run(k))
                        return cases;
                    ++cases;
                }
    return cases;
}

TEST(DepthwiseEdges, FloatAgainstTheGuardPage)
{
    Operands t;
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    const auto values = [&](size_t n) {
        std::vector<float> v(n);
        for (auto& e : v)
            e = d(rng);
        return v;
    };
    const int64_t n = sweep(1, [&](const Case& k) {
        const int32_t oh = k.oh(), ow = k.ow(), ch = k.ch;
        const int32_t activation = (oh + ow + ch) % 2;  // none or RELU
        const float* x = t.in.assign<float>(NN_TYPE_F32, {1, k.h, k.w, ch}, values((size_t)k.h * k.w * ch));
        const float* f = t.filter.assign<float>(NN_TYPE_F32, {k.g.kh, k.g.kw, 1, ch},
                                                values((size_t)k.g.kh * k.g.kw * ch));
        const float* b = t.bias.assign<float>(NN_TYPE_F32, {ch}, values((size_t)ch));
        float* y = t.out.assign<float>(NN_TYPE_F32, {1, oh, ow, ch},
                                       std::vector<float>((size_t)oh * ow * ch, 0.0f));
        EXPECT_TRUE(x && f && b && y);
        if (!x || !f || !b || !y)
            return false;
        const int32_t strides[4] = {1, k.g.stride, k.g.stride, 1};
        const int32_t pads[8] = {0, 0, k.g.top, k.g.bottom, k.g.left, k.g.right, 0, 0};
        const int32_t dilations[4] = {1, k.g.dilation, k.g.dilation, 1};
        const int status = nn_conv_ex(t.out, nullptr, t.in, t.filter, t.bias, strides, pads,
                                      dilations, ch, activation);
        EXPECT_EQ(status, 0);
        for (int32_t oy = 0; oy < oh; ++oy)
            for (int32_t ox = 0; ox < ow; ++ox)
                for (int32_t c = 0; c < ch; ++c) {
                    double sum, size;
                    window_sum(k, x, f, oy, ox, c, 0.0, &sum, &size);
                    sum += b[c];
                    if (activation == 1 && sum < 0.0)
                        sum = 0.0;
                    const double got = y[((size_t)oy * ow + ox) * ch + c];
                    if (std::fabs(got - sum) > 1e-5 * (1.0 + size + std::fabs(b[c]))) {
                        ADD_FAILURE() << k.h << "x" << k.w << "x" << ch << " window " << k.g.kh
                                      << "x" << k.g.kw << " stride " << k.g.stride << " padding "
                                      << k.g.top << "," << k.g.bottom << "," << k.g.left << ","
                                      << k.g.right << " dilation " << k.g.dilation << " at " << oy
                                      << "," << ox << "," << c << ": " << got << " for " << sum;
                        return false;
                    }
                }
        return status == 0;
    });
    printf("FLOAT32 depthwise cases: %lld\n", (long long)n);
}

// INT8 input, symmetric per-channel INT8 filter, INT32 bias, INT8 output,
// the multipliers and shifts the layer handler would attach: within one
// step of the double-precision requantisation of the exact sum.
TEST(DepthwiseEdges, Int8AgainstTheGuardPage)
{
    Operands t;
    std::mt19937 rng(22);
    std::uniform_int_distribution<int> d8(-128, 127), db(-3000, 3000);
    const float s_in = 0.02f, s_out = 0.05f;
    const int32_t z_in = 4, z_out = -3, z_w = 0;
    std::vector<float> s_w(33);
    std::vector<int32_t> zeros_w(33, z_w), mult(33), shifts(33);
    for (size_t c = 0; c < 33; ++c) {
        s_w[c] = 0.004f + 0.0005f * (float)c;
        ref::multiplier(s_in * s_w[c] / s_out, &mult[c], &shifts[c]);
    }
    nn_tensor_set_zeros(t.in, 1, const_cast<int32_t*>(&z_in), 0);
    nn_tensor_set_scales(t.in, 1, const_cast<float*>(&s_in), 0);
    nn_tensor_set_zeros(t.out, 1, const_cast<int32_t*>(&z_out), 0);
    nn_tensor_set_scales(t.out, 1, const_cast<float*>(&s_out), 0);
    nn_tensor_set_aux_object_by_name(t.filter, "filter_multiplier", mult.data(), nullptr, false, false);
    nn_tensor_set_aux_object_by_name(t.filter, "filter_shifts", shifts.data(), nullptr, false, false);
    const int64_t n = sweep(1, [&](const Case& k) {
        const int32_t oh = k.oh(), ow = k.ow(), ch = k.ch;
        const int32_t activation = (oh + ow + ch) % 3;  // none, RELU or RELU6
        std::vector<int8_t> xs((size_t)k.h * k.w * ch), fs((size_t)k.g.kh * k.g.kw * ch);
        std::vector<int32_t> bs((size_t)ch);
        for (auto& e : xs)
            e = (int8_t)d8(rng);
        for (auto& e : fs)
            e = (int8_t)d8(rng);
        for (auto& e : bs)
            e = db(rng);
        const int8_t* x = t.in.assign<int8_t>(NN_TYPE_I8, {1, k.h, k.w, ch}, xs);
        const int8_t* f = t.filter.assign<int8_t>(NN_TYPE_I8, {k.g.kh, k.g.kw, 1, ch}, fs);
        const int32_t* b = t.bias.assign<int32_t>(NN_TYPE_I32, {ch}, bs);
        int8_t* y = t.out.assign<int8_t>(NN_TYPE_I8, {1, oh, ow, ch},
                                         std::vector<int8_t>((size_t)oh * ow * ch, 0));
        EXPECT_TRUE(x && f && b && y);
        if (!x || !f || !b || !y)
            return false;
        nn_tensor_set_zeros(t.filter, (size_t)ch, zeros_w.data(), 0);
        nn_tensor_set_scales(t.filter, (size_t)ch, s_w.data(), 0);
        nn_tensor_set_axis(t.filter, 3);
        const int32_t strides[4] = {1, k.g.stride, k.g.stride, 1};
        const int32_t pads[8] = {0, 0, k.g.top, k.g.bottom, k.g.left, k.g.right, 0, 0};
        const int32_t dilations[4] = {1, k.g.dilation, k.g.dilation, 1};
        const int status = nn_conv_ex(t.out, nullptr, t.in, t.filter, t.bias, strides, pads,
                                      dilations, ch, activation);
        EXPECT_EQ(status, 0);
        const double six = std::nearbyint(6.0 / s_out) + z_out;
        for (int32_t oy = 0; oy < oh; ++oy)
            for (int32_t ox = 0; ox < ow; ++ox)
                for (int32_t c = 0; c < ch; ++c) {
                    double sum, size;
                    window_sum(k, x, f, oy, ox, c, z_in, &sum, &size);
                    double want = std::nearbyint((sum + b[c]) * s_in * s_w[(size_t)c] / s_out) + z_out;
                    if (activation >= 1)
                        want = std::fmax(want, (double)z_out);
                    if (activation == 2)
                        want = std::fmin(want, six);
                    want = std::fmin(127.0, std::fmax(-128.0, want));
                    const double got = y[((size_t)oy * ow + ox) * ch + c];
                    if (std::fabs(got - want) > 1.0) {
                        ADD_FAILURE() << k.h << "x" << k.w << "x" << ch << " window " << k.g.kh
                                      << "x" << k.g.kw << " stride " << k.g.stride << " padding "
                                      << k.g.top << "," << k.g.bottom << "," << k.g.left << ","
                                      << k.g.right << " dilation " << k.g.dilation << " activation "
                                      << activation << " at " << oy << "," << ox << "," << c << ": "
                                      << got << " for " << want;
                        return false;
                    }
                }
        return status == 0;
    });
    printf("INT8 depthwise cases: %lld\n", (long long)n);
}

}  // namespace
