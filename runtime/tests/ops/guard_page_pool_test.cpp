// Pooling never reads outside its input: the input placed against an
// inaccessible page (guard_page.h) for a sweep of small shapes and every
// window, stride and padding the pool2d layer accepts, through the operator
// and through each row kernel body, the results against a double-precision
// reference.  And the smallest model that once read past its input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "guard_page.h"
#include "kernels/kernels.h"
#include "kernels/portable.h"
#include "kestrune/nn.h"
#include "kfm_writer.h"

namespace {

using kfm::ints;
using kfm::text;

using guard::Tensor;

// A FLOAT32 average pool2d over a [1,2,2,2] input whose second output column
// steps (stride 3) past the input's right edge: every window is empty, so the
// output is all zeros, and the kernel once loaded the first tap of the empty
// window at the row's end, past the input on its last row.
TEST(PoolEdges, AveragePoolOfEmptyWindowsAtTheInputsEnd)
{
    kfm::Layer in = kfm::layer("in", NN_LAYER_INPUT, {1, 2, 2, 2});
    in.datatype = NN_TYPE_F32;
    kfm::Layer pool = kfm::layer("pool", NN_LAYER_POOL2D, {1, 2, 2, 2}, {0});
    pool.datatype = NN_TYPE_F32;
    pool.parameters = std::vector<kfm::Parameter>{
        text("pooling", "AVERAGE"), ints("ksize", {1, 1, 1, 1}), ints("strides", {1, 1, 3, 2}),
        ints("head", {0, 0, 1, 0}), ints("tail", {0, 0, 1, 0})};
    kfm::Model m;
    m.layers = std::vector<kfm::Layer>{in, pool};
    kfm::Buffer buf = kfm::write(m);

    nn_context* ctx = nn_context_init(nullptr, 0, nullptr, 0, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(nn_context_model_load(ctx, buf.size(), buf.data()), 0);
    nn_tensor* x = nn_context_tensor(ctx, "in");
    nn_tensor* y = nn_context_tensor(ctx, "pool");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    float* xs = static_cast<float*>(nn_tensor_maprw(x));
    for (int i = 0; i < 8; ++i)
        xs[i] = 1.0f + (float)i;
    nn_tensor_unmap(x);
    float* ys = static_cast<float*>(nn_tensor_maprw(y));
    for (int i = 0; i < 8; ++i)
        ys[i] = 99.0f;
    nn_tensor_unmap(y);
    EXPECT_EQ(nn_context_run(ctx), 0);
    const float* out = static_cast<const float*>(nn_tensor_mapro(y));
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(out[i], 0.0f) << i;
    nn_tensor_unmap(y);
    nn_context_release(ctx);
}

// One axis of a pooling window: its extent, stride and the padding before and
// after it.
struct Axis {
    int32_t k, s, lo, hi;
};

// The most outputs the layer's shape check accepts along an axis: every
// window starts inside the padded extent.
int32_t most_outputs(int32_t extent, const Axis& a)
{
    const int32_t room = extent + (a.lo > 0 ? a.lo : 0) + (a.hi > 0 ? a.hi : 0);
    return room <= 0 ? 0 : (room - 1) / a.s + 1;
}

// Every window of -1 to 4 taps (the layer takes any size; none below 1
// has a tap), stride 1 to 3 and padding -1 to 2 before;
// 3 after, the most the sweep's outputs need: padding after only adds
// outputs at the end (less of it gives a prefix of the same outputs).
std::vector<Axis> axes()
{
    std::vector<Axis> v;
    for (int32_t k = -1; k <= 4; ++k)
        for (int32_t s = 1; s <= 3; ++s)
            for (int32_t lo = -1; lo <= 2; ++lo)
                v.push_back({k, s, lo, 3});
    return v;
}

// The pool of one output value in double precision: its valid taps, or
// `none` when the operator skips the row (no window row inside the input,
// or more below the input than the bottom padding).
struct Window {
    double max = -INFINITY, sum = 0.0;
    int64_t n = 0;
    bool row_skipped = false;
};

template <typename T>
Window window_of(const T* in, int32_t ih, int32_t iw, int32_t ch, const Axis& y, const Axis& x,
                 int32_t oy, int32_t ox, int32_t c)
{
    Window w;
    const int64_t iy0 = (int64_t)oy * y.s - y.lo;
    int rows_inside = 0;
    for (int32_t ky = 0; ky < y.k; ++ky)
        rows_inside += iy0 + ky >= 0 && iy0 + ky < ih;
    if (iy0 + y.k - ih > y.hi || rows_inside == 0) {
        w.row_skipped = true;
        return w;
    }
    for (int32_t ky = 0; ky < y.k; ++ky) {
        const int64_t iy = iy0 + ky;
        if (iy < 0 || iy >= ih)
            continue;
        for (int32_t kx = 0; kx < x.k; ++kx) {
            const int64_t ix = (int64_t)ox * x.s - x.lo + kx;
            if (ix < 0 || ix >= iw)
                continue;
            const double v = (double)in[(iy * iw + ix) * ch + c];
            w.max = w.n == 0 || v > w.max ? v : w.max;
            w.sum += v;
            ++w.n;
        }
    }
    return w;
}

// Whether one output value is what the window makes it; FLOAT32 averages
// within a few ulps of the double sum.
template <typename T>
bool matches(T got, const Window& w, bool average, T untouched)
{
    if (w.row_skipped)
        return got == (average ? T(0) : untouched);
    if (std::is_floating_point<T>::value) {
        if (!average)
            return (double)got == (w.n ? w.max : -1e9);
        const double want = w.n ? w.sum / (double)w.n : 0.0;
        return std::fabs((double)got - want) <= 1e-5 * (1.0 + std::fabs(want));
    }
    if (!average)
        return (double)got == (w.n ? w.max : (double)std::numeric_limits<T>::min());
    // halves away from zero; an empty window gives the zero point (0)
    return (double)got == (w.n ? std::round(w.sum / (double)w.n) : 0.0);
}

// One shape through the operator, the input against the guard page and the
// output in front of another.
template <typename T>
void operator_case(nn_type type, bool average, int32_t ih, int32_t iw, int32_t ch, const Axis& y,
                   const Axis& x, const std::vector<T>& values, Tensor& in, Tensor& out)
{
    const int32_t oh = most_outputs(ih, y), ow = most_outputs(iw, x);
    const T untouched = (T)7;
    const T* xs = in.assign<T>(type, {1, ih, iw, ch}, values);
    T* ys = out.assign<T>(type, {1, oh, ow, ch}, std::vector<T>((size_t)oh * ow * ch, untouched));
    ASSERT_TRUE(xs && ys);
    const int32_t k[4] = {1, y.k, x.k, 1}, s[4] = {1, y.s, x.s, 1};
    const int32_t p[8] = {0, 0, y.lo, y.hi, x.lo, x.hi, 0, 0};
    ASSERT_EQ(average ? nn_avgpool_ex(out, in, nullptr, k, s, p) : nn_maxpool_ex(out, in, k, s, p),
              0);
    for (int32_t oy = 0; oy < oh; ++oy)
        for (int32_t ox = 0; ox < ow; ++ox)
            for (int32_t c = 0; c < ch; ++c) {
                const Window w = window_of(xs, ih, iw, ch, y, x, oy, ox, c);
                const T got = ys[((size_t)oy * ow + ox) * ch + c];
                ASSERT_TRUE(matches(got, w, average, untouched))
                    << "type " << type << " average " << average << " input " << ih << "x" << iw
                    << "x" << ch << " window " << y.k << "x" << x.k << " strides " << y.s << ","
                    << x.s << " padding " << y.lo << "," << y.hi << "," << x.lo << "," << x.hi
                    << " at " << oy << "," << ox << "," << c << ": " << (double)got << " of "
                    << w.n << " taps (max " << w.max << ", sum " << w.sum << ")";
            }
}

template <typename T>
std::vector<T> values_of(std::mt19937& rng, size_t n)
{
    std::vector<T> v(n);
    if (std::is_floating_point<T>::value) {
        std::uniform_real_distribution<float> d(-9.0f, 9.0f);
        for (auto& e : v)
            e = (T)d(rng);
    } else {
        // 32-bit types stay well inside their range: a window sum is then
        // exact in 32 bits, as the kernel's rule assumes.
        const int64_t lo = sizeof(T) < 4 ? (int64_t)std::numeric_limits<T>::min() : 0;
        const int64_t hi = sizeof(T) < 4 ? (int64_t)std::numeric_limits<T>::max() : 100000;
        std::uniform_int_distribution<int64_t> d(lo, hi);
        for (auto& e : v)
            e = (T)d(rng);
    }
    return v;
}

// Every input shape H, W in 1..9 with the channel counts `chans`, max and
// average, `per_shape` window pairs each: the vertical and the horizontal
// axes walk the axis list at different paces, so that every window, stride
// and padding meets every height, width and channel count.  Returns the
// operator calls.
template <typename T>
int64_t operator_sweep(nn_type type, const std::vector<int32_t>& chans, int per_shape)
{
    const std::vector<Axis> all = axes();
    const size_t n = all.size();
    Tensor in(9 * 9 * 33 * sizeof(T)), out(13 * 13 * 33 * sizeof(T));
    std::mt19937 rng(5 + (int)type);
    int64_t cases = 0;
    size_t turn = 0;
    for (int32_t ih = 1; ih <= 9; ++ih)
        for (int32_t iw = 1; iw <= 9; ++iw)
            for (int32_t ch : chans) {
                const std::vector<T> values = values_of<T>(rng, (size_t)ih * iw * ch);
                for (int j = 0; j < per_shape; ++j, ++turn)
                    for (int average = 0; average < 2; ++average) {
                        const Axis& y = all[(turn + ih) % n];
                        const Axis& x = all[(turn * 7 + iw + ch) % n];
                        operator_case<T>(type, average, ih, iw, ch, y, x, values, in, out);
                        ++cases;
                        if (::testing::Test::HasFatalFailure())
                            return cases;
                    }
            }
    return cases;
}

std::vector<int32_t> channel_counts(int32_t last)
{
    std::vector<int32_t> v;
    for (int32_t c = 1; c <= last; ++c)
        v.push_back(c);
    return v;
}

TEST(PoolEdges, FloatOperatorAgainstTheGuardPage)
{
    const int64_t n = operator_sweep<float>(NN_TYPE_F32, channel_counts(33), 4);
    printf("FLOAT32 operator cases: %lld\n", (long long)n);
}

TEST(PoolEdges, IntegerOperatorAgainstTheGuardPage)
{
    int64_t n = operator_sweep<int8_t>(NN_TYPE_I8, channel_counts(33), 2);
    n += operator_sweep<uint8_t>(NN_TYPE_U8, channel_counts(33), 2);
    const std::vector<int32_t> few = {1, 2, 3, 5, 8, 17};
    n += operator_sweep<int16_t>(NN_TYPE_I16, few, 2);
    n += operator_sweep<uint16_t>(NN_TYPE_U16, few, 2);
    n += operator_sweep<int32_t>(NN_TYPE_I32, few, 2);
    n += operator_sweep<uint32_t>(NN_TYPE_U32, few, 2);
    printf("integer operator cases: %lld\n", (long long)n);
}

// A row kernel body as the operator calls its entry: `rows` window rows
// from `in`, the output row of OW pixels.
template <typename T>
using RowBody = void (*)(int32_t ow, int32_t ch, int32_t cs, T* out, int32_t iw, int32_t stride, const T* in,
                         int32_t pad_left, int32_t rows, int32_t kw);

void max_f32_entry(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
                   const float* in, int32_t pad_left, int32_t rows, int32_t kw)
{
    kernel_maxpool_f32(ow, ch, cs, out, iw, stride, in, pad_left, 0, rows, kw);
}

void avg_f32_entry(int32_t ow, int32_t ch, int32_t cs, float* out, int32_t iw, int32_t stride,
                   const float* in, int32_t pad_left, int32_t rows, int32_t kw)
{
    kernel_avgpool_f32(ow, ch, cs, out, iw, stride, in, pad_left, 0, rows, kw);
}

// The quantised entries with one record for input and output (no rescale).
template <typename T, nn_type Type>
void max_quant_entry(int32_t ow, int32_t ch, int32_t cs, T* out, int32_t iw, int32_t stride, const T* in,
                     int32_t pad_left, int32_t rows, int32_t kw)
{
    const nn_quant_params q = {0, nullptr, 0, nullptr, sizeof(T), (uint32_t)Type};
    kernel_maxpool_quant(ow, ch, cs, out, iw, stride, in, pad_left, 0, rows, kw, &q);
}

template <typename T, nn_type Type>
void avg_quant_entry(int32_t ow, int32_t ch, int32_t cs, T* out, int32_t iw, int32_t stride, const T* in,
                     int32_t pad_left, int32_t rows, int32_t kw)
{
    const nn_quant_params q = {0, nullptr, 0, nullptr, sizeof(T), (uint32_t)Type};
    kernel_avgpool_quant(ow, ch, cs, out, iw, stride, in, pad_left, 0, rows, kw, &q, &q);
}

template <typename T, nn_type Type>
void avg_quant_portable(int32_t ow, int32_t ch, int32_t cs, T* out, int32_t iw, int32_t stride, const T* in,
                        int32_t pad_left, int32_t rows, int32_t kw)
{
    const nn_quant_params q = {0, nullptr, 0, nullptr, sizeof(T), (uint32_t)Type};
    avgpool_quant_portable(ow, ch, cs, out, iw, stride, in, pad_left, rows, kw, &q, &q);
}

template <typename T>
struct Body {
    const char* name;
    RowBody<T> run;
    bool average;
};

// Each body over every width 1..9, channel count 1..33, one and two window
// rows and every horizontal window, stride and padding: the rows end at the
// guard page.  Returns the kernel calls.
template <typename T>
int64_t row_sweep(const std::vector<Body<T>>& bodies)
{
    const std::vector<Axis> all = axes();
    guard::Block in_block(2 * 9 * 33 * sizeof(T)), out_block(13 * 33 * sizeof(T));
    EXPECT_TRUE(in_block.ok() && out_block.ok());
    if (!in_block.ok() || !out_block.ok())
        return 0;
    std::mt19937 rng(17);
    int64_t cases = 0;
    for (const Body<T>& body : bodies)
        for (int32_t rows = 1; rows <= 2; ++rows)
            for (int32_t iw = 1; iw <= 9; ++iw)
                for (int32_t ch = 1; ch <= 33; ++ch) {
                    const T* in = in_block.place(values_of<T>(rng, (size_t)rows * iw * ch));
                    const Axis y = {rows, 1, 0, 0};
                    for (const Axis& x : all) {
                        const int32_t ow = most_outputs(iw, x);
                        T* out = out_block.place(std::vector<T>((size_t)ow * ch, (T)7));
                        body.run(ow, ch, ch, out, iw, x.s, in, x.lo, rows, x.k);
                        ++cases;
                        for (int32_t ox = 0; ox < ow; ++ox)
                            for (int32_t c = 0; c < ch; ++c) {
                                const Window w = window_of(in, rows, iw, ch, y, x, 0, ox, c);
                                const T got = out[(size_t)ox * ch + c];
                                if (!matches(got, w, body.average, (T)7)) {
                                    ADD_FAILURE() << body.name << " rows " << rows << " width "
                                                  << iw << " channels " << ch << " window " << x.k
                                                  << " stride " << x.s << " padding " << x.lo
                                                  << " at " << ox << "," << c << ": "
                                                  << (double)got << " of " << w.n << " taps";
                                    return cases;
                                }
                            }
                    }
                }
    return cases;
}

TEST(PoolEdges, FloatRowBodiesAgainstTheGuardPage)
{
    const int64_t n = row_sweep<float>({{"max entry", max_f32_entry, false},
                                        {"max portable", maxpool_f32_portable, false},
                                        {"average entry", avg_f32_entry, true},
                                        {"average portable", avgpool_f32_portable, true}});
    printf("FLOAT32 row kernel cases: %lld\n", (long long)n);
}

TEST(PoolEdges, EightBitRowBodiesAgainstTheGuardPage)
{
    int64_t n = row_sweep<int8_t>({{"INT8 max", max_quant_entry<int8_t, NN_TYPE_I8>, false},
                                   {"INT8 average", avg_quant_entry<int8_t, NN_TYPE_I8>, true},
                                   {"INT8 average portable",
                                    avg_quant_portable<int8_t, NN_TYPE_I8>, true}});
    n += row_sweep<uint8_t>({{"UINT8 max", max_quant_entry<uint8_t, NN_TYPE_U8>, false},
                             {"UINT8 average", avg_quant_entry<uint8_t, NN_TYPE_U8>, true},
                             {"UINT8 average portable",
                              avg_quant_portable<uint8_t, NN_TYPE_U8>, true}});
    printf("8-bit row kernel cases: %lld\n", (long long)n);
}

}  // namespace
