// The depthwise convolution never reads outside its input, filter or bias:
// each placed against an inaccessible page of its own (guard_page.h), for
// input shapes H, W in 1..9 and C in 2..33 with windows, strides, paddings
// and dilations walked along them, FLOAT32 and INT8, through the operator
// (which picks the whole-row 3x3 kernels or the per-tap ones; on x86-64 the
// widest body, or the one KESTRUNE_KERNELS caps it at), and through each row
// kernel body directly (widths 1..9, channels 1..33, one to three window
// rows); results against a double-precision reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "guard_page.h"
#include "kernels/conv_kernels.h"
#include "kernels/conv_x86.h"
#include "kestrune/nn.h"
#include "ops/ref.h"
#include "wide_bodies.h"

namespace {

using guard::Tensor;

// One window's shape: height kh by width kw, a stride and a dilation shared by both axes, and
// padding given separately for each of the four sides.
struct Geometry {
    int32_t kh, kw, stride, top, bottom, left, right, dilation;
};

// Windows of 1 to 3 taps (3x3 most often: the whole-row kernels), strides 1
// to 3, padding 0 to 2 on each side, dilation 1 or 2.
std::vector<Geometry> geometries()
{
    std::vector<Geometry> v;
    // Gives 3*3*3*3*2 = 162 geometries. A k of 2 makes a 2x3 window, not 2x2. Left padding takes
    // `hi` and right takes `lo`, so the horizontal padding mirrors the vertical: lo 0 and hi 2
    // give top 0, bottom 2, left 2, right 0.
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
    // Counts the stride multiples s*stride with s*stride <= extent + pads - 1, so a window may
    // start on the last padded position and run past the padded edge. Example: extent 5, pads 2,
    // stride 2 gives (5+2-1)/2+1 = 4 outputs, starting at 0, 2, 4 and 6. The reference skips the
    // taps that fall off the end, the same as padding.
    return (extent + pads - 1) / stride + 1;
}

// One operator case: an input of h by w by ch with batch 1, plus a geometry. Its output extents
// are the largest the shape check accepts, not the unpadded "valid" ones.
struct Case {
    int32_t h, w, ch;
    Geometry g;
    int32_t oh() const { return most_outputs(h, g.stride, g.top + g.bottom); }
    int32_t ow() const { return most_outputs(w, g.stride, g.left + g.right); }
    // The operator refuses a dilated window wider than the padded input.
    bool accepted() const
    {
        // With dilation 1 every window is accepted. Otherwise the dilated span (k-1)*d+1 must fit
        // the padded extent on both axes. Example: kh 3 with dilation 2 spans 5 rows, so h 1 with
        // top+bottom 2 (3 rows) is refused.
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
    // Walks every tap of the window. Taps that land in padding or past the input are skipped, so
    // padding adds zero once the input's zero point is taken off.
    for (int32_t ky = 0; ky < k.g.kh; ++ky)
        for (int32_t kx = 0; kx < k.g.kw; ++kx) {
            // The tap's input row is the output row times the stride, minus the top padding, plus
            // the dilated offset of the tap. Example: y 1, stride 2, top 1, ky 2, dilation 2 gives
            // 2-1+4 = 5.
            const int32_t iy = y * k.g.stride - k.g.top + ky * k.g.dilation;
            const int32_t ix = x * k.g.stride - k.g.left + kx * k.g.dilation;
            if (iy < 0 || iy >= k.h || ix < 0 || ix >= k.w)
                continue;
            // The input is NHWC with batch 1, so its index is (iy*w+ix)*ch+c. The filter of shape
            // {kh,kw,1,ch} is indexed (ky*kw+kx)*ch+c, with channel c of the filter meeting only
            // channel c of the input.
            const double t = ((double)in[((size_t)iy * k.w + ix) * k.ch + c] - z_in) *
                             (double)f[((size_t)ky * k.g.kw + kx) * k.ch + c];
            *sum += t;
            *size += std::fabs(t);
        }
}

// Buffers are reused by every case of a test and sized for the largest case with four-byte
// elements. 13 is the most output rows: most_outputs(9, 1, 2+2) = (9+4-1)/1+1 = 13.
struct Operands {
    Tensor in{9 * 9 * 33 * 4}, filter{9 * 33 * 4}, bias{33 * 4}, out{13 * 13 * 33 * 4};
};

// Walks the shapes, `per_shape` geometries each, the geometry list at a
// pace of its own; run(case) returns false to stop.  One channel is an
// ordinary convolution (groups 1), not a depthwise one: channels from 2.
template <class Run>
int64_t sweep(int per_shape, Run run)
{
    // `turn` advances on every attempt, including refused ones, so the geometry index
    // (turn*5+ch)%162 drifts through the list apart from the shape loops. Example: turn 0 with ch
    // 2 picks entry 2, and turn 1 with ch 3 picks entry 8.
    const std::vector<Geometry> all = geometries();
    int64_t cases = 0;
    size_t turn = 0;
    // With per_shape 1 there are 9*9*32 = 2592 attempts. The returned count covers only accepted
    // cases that ran, and if run stops early it covers those before the stop.
    for (int32_t h = 1; h <= 9; ++h)
        for (int32_t w = 1; w <= 9; ++w)
            for (int32_t ch = 2; ch <= 33; ++ch)
                for (int j = 0; j < per_shape; ++j, ++turn) {
                    const Case k = {h, w, ch, all[(turn * 5 + (size_t)ch) % all.size()]};
                    // A refused case is neither run nor counted, but the loop increment still
                    // moves `turn` on.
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
    // The same buffers serve every case; each assign lays out the new shape and values against the
    // guard page. A null pointer means the assign failed, and it ends the sweep.
    Operands t;
    // A fixed seed keeps the values, and so any failing case, the same from run to run.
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
        // Alternates between no activation (0) and RELU (1) with the output shape.
        const int32_t activation = (oh + ow + ch) % 2;  // none or RELU
        const float* x = t.in.assign<float>(NN_TYPE_F32, {1, k.h, k.w, ch}, values((size_t)k.h * k.w * ch));
        const float* f = t.filter.assign<float>(NN_TYPE_F32, {k.g.kh, k.g.kw, 1, ch},
                                                values((size_t)k.g.kh * k.g.kw * ch));
        const float* b = t.bias.assign<float>(NN_TYPE_F32, {ch}, values((size_t)ch));
        // The output starts at zero, so a value the operator never wrote would show up as a
        // mismatch.
        float* y = t.out.assign<float>(NN_TYPE_F32, {1, oh, ow, ch},
                                       std::vector<float>((size_t)oh * ow * ch, 0.0f));
        EXPECT_TRUE(x && f && b && y);
        if (!x || !f || !b || !y)
            return false;
        // Strides, paddings and dilations are given per NHWC dimension: batch and channel take
        // stride 1, no padding and dilation 1. Paddings come as before/after pairs per dimension.
        const int32_t strides[4] = {1, k.g.stride, k.g.stride, 1};
        const int32_t pads[8] = {0, 0, k.g.top, k.g.bottom, k.g.left, k.g.right, 0, 0};
        const int32_t dilations[4] = {1, k.g.dilation, k.g.dilation, 1};
        // Passing ch as the group count, one group per channel, makes the convolution depthwise.
        const int status = nn_conv_ex(t.out, nullptr, t.in, t.filter, t.bias, strides, pads,
                                      dilations, ch, activation);
        EXPECT_EQ(status, 0);
        for (int32_t oy = 0; oy < oh; ++oy)
            for (int32_t ox = 0; ox < ow; ++ox)
                for (int32_t c = 0; c < ch; ++c) {
                    double sum, size;
                    // A FLOAT32 input has no zero point, hence 0.0.
                    window_sum(k, x, f, oy, ox, c, 0.0, &sum, &size);
                    sum += b[c];
                    if (activation == 1 && sum < 0.0)
                        sum = 0.0;
                    const double got = y[((size_t)oy * ow + ox) * ch + c];
                    // The tolerance scales with the sum of the term magnitudes and the bias.
                    // Example: size 10 and bias 1 allow 1e-5*12 = 1.2e-4.
                    if (std::fabs(got - sum) > 1e-5 * (1.0 + size + std::fabs(b[c]))) {
                        ADD_FAILURE() << k.h << "x" << k.w << "x" << ch << " window " << k.g.kh
                                      << "x" << k.g.kw << " stride " << k.g.stride << " padding "
                                      << k.g.top << "," << k.g.bottom << "," << k.g.left << ","
                                      << k.g.right << " dilation " << k.g.dilation << " at " << oy
                                      << "," << ox << "," << c << ": " << got << " for " << sum;
                        // Returning false stops the sweep at the first mismatch, with one report.
                        return false;
                    }
                }
        // A failed status also stops the sweep, even when every value matched.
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
    // The per-tensor input and output quantisation is the same for every case.
    const float s_in = 0.02f, s_out = 0.05f;
    // A filter zero point of 0 makes the filter quantisation symmetric.
    const int32_t z_in = 4, z_out = -3, z_w = 0;
    std::vector<float> s_w(33);
    std::vector<int32_t> zeros_w(33, z_w), mult(33), shifts(33);
    // Per-channel filter scales run from 0.004 at channel 0 to 0.004+0.0005*32 = 0.02 at channel
    // 32. ref::multiplier turns each real factor s_in*s_w/s_out into a multiplier and shift; for
    // channel 0 that factor is 0.02*0.004/0.05 = 0.0016.
    for (size_t c = 0; c < 33; ++c) {
        s_w[c] = 0.004f + 0.0005f * (float)c;
        ref::multiplier(s_in * s_w[c] / s_out, &mult[c], &shifts[c]);
    }
    // Set once before the sweep, since the input and output quantisation never changes.
    nn_tensor_set_zeros(t.in, 1, const_cast<int32_t*>(&z_in), 0);
    nn_tensor_set_scales(t.in, 1, const_cast<float*>(&s_in), 0);
    nn_tensor_set_zeros(t.out, 1, const_cast<int32_t*>(&z_out), 0);
    nn_tensor_set_scales(t.out, 1, const_cast<float*>(&s_out), 0);
    // All 33 multipliers and shifts are attached once; a case of ch channels uses the first ch of
    // them.
    nn_tensor_set_aux_object_by_name(t.filter, "filter_multiplier", mult.data(), nullptr, false, false);
    nn_tensor_set_aux_object_by_name(t.filter, "filter_shifts", shifts.data(), nullptr, false, false);
    const int64_t n = sweep(1, [&](const Case& k) {
        const int32_t oh = k.oh(), ow = k.ow(), ch = k.ch;
        // Cycles through no activation, RELU and RELU6 with the output shape.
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
        // Per case, with ch entries, one for each output channel. Axis 3 is the channel dimension
        // of the {kh,kw,1,ch} filter.
        nn_tensor_set_zeros(t.filter, (size_t)ch, zeros_w.data(), 0);
        nn_tensor_set_scales(t.filter, (size_t)ch, s_w.data(), 0);
        nn_tensor_set_axis(t.filter, 3);
        const int32_t strides[4] = {1, k.g.stride, k.g.stride, 1};
        const int32_t pads[8] = {0, 0, k.g.top, k.g.bottom, k.g.left, k.g.right, 0, 0};
        const int32_t dilations[4] = {1, k.g.dilation, k.g.dilation, 1};
        const int status = nn_conv_ex(t.out, nullptr, t.in, t.filter, t.bias, strides, pads,
                                      dilations, ch, activation);
        EXPECT_EQ(status, 0);
        // The RELU6 ceiling in output units: nearbyint(6/0.05) = 120, plus the zero point -3,
        // gives 117.
        const double six = std::nearbyint(6.0 / s_out) + z_out;
        for (int32_t oy = 0; oy < oh; ++oy)
            for (int32_t ox = 0; ox < ow; ++ox)
                for (int32_t c = 0; c < ch; ++c) {
                    double sum, size;
                    // The window sum is exact in double, with the input zero point 4 taken off
                    // each input value.
                    window_sum(k, x, f, oy, ox, c, z_in, &sum, &size);
                    // Requantises the exact accumulator with the real per-channel factor and
                    // rounds to nearest. Example: sum+bias 1000 on channel 0 gives nearbyint(1.6)
                    // - 3 = -1.
                    double want = std::nearbyint((sum + b[c]) * s_in * s_w[(size_t)c] / s_out) + z_out;
                    // RELU clamps at the output zero point, which stands for a real 0.
                    if (activation >= 1)
                        want = std::fmax(want, (double)z_out);
                    if (activation == 2)
                        want = std::fmin(want, six);
                    // Saturates to the INT8 range after the activation.
                    want = std::fmin(127.0, std::fmax(-128.0, want));
                    const double got = y[((size_t)oy * ow + ox) * ch + c];
                    // One step of slack covers the rounding of the fixed-point multiplier against
                    // the double-precision factor.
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

// ---- The row kernels one body at a time -----------------------------------

// One call of a row kernel: `rows` input rows of `iw` pixels of `ch` values
// against the guard page, the 3x3 filter's rows from f0 (a window cut at the
// top uses its last rows), stride and left padding, OW the most outputs the
// layer accepts with `right` padding.
struct Row {
    // `edge` is -1, 0 or 1; only 1 (a window cut at the top) moves the first filter row.
    int32_t iw, ch, rows, edge, stride, left, right;
    // Example: rows 1 with edge 1 uses only filter row 2, and rows 2 with edge 1 uses rows 1 and
    // 2. Edges 0 and -1 start at row 0.
    int32_t f0() const { return edge == 1 ? 3 - rows : 0; }
    int32_t ow() const { return most_outputs(iw, stride, left + right); }
};

// The row cases: every width 1..9, channel count 1..33 and window rows 1..3,
// with the edge, stride and padding walked along them.
template <class Run>
int64_t row_sweep(int32_t max_stride, Run run)
{
    // Three row counts, 9 widths and 33 channel counts give 891 cases for each body.
    int64_t cases = 0;
    int turn = 0;
    for (int32_t rows = 1; rows <= 3; ++rows)
        for (int32_t iw = 1; iw <= 9; ++iw)
            for (int32_t ch = 1; ch <= 33; ++ch, ++turn) {
                // A full three-row window is never cut. Shorter ones alternate between the top cut
                // (odd turns) and the bottom cut.
                const int32_t edge = rows == 3 ? 0 : (turn % 2 ? 1 : -1);
                // Stride, left and right padding come from turn at different paces. Example: turn
                // 7 with max_stride 2 gives stride 2, left 3%3 = 0 and right 1%3 = 1.
                const Row r = {iw, ch, rows, edge, 1 + turn % max_stride, (turn / 2) % 3,
                               (turn / 6) % 3};
                if (!run(r))
                    return cases;
                ++cases;
            }
    return cases;
}

// The 3x3 sum of output column x, channel c, over the row's taps inside the
// input, with the input's zero point taken off.
template <typename In, typename W>
double rows_sum(const Row& r, const In* in, const W* f, int32_t x, int32_t c, double z_in,
                double* size)
{
    // The row kernels are undilated 3x3 ones. Input row ry meets filter row f0()+ry, and the input
    // rows are packed one after another at width iw.
    double sum = 0.0;
    *size = 0.0;
    for (int32_t ry = 0; ry < r.rows; ++ry)
        for (int32_t kx = 0; kx < 3; ++kx) {
            // Columns left of the input (the left padding) or past its end add nothing.
            const int32_t col = x * r.stride + kx - r.left;
            if (col < 0 || col >= r.iw)
                continue;
            const double t = ((double)in[((size_t)ry * r.iw + col) * r.ch + c] - z_in) *
                             (double)f[((size_t)(r.f0() + ry) * 3 + kx) * r.ch + c];
            sum += t;
            *size += std::fabs(t);
        }
    return sum;
}

// Raw guard blocks shared by every row case and body; each place returns a pointer to the values
// it puts into the block.
struct RowOperands {
    guard::Block in{3 * 9 * 33 * 4}, filter{9 * 33 * 4}, bias{33 * 4}, out{10 * 33 * 4};
};

using FloatRows = void (*)(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                           int32_t pad_left, int32_t rows, int32_t edge, const float* in,
                           const float* filter, const float* bias, int32_t activation);

// Adapts the entry point to the common body signature by passing 0 for the parameter after
// pad_left, which the body signature lacks.
void float_rows_entry(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                      int32_t pad_left, int32_t rows, int32_t edge, const float* in,
                      const float* filter, const float* bias, int32_t activation)
{
    kernel_depthwise_rows_f32(ow, ch, out, iw, stride, pad_left, 0, rows, edge, in, filter, bias,
                              activation);
}

TEST(DepthwiseEdges, FloatRowBodiesAgainstTheGuardPage)
{
    // The entry and portable bodies are always checked. On x86-64 each wide body that wide_bodies
    // yields is appended, with the first labelled avx2 and the rest avx512.
    std::vector<std::pair<std::string, FloatRows>> bodies = {
        {"entry", float_rows_entry}, {"portable", depthwise_rows_f32_portable}};
#if defined(__x86_64__)
    const auto wide = wide_bodies(WIDE_BODIES(depthwise_rows_f32));
    for (size_t i = 0; i < wide.size(); ++i)
        bodies.push_back({i ? "avx512" : "avx2", wide[i]});
#endif
    RowOperands g;
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    const auto values = [&](size_t n) {
        std::vector<float> v(n);
        for (auto& e : v)
            e = d(rng);
        return v;
    };
    int64_t cases = 0;
    for (const auto& body : bodies)
        cases += row_sweep(2, [&](const Row& r) {
            const int32_t ow = r.ow(), activation = (r.iw + r.ch) % 3;  // none, RELU, RELU6
            const float* in = g.in.place(values((size_t)r.rows * r.iw * r.ch));
            const float* f = g.filter.place(values((size_t)9 * r.ch));
            // No bias when the channel count is a multiple of 4, so that path is covered too.
            // Example: 8 channels pass null, 9 pass a bias.
            const float* b = (r.ch % 4) ? g.bias.place(values((size_t)r.ch)) : nullptr;
            float* out = g.out.place(std::vector<float>((size_t)ow * r.ch, 0.0f));
            body.second(ow, r.ch, out, r.iw, r.stride, r.left, r.rows, r.edge, in, f, b, activation);
            for (int32_t x = 0; x < ow; ++x)
                for (int32_t c = 0; c < r.ch; ++c) {
                    double size;
                    // The reference adds 0 for a missing bias.
                    double want = rows_sum(r, in, f, x, c, 0.0, &size) + (b ? b[c] : 0.0f);
                    if (activation >= 1)
                        want = std::fmax(want, 0.0);
                    if (activation == 2)
                        want = std::fmin(want, 6.0);
                    // Unlike the operator check, the tolerance leaves out the bias, since the
                    // magnitudes sum covers only the products.
                    if (std::fabs(out[(size_t)x * r.ch + c] - want) > 1e-5 * (1.0 + size)) {
                        ADD_FAILURE() << body.first << " width " << r.iw << " channels " << r.ch
                                      << " rows " << r.rows << " edge " << r.edge << " stride "
                                      << r.stride << " padding " << r.left << " at " << x << ","
                                      << c << ": " << out[(size_t)x * r.ch + c] << " for " << want;
                        return false;
                    }
                }
            return true;
        });
    printf("FLOAT32 depthwise row cases: %lld\n", (long long)cases);
}

using Int8Rows = void (*)(int32_t ow, int32_t ch, int8_t* out, int32_t iw, int32_t stride,
                          int32_t pad_left, int32_t rows, int32_t edge, const int8_t* in,
                          const int8_t* filter, const int32_t* bias, const depthwise_i8_stage* st);

// The INT8 3x3 row kernels of strides 1 and 2 (entry, portable and wide
// bodies), their output stage by float factors or by multipliers and
// shifts in turn: within one step of the double-precision requantisation.
TEST(DepthwiseEdges, Int8RowBodiesAgainstTheGuardPage)
{
    std::vector<std::pair<std::string, Int8Rows>> bodies = {
        {"entry", kernel_depthwise3x3_i8_rows}, {"portable", depthwise3x3_i8_rows_portable}};
#if defined(__x86_64__)
    const auto wide = wide_bodies(WIDE_BODIES(depthwise3x3_i8_rows));
    for (size_t i = 0; i < wide.size(); ++i)
        bodies.push_back({i ? "avx512" : "avx2", wide[i]});
#endif
    const float s_in = 0.02f, s_out = 0.05f;
    // q6 is the RELU6 ceiling before the zero point is added: lround(6/0.05) = 120. The reference
    // clamps at 120 and only then adds -3.
    const int32_t z_in = 4, z_out = -3, q6 = (int32_t)std::lround(6.0 / s_out);
    std::vector<float> s_w(33), factors(33);
    std::vector<int32_t> mult(33), shifts(33);
    for (size_t c = 0; c < 33; ++c) {
        s_w[c] = 0.004f + 0.0005f * (float)c;
        // The float path's per-channel factors: the same real scale ratio as the multipliers,
        // computed in float.
        factors[c] = s_in * s_w[c] * (1.0f / s_out);
        ref::multiplier(s_in * s_w[c] / s_out, &mult[c], &shifts[c]);
    }
    RowOperands g;
    std::mt19937 rng(24);
    std::uniform_int_distribution<int> d8(-128, 127), db(-3000, 3000);
    int64_t cases = 0;
    for (const auto& body : bodies)
        cases += row_sweep(2, [&](const Row& r) {
            const int32_t ow = r.ow(), activation = (r.iw + r.ch) % 3;
            std::vector<int8_t> xs((size_t)r.rows * r.iw * r.ch), fs((size_t)9 * r.ch);
            std::vector<int32_t> bs((size_t)r.ch);
            for (auto& e : xs)
                e = (int8_t)d8(rng);
            for (auto& e : fs)
                e = (int8_t)d8(rng);
            for (auto& e : bs)
                e = db(rng);
            const int8_t* in = g.in.place(xs);
            const int8_t* f = g.filter.place(fs);
            const int32_t* b = g.bias.place(bs);
            int8_t* out = g.out.place(std::vector<int8_t>((size_t)ow * r.ch, 0));
            // The second field is ch for odd widths and 0 for even ones, so the output stage
            // switches between float factors and multipliers with shifts. Example: width 3 passes
            // ch, width 4 passes 0.
            depthwise_i8_stage st = {factors.data(), (r.iw % 2) ? r.ch : 0, mult.data(),
                                     shifts.data(), z_in, z_out, q6, activation, nullptr, nullptr};
            body.second(ow, r.ch, out, r.iw, r.stride, r.left, r.rows, r.edge, in, f, b, &st);
            for (int32_t x = 0; x < ow; ++x)
                for (int32_t c = 0; c < r.ch; ++c) {
                    double size;
                    // The exact accumulator: the zero-point-corrected 3x3 sum plus the INT32 bias.
                    const double acc = rows_sum(r, in, f, x, c, z_in, &size) + b[c];
                    // Rounds in units above the zero point, so RELU clamps at 0 and RELU6 at q6
                    // before z_out is added.
                    double v = std::nearbyint(acc * s_in * s_w[(size_t)c] / s_out);
                    if (activation >= 1)
                        v = std::fmax(v, 0.0);
                    if (activation == 2)
                        v = std::fmin(v, (double)q6);
                    const double want = std::fmin(127.0, std::fmax(-128.0, v + z_out));
                    const int8_t got = out[(size_t)x * r.ch + c];
                    if (std::fabs(got - want) > 1.0) {
                        ADD_FAILURE() << body.first << " width " << r.iw << " channels " << r.ch
                                      << " rows " << r.rows << " edge " << r.edge << " stride "
                                      << r.stride << " padding " << r.left << " at " << x << ","
                                      << c << ": " << (int)got << " for " << want;
                        return false;
                    }
                }
            return true;
        });
    printf("INT8 depthwise row cases: %lld\n", (long long)cases);
}

// The per-tap kernels: one filter row of 1 to 3 taps, dilation 1 or 2,
// strides 1 to 3, added into the output (FLOAT32) or the accumulators
// (INT8 and UINT8, exact).
TEST(DepthwiseEdges, PerTapBodiesAgainstTheGuardPage)
{
    // acc_block holds the INT32 accumulators: 13 output columns (9 wide plus 2+2 padding at stride
    // 1) of up to 33 channels.
    RowOperands g;
    guard::Block acc_block(13 * 33 * 4);
    std::mt19937 rng(25);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::uniform_int_distribution<int> d8(0, 255);
    int64_t cases = 0;
    // Bodies 0 and 1 are the FLOAT32 entry and portable kernels; bodies 2 to 4 are the quantised
    // ones described below.
    for (int body = 0; body < 5; ++body)
        for (int32_t iw = 1; iw <= 9; ++iw)
            for (int32_t ch = 1; ch <= 33; ++ch)
                for (int32_t kw = 1; kw <= 3; ++kw) {
                    // Dilation, stride and padding vary with the loop indices. Example: iw 4, ch
                    // 5, kw 3 gives dilation 2, stride 3, left 1, right 0, so ow = (4+1-1)/3+1 =
                    // 2, and the span of 5 just fits the 5 padded columns.
                    const int32_t dil = 1 + (iw + ch) % 2, stride = 1 + (ch + kw) % 3;
                    const int32_t left = (iw + kw) % 3, right = (ch + iw) % 3;
                    const int32_t ow = most_outputs(iw, stride, left + right);
                    if ((kw - 1) * dil + 1 > iw + left + right)
                        continue;  // the operator refuses wider dilated windows
                    double size = 0.0;
                    if (body < 2) {
                        std::vector<float> xs((size_t)iw * ch), fs((size_t)kw * ch);
                        for (auto& e : xs)
                            e = d(rng);
                        for (auto& e : fs)
                            e = d(rng);
                        const float* in = g.in.place(xs);
                        const float* f = g.filter.place(fs);
                        float* out = g.out.place(std::vector<float>((size_t)ow * ch, 0.0f));
                        // Only the entry takes the right padding; the portable body gets left
                        // padding alone.
                        if (body == 0)
                            kernel_depthwise_f32(ow, ch, out, iw, stride, in, left, right, kw, dil, f);
                        else
                            depthwise_f32_portable(ow, ch, out, iw, stride, in, left, kw, dil, f);
                        for (int32_t x = 0; x < ow; ++x)
                            for (int32_t c = 0; c < ch; ++c) {
                                double want = 0.0;
                                for (int32_t k = 0; k < kw; ++k) {
                                    // Output column x starts at x*stride - left, and tap k sits
                                    // k*dil further on.
                                    const int32_t col = x * stride + k * dil - left;
                                    if (col >= 0 && col < iw)
                                        want += (double)xs[(size_t)col * ch + c] * fs[(size_t)k * ch + c];
                                    // Both operands lie in [-2, 2], so 4 bounds each term's
                                    // magnitude. The bound adds up over every tap checked so far
                                    // in the case.
                                    size += 4.0;
                                }
                                // The output starts at zero, so after the kernel's addition it
                                // should equal the plain sum.
                                ASSERT_NEAR(out[(size_t)x * ch + c], want, 1e-5 * (1.0 + size))
                                    << "float body " << body << " width " << iw << " channels " << ch;
                            }
                    } else {
                        // 2: the entry with INT8 operands, 3: the INT8 body, 4: the
                        // general body with UINT8 input and INT8 filter
                        const bool u8 = body == 4;
                        // Random bytes from 0..255 are kept as uint8 and read as int8 by the
                        // signed bodies and by the reference.
                        std::vector<uint8_t> xs((size_t)iw * ch), fs((size_t)kw * ch);
                        for (auto& e : xs)
                            e = (uint8_t)d8(rng);
                        for (auto& e : fs)
                            e = (uint8_t)d8(rng);
                        const uint8_t* in = g.in.place(xs);
                        const uint8_t* f = g.filter.place(fs);
                        int32_t* acc = acc_block.place(std::vector<int32_t>((size_t)ow * ch, 0));
                        // The UINT8 case uses input zero point 128 and a nonzero filter zero point
                        // 3. The INT8 cases use input zero point 5 and a symmetric filter.
                        const int32_t z_in = u8 ? 128 : 5, z_w = u8 ? 3 : 0;
                        const float one = 1.0f;
                        // Scales of 1 leave the accumulators in raw integer units. Body 2 gets the
                        // INT8 input type, since u8 is set only for body 4.
                        const nn_quant_params iq = {1, &z_in, 1, &one, 1, (uint32_t)(u8 ? NN_TYPE_U8 : NN_TYPE_I8)};
                        const nn_quant_params fq = {1, &z_w, 1, &one, 1, NN_TYPE_I8};
                        if (body == 2)
                            kernel_depthwise_quant(ow, ch, acc, iw, stride, in, left, right, kw, dil, f, &iq, &fq);
                        else if (body == 3)
                            depthwise_quant_i8_portable(ow, ch, acc, iw, stride, (const int8_t*)in, left, kw,
                                                        dil, (const int8_t*)f, z_in);
                        else
                            depthwise_quant_general_portable(ow, ch, acc, iw, stride, in, left, kw, dil, f,
                                                             NN_TYPE_U8, NN_TYPE_I8, z_in, z_w);
                        for (int32_t x = 0; x < ow; ++x)
                            for (int32_t c = 0; c < ch; ++c) {
                                int64_t want = 0;
                                for (int32_t k = 0; k < kw; ++k) {
                                    const int32_t col = x * stride + k * dil - left;
                                    if (col < 0 || col >= iw)
                                        continue;
                                    // The input byte is read unsigned for UINT8 and signed
                                    // otherwise; the filter byte is always read as int8.
                                    const int64_t v = u8 ? (int64_t)xs[(size_t)col * ch + c]
                                                         : (int64_t)(int8_t)xs[(size_t)col * ch + c];
                                    // Exact in int64. Example for UINT8: input 200-128 = 72 and
                                    // filter byte 250, read as -6, minus 3 gives -9, so the term
                                    // is -648.
                                    want += (v - z_in) * ((int64_t)(int8_t)fs[(size_t)k * ch + c] - z_w);
                                }
                                // The integer accumulators are checked exactly, and the first
                                // mismatch ends the test.
                                ASSERT_EQ(acc[(size_t)x * ch + c], want)
                                    << "quantised body " << body << " width " << iw << " channels " << ch;
                            }
                    }
                    ++cases;
                }
    printf("per-tap depthwise cases: %lld\n", (long long)cases);
}

}  // namespace
