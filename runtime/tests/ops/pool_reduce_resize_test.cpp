/*
 * Checks the pooling, reduction and nearest-neighbour resize operators against naive reference
 * versions written here. The tests cover float and quantised types, padded and unpadded
 * geometries, and OpenMP teams of several sizes. Each test builds fixture Tensors, fills them
 * (often with the Iota pattern), calls the operator and compares the whole output vector; many
 * tests also check that no tensor is left mapped. Tests that change the OpenMP thread count set it
 * back to omp_get_num_procs() before returning, so later tests run on the default team.
 * WorkingThreads counts the threads that did work, and restart() resets that count between two
 * operator calls.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "tensor_ops_fixture.h"
#include "working_threads.h"

namespace {

using testfx::Tensor;

// Shape of one pooling case: batch, input height and width, channels, and output height and width.
// k and s are in NHWC order, so index 1 is height and index 2 is width. p holds (before, after)
// pairs per dimension, so p[2] and p[3] are top and bottom and p[4] is left; the references never
// read p[5].
struct PoolGeom {
    int32_t n, ih, iw, ch, oh, ow;
    int32_t k[4], s[4], p[8];
};

// The naive six-loop pool: valid taps only, rows beyond the bottom padding
// untouched (max) or zero (average).
std::vector<float> RefPool(const PoolGeom& g, const std::vector<float>& in, bool average,
                           float untouched)
{
    // Prefilled with `untouched` so that skipped rows keep it in max mode; average mode overwrites
    // it with 0 below.
    std::vector<float> out((size_t)g.n * g.oh * g.ow * g.ch, untouched);
    for (int n = 0; n < g.n; ++n)
        for (int oy = 0; oy < g.oh; ++oy) {
            // First input row of the window; top padding can make it negative.
            int iy0 = oy * g.s[1] - g.p[2];
            // A row is skipped when its window runs past the input plus the bottom padding.
            // Geometry 4 (ih 3, k 2, s 1, bottom pad 1): oy 2 gives 2+2-3 = 1, not above 1, so it
            // is pooled; oy 3 gives 2 > 1, so rows 3 to 5 are skipped.
            bool skip = iy0 + g.k[1] - g.ih > g.p[3];
            for (int ox = 0; ox < g.ow; ++ox)
                for (int c = 0; c < g.ch; ++c) {
                    float& o = out[(((size_t)n * g.oh + oy) * g.ow + ox) * g.ch + c];
                    // Zeroed before the skip test, so a skipped average row ends as 0 while a
                    // skipped max row keeps `untouched`.
                    if (average)
                        o = 0.0f;
                    if (skip)
                        continue;
                    // The -1e9 seed never enters a result: the count == 0 test below replaces it
                    // with the first tap, so inputs below -1e9 survive (see SmallFixtures).
                    float m = -1e9f, sum = 0.0f;
                    int count = 0;
                    for (int ky = 0; ky < g.k[1]; ++ky) {
                        int iy = iy0 + ky;
                        if (iy < 0 || iy >= g.ih)
                            continue;
                        for (int kx = 0; kx < g.k[2]; ++kx) {
                            int ix = ox * g.s[2] - g.p[4] + kx;
                            if (ix < 0 || ix >= g.iw)
                                continue;
                            float v = in[(((size_t)n * g.ih + iy) * g.iw + ix) * g.ch + c];
                            m = count == 0 || v > m ? v : m;
                            sum += v;
                            ++count;
                        }
                    }
                    // A window with no valid tap yields 0 for average and -1e9 for max; average
                    // divides by the number of valid taps only, so padding does not count.
                    o = average ? sum * (count ? 1.0f / (float)count : 0.0f) : (count ? m : -1e9f);
                }
        }
    return out;
}

// Deterministic fill: each value is one of 101 levels, (i*7919)%101, times scale plus offset. With
// scale 0.25 and offset -12 the values lie in -12 to 13.
std::vector<float> Iota(size_t n, float scale, float offset)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (float)((i * 7919) % 101) * scale + offset;
    return v;
}

TEST(Pooling, FloatAgainstNaivePool)
{
    // The cases cover same-padded 3x3, multi-channel 2x2 stride 2, left padding only (ow 3 over
    // width 4), a batch of two with odd sizes, output rows beyond the bottom padding, and one
    // window covering the whole image.
    const PoolGeom geoms[] = {
        {1, 4, 4, 1, 4, 4, {1, 3, 3, 1}, {1, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 0, 0}},
        {1, 4, 4, 2, 2, 2, {1, 2, 2, 1}, {1, 2, 2, 1}, {0}},
        {1, 4, 4, 1, 2, 3, {1, 2, 2, 1}, {1, 2, 2, 1}, {0, 0, 0, 0, 1, 0, 0, 0}},
        {2, 9, 7, 13, 5, 4, {1, 3, 3, 1}, {1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0}},
        {1, 3, 3, 5, 6, 3, {1, 2, 2, 1}, {1, 1, 1, 1}, {0, 0, 0, 1, 0, 1, 0, 0}},  // extra rows
        {3, 5, 5, 4, 1, 1, {1, 5, 5, 1}, {1, 1, 1, 1}, {0}},
    };
    for (const auto& g : geoms)
        for (int average = 0; average < 2; ++average) {
            Tensor in(NN_TYPE_F32, {g.n, g.ih, g.iw, g.ch}), out(NN_TYPE_F32, {g.n, g.oh, g.ow, g.ch});
            std::vector<float> x = Iota((size_t)g.n * g.ih * g.iw * g.ch, 0.25f, -12.0f);
            in.set(x);
            // The 77.0f fill makes rows the operator leaves unwritten visible to the comparison.
            out.set(std::vector<float>((size_t)g.n * g.oh * g.ow * g.ch, 77.0f));
            int status = average ? nn_avgpool_ex(out, in, nullptr, g.k, g.s, g.p)
                                 : nn_maxpool_ex(out, in, g.k, g.s, g.p);
            ASSERT_EQ(status, 0);
            std::vector<float> want = RefPool(g, x, average, 77.0f);
            // The index of the failing geometry is g's position in the array.
            EXPECT_EQ(out.get<float>(), want) << "geometry " << (&g - geoms) << " avg " << average;
            EXPECT_EQ(nn_tensor_mapped(out) + nn_tensor_mapped(in), 0);
        }
}

TEST(Pooling, SmallFixtures)
{
    Tensor in(NN_TYPE_F32, {1, 4, 4, 1}), out(NN_TYPE_F32, {1, 2, 2, 1});
    // With 2x2 windows at stride 2, the first window holds 1, 2, 5 and 6: max 6, mean 3.5.
    in.set<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const int32_t k[4] = {1, 2, 2, 1}, s[4] = {1, 2, 2, 1};
    ASSERT_EQ(nn_maxpool(out, in, k, s), 0);
    EXPECT_EQ(out.get<float>(), (std::vector<float>{6, 8, 14, 16}));
    ASSERT_EQ(nn_avgpool(out, in, k, s), 0);
    EXPECT_EQ(out.get<float>(), (std::vector<float>{3.5f, 5.5f, 11.5f, 13.5f}));
    // values below -1e9 are not clipped
    Tensor low(NN_TYPE_F32, {1, 1, 2, 1}), one(NN_TYPE_F32, {1, 1, 1, 1});
    low.set<float>({-3e9f, -2e9f});
    const int32_t k2[4] = {1, 1, 2, 1};
    // One window of width 2 covers both inputs; the result -2e9 shows that values below -1e9 are
    // not floored to it.
    ASSERT_EQ(nn_maxpool(one, low, k2, s), 0);
    EXPECT_EQ(one.get<float>()[0], -2e9f);
}

TEST(Pooling, Quantised)
{
    const int32_t k[4] = {1, 1, 2, 1}, s[4] = {1, 1, 2, 1}, none[8] = {0};
    // matching scales: the rounded mean, no zero-point shift
    Tensor in(NN_TYPE_I8, {1, 1, 4, 1}), out(NN_TYPE_I8, {1, 1, 2, 1});
    // The scales differ only slightly and are expected to count as matching. The mean of 1 and 2
    // (1.5) rounds to 2 and the mean of -1 and -2 to -2, both away from zero, with no shift
    // between zero points 5 and -9.
    in.quant({5}, {0.5f});
    out.quant({-9}, {0.500001f});
    in.set<int8_t>({1, 2, -1, -2});
    ASSERT_EQ(nn_avgpool_ex(out, in, nullptr, k, s, none), 0);
    EXPECT_EQ(out.get<int8_t>(), (std::vector<int8_t>{2, -2}));
    // other scales: rescaled around the zero points
    out.quant({-9}, {0.25f});
    // The scale ratio is 0.5 / 0.25 = 2. Inputs 9 and 9: (9-5)*2 - 9 = -1. Inputs 3 and 4: the
    // mean 3.5 is rounded to 4 before rescaling, giving 2*(4-5) - 9 = -11.
    in.set<int8_t>({9, 9, 3, 4});
    ASSERT_EQ(nn_avgpool_ex(out, in, nullptr, k, s, none), 0);
    EXPECT_EQ(out.get<int8_t>(), (std::vector<int8_t>{-9 + 8, (int8_t)(-9 + 2 * (4 - 5) + 0)}));
    // max copies values, starting at the type's minimum
    Tensor u(NN_TYPE_U16, {1, 1, 4, 1}), uo(NN_TYPE_U16, {1, 1, 2, 1});
    // The windows {1, 65535} and {0, 7} give 65535 and 7, so unsigned 16-bit values compare as
    // unsigned.
    u.set<uint16_t>({1, 65535, 0, 7});
    ASSERT_EQ(nn_maxpool(uo, u, k, s), 0);
    EXPECT_EQ(uo.get<uint16_t>(), (std::vector<uint16_t>{65535, 7}));
    Tensor i8(NN_TYPE_I8, {1, 1, 2, 1}), o8(NN_TYPE_I8, {1, 1, 3, 1});
    i8.set<int8_t>({-100, -120});
    const int32_t pad[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int32_t s1[4] = {1, 1, 1, 1};
    // Stride 1 over width 2 with three outputs: window 0 holds {-100, -120}, window 1 only -120,
    // and window 2 starts past the input, so it keeps the int8 minimum -128.
    ASSERT_EQ(nn_maxpool_ex(o8, i8, k, s1, pad), 0);  // third window has no valid tap
    EXPECT_EQ(o8.get<int8_t>(), (std::vector<int8_t>{-100, -120, -128}));
}

TEST(Pooling, OperandChecks)
{
    const int32_t k[4] = {1, 2, 2, 1}, s[4] = {1, 2, 2, 1};
    Tensor in(NN_TYPE_F32, {1, 4, 4, 2});
    Tensor batch(NN_TYPE_F32, {2, 2, 2, 2}), chans(NN_TYPE_F32, {1, 2, 2, 3}),
        size(NN_TYPE_I8, {1, 2, 2, 2});
    // Each call fails on one operand: batch 2 against 1, 3 channels against 2, and I8 output for
    // F32 input.
    EXPECT_EQ(nn_maxpool(batch, in, k, s), NN_ERROR_SHAPE_MISMATCH);
    EXPECT_EQ(nn_avgpool(chans, in, k, s), NN_ERROR_SHAPE_MISMATCH);
    EXPECT_EQ(nn_maxpool(size, in, k, s), NN_ERROR_TYPE_MISMATCH);
    Tensor nodata;
    int32_t shape[4] = {1, 2, 2, 2};
    // The data pointer is nullptr, so the tensor has a shape but no storage.
    ASSERT_EQ(nn_tensor_assign(nodata, NN_TYPE_F32, 4, shape, nullptr), 0);
    EXPECT_EQ(nn_maxpool(nodata, in, k, s), NN_ERROR_TENSOR_NO_DATA);
    // A null kernel array is rejected before any work is done.
    EXPECT_EQ(nn_maxpool(batch, in, nullptr, s), NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(nn_tensor_mapped(in), 0);
    // A type without an element size pools nothing, on any team, and does
    // not fail (a global pool of 700 channels would share them out).
    Tensor none_in(static_cast<nn_type>(13), {1, 7, 7, 700}), none_out(static_cast<nn_type>(13), {1, 1, 1, 700});
    const int32_t k7[4] = {1, 7, 7, 1}, s1[4] = {1, 1, 1, 1};
    // Runs on a single thread and on a team of eight, so both the serial path and the
    // channel-sharing path must accept the type.
    for (int threads : {1, 8}) {
        omp_set_num_threads(threads);
        EXPECT_EQ(nn_avgpool(none_out, none_in, k7, s1), 0);
        EXPECT_EQ(nn_maxpool(none_out, none_in, k7, s1), 0);
    }
    // Restores the default team for later tests.
    omp_set_num_threads(omp_get_num_procs());
}

// Teams of 1, 3 and 8 threads give the naive pool's values, and every thread
// of the team takes rows: each image's output alone is six work grains (47
// rows of 17 x 32 floats, 102,272 bytes), so the operator opens the whole team; 47
// rows leave shares of 16, 16, 15 and of 6 (seven threads) and 5.
TEST(Pooling, ThreadCountsAgree)
{
    // With 3x3 windows, stride 2 and padding 1: oh = (93+2-3)/2+1 = 47 and ow = (33+2-3)/2+1 = 17.
    const PoolGeom g = {2, 93, 33, 32, 47, 17, {1, 3, 3, 1}, {1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0}};
    // Guards the premise of the comment above: one image's float output must be at least six
    // grains.
    ASSERT_GE((int64_t)g.oh * g.ow * g.ch * 4, 6 * NN_GRAIN_BYTES);
    const std::vector<float> x = Iota((size_t)g.n * g.ih * g.iw * g.ch, 0.5f, -3.0f);
    const size_t volume = (size_t)g.n * g.oh * g.ow * g.ch;
    const std::vector<float> want_max = RefPool(g, x, false, 77.0f);
    const std::vector<float> want_avg = RefPool(g, x, true, 77.0f);
    for (int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        omp_set_num_threads(threads);
        Tensor in(NN_TYPE_F32, {g.n, g.ih, g.iw, g.ch}), mx(NN_TYPE_F32, {g.n, g.oh, g.ow, g.ch}),
            av(NN_TYPE_F32, {g.n, g.oh, g.ow, g.ch});
        in.set(x);
        mx.set(std::vector<float>(volume, 77.0f));
        av.set(std::vector<float>(volume, 77.0f));
        // Built before the call so that it counts only threads that worked inside it.
        testfx::WorkingThreads team;
        ASSERT_EQ(nn_maxpool_ex(mx, in, g.k, g.s, g.p), 0);
        EXPECT_EQ(team.count(), threads);
        // Resets the count so that the average pool's team is measured alone.
        team.restart();
        ASSERT_EQ(nn_avgpool_ex(av, in, nullptr, g.k, g.s, g.p), 0);
        EXPECT_EQ(team.count(), threads);
        EXPECT_EQ(mx.get<float>(), want_max);
        EXPECT_EQ(av.get<float>(), want_avg);
    }
    omp_set_num_threads(omp_get_num_procs());
}

// The naive pools of 8-bit values with one quantisation for input and
// output: max, and the window sum over its taps rounded half away from zero;
// rows beyond the bottom padding untouched (max) or 0 (average).
std::vector<int8_t> RefPoolI8(const PoolGeom& g, const std::vector<int8_t>& in, bool average)
{
    // The 77 fill plays the role of `untouched` in RefPool.
    std::vector<int8_t> out((size_t)g.n * g.oh * g.ow * g.ch, 77);
    for (int n = 0; n < g.n; ++n)
        for (int oy = 0; oy < g.oh; ++oy) {
            const int iy0 = oy * g.s[1] - g.p[2];
            const bool skip = iy0 + g.k[1] - g.ih > g.p[3];
            for (int ox = 0; ox < g.ow; ++ox)
                for (int c = 0; c < g.ch; ++c) {
                    int8_t& o = out[(((size_t)n * g.oh + oy) * g.ow + ox) * g.ch + c];
                    // A skipped row becomes 0 for average and keeps 77 for max.
                    if (skip) {
                        o = average ? 0 : o;
                        continue;
                    }
                    // Max starts at the int8 minimum, as in the operator's quantised max.
                    int sum = 0, count = 0, m = -128;
                    // Loop bounds are clamped to the input, so padding taps are never visited and
                    // count holds only valid taps.
                    for (int iy = std::max(iy0, 0); iy < std::min(iy0 + g.k[1], g.ih); ++iy)
                        for (int ix = std::max(ox * g.s[2] - g.p[4], 0);
                             ix < std::min(ox * g.s[2] - g.p[4] + g.k[2], g.iw); ++ix) {
                            const int v = in[(((size_t)n * g.ih + iy) * g.iw + ix) * g.ch + c];
                            sum += v;
                            m = std::max(m, v);
                            ++count;
                        }
                    // Half away from zero on the magnitude: sum 7 over 2 taps gives (14+2)/4 = 4,
                    // and sum -7 gives -4.
                    const int mag = (2 * std::abs(sum) + count) / (2 * count);
                    // Input and output share one quantisation, so no rescaling or zero-point shift
                    // is applied.
                    o = (int8_t)(average ? (sum < 0 ? -mag : mag) : m);
                }
        }
    return out;
}

// Fewer output rows than threads (a network's global pool has one): the
// team shares each row's channels, in slices of whole cache lines with a
// short last slice, and gives the naive pool's values at every team size,
// FLOAT32 and INT8.  The second geometry has a row with no window row inside
// the input.  Where an image's input is two work grains, more than one
// thread takes a share.
TEST(Pooling, FewRowsShareTheirChannels)
{
    // The cases are a 7x7 global pool over 700 channels; a batch of two with 1300 channels and a
    // second row outside the input; and 136 channels in two horizontal windows.
    const PoolGeom geoms[] = {
        {1, 7, 7, 700, 1, 1, {1, 7, 7, 1}, {1, 1, 1, 1}, {0}},
        {2, 3, 9, 1300, 2, 3, {1, 3, 3, 1}, {1, 2, 3, 1}, {0}},
        {1, 12, 12, 136, 1, 2, {1, 12, 6, 1}, {1, 1, 6, 1}, {0}},
    };
    for (const PoolGeom& g : geoms) {
        SCOPED_TRACE(&g - geoms);
        const size_t in_volume = (size_t)g.n * g.ih * g.iw * g.ch;
        const size_t volume = (size_t)g.n * g.oh * g.ow * g.ch;
        const std::vector<float> x = Iota(in_volume, 0.5f, -3.0f);
        std::vector<int8_t> q(in_volume);
        for (size_t i = 0; i < in_volume; ++i)
            q[i] = (int8_t)((i * 2654435761u) >> 11);
        const std::vector<float> want_max = RefPool(g, x, false, 77.0f);
        const std::vector<float> want_avg = RefPool(g, x, true, 77.0f);
        const std::vector<int8_t> want_qmax = RefPoolI8(g, q, false);
        const std::vector<int8_t> want_qavg = RefPoolI8(g, q, true);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            omp_set_num_threads(threads);
            const int32_t in_shape[4] = {g.n, g.ih, g.iw, g.ch}, out_shape[4] = {g.n, g.oh, g.ow, g.ch};
            for (nn_type type : {NN_TYPE_F32, NN_TYPE_I8}) {
                const bool f32 = type == NN_TYPE_F32;
                Tensor in(type, {in_shape[0], in_shape[1], in_shape[2], in_shape[3]}),
                    mx(type, {out_shape[0], out_shape[1], out_shape[2], out_shape[3]}),
                    av(type, {out_shape[0], out_shape[1], out_shape[2], out_shape[3]});
                if (f32) {
                    in.set(x);
                    mx.set(std::vector<float>(volume, 77.0f));
                    av.set(std::vector<float>(volume, 77.0f));
                } else {
                    for (Tensor* t : {&in, &mx, &av})
                        t->quant({3}, {0.5f});
                    in.set(q);
                    mx.set(std::vector<int8_t>(volume, 77));
                    av.set(std::vector<int8_t>(volume, 77));
                }
                // Sharing is expected only with more than one thread and a per-image input of at
                // least two grains, counted in bytes for the element type.
                const bool shared = threads > 1 && (int64_t)(in_volume / g.n * (f32 ? 4 : 1)) >= 2 * NN_GRAIN_BYTES;
                testfx::WorkingThreads team;
                ASSERT_EQ(nn_maxpool_ex(mx, in, g.k, g.s, g.p), 0);
                // Only whether more than one thread worked is checked, not the exact count.
                EXPECT_EQ(team.count() > 1, shared) << (f32 ? "FLOAT32" : "INT8");
                ASSERT_EQ(nn_avgpool_ex(av, in, nullptr, g.k, g.s, g.p), 0);
                if (f32) {
                    EXPECT_EQ(mx.get<float>(), want_max);
                    EXPECT_EQ(av.get<float>(), want_avg);
                } else {
                    EXPECT_EQ(mx.get<int8_t>(), want_qmax);
                    EXPECT_EQ(av.get<int8_t>(), want_qavg);
                }
            }
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

// ---- reductions ---------------------------------------------------------

std::vector<float> RefReduce(int kind, const std::vector<float>& x, int64_t outer, int64_t n,
                             int64_t inner)
{
    std::vector<float> out;
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < inner; ++i) {
            // Seeds: 1 for product, the first reduced element for min and max, and 0 for sum and
            // mean.
            float v = kind == 4 ? 1.0f : kind == 1 || kind == 2 ? x[o * n * inner + i] : 0.0f;
            for (int64_t r = 0; r < n; ++r) {
                // The input is viewed as [outer][n][inner], and the middle extent is reduced.
                float e = x[(o * n + r) * inner + i];
                if (kind == 0 || kind == 3)
                    v += e;
                else if (kind == 1)
                    v = e < v ? e : v;
                else if (kind == 2)
                    v = e > v ? e : v;
                else
                    v *= e;
            }
            // Mean is the sum divided by the reduced extent.
            if (kind == 3)
                v /= (float)n;
            out.push_back(v);
        }
    return out;
}

typedef int (*reduce_fn)(nn_tensor*, nn_tensor*, int, const int32_t*);
// Indexed by the same kind numbers as RefReduce: sum, min, max, mean, product.
const reduce_fn kReduce[5] = {nn_reduce_sum, nn_reduce_min, nn_reduce_max, nn_reduce_mean,
                              nn_reduce_product};

TEST(Reduce, Views)
{
    // outer, n and inner are the products of the dimensions before, inside and after the reduced
    // axes. {2,3,4,5} with axis 1 gives 2, 3 and 20.
    struct Row {
        std::vector<int32_t> shape;
        std::vector<int32_t> axes;  // empty: NULL
        int64_t outer, n, inner;
    } rows[] = {
        {{1, 2, 3, 4}, {1, 2}, 1, 6, 4},
        {{2, 3, 4, 5}, {3}, 24, 5, 1},
        {{2, 3, 4, 5}, {0, 1, 2, 3}, 1, 120, 1},
        {{2, 3, 4, 5}, {}, 1, 120, 1},
        {{2, 3, 4, 5}, {1}, 2, 3, 20},
        {{2, 1, 3}, {1}, 2, 1, 3},  // reduce = 1 copies
        {{2, 3}, {2}, 6, 1, 1},     // axis = dims: a trailing extent of 1
    };
    for (const auto& r : rows)
        for (int kind = 0; kind < 5; ++kind) {
            // The output is one-dimensional with outer*inner elements.
            Tensor in(NN_TYPE_F32, r.shape), out(NN_TYPE_F32, {(int32_t)(r.outer * r.inner)});
            std::vector<float> x = Iota(nn_tensor_volume(in), 0.01f, 0.5f);
            in.set(x);
            std::vector<int32_t> before = in.shape();
            int dims = in->dims;
            // An empty axes list passes count 0 and nullptr, which reduces every element.
            ASSERT_EQ(kReduce[kind](out, in, (int)r.axes.size(), r.axes.empty() ? nullptr : r.axes.data()), 0);
            EXPECT_EQ(out.get<float>(), RefReduce(kind, x, r.outer, r.n, r.inner)) << kind;
            // The reduction must leave the input's shape and rank as they were.
            EXPECT_EQ(in.shape(), before);
            EXPECT_EQ(in->dims, dims);
            EXPECT_EQ(out->time, 0u);
            EXPECT_EQ(nn_tensor_mapped(in) + nn_tensor_mapped(out), 0);
        }
    Tensor in(NN_TYPE_F32, {4}), out(NN_TYPE_F32, {1});
    in.set<float>({1, 2, 3, 4});
    // Reducing all four elements: (1+2+3+4)/4 = 2.5.
    ASSERT_EQ(nn_reduce_mean(out, in, 0, nullptr), 0);
    EXPECT_EQ(out.get<float>()[0], 2.5f);
}

TEST(Reduce, Rejections)
{
    Tensor in(NN_TYPE_F32, {2, 3, 4, 5}), out(NN_TYPE_F32, {120});
    struct {
        std::vector<int32_t> axes;
        int count;
    } bad[] = {{{1, 3}, 2}, {{2, 1}, 2}, {{-1}, 1}, {{4}, 1}, {{1}, 0}, {{1}, -2}};
    for (const auto& b : bad) {
        EXPECT_EQ(nn_reduce_sum(out, in, b.count, b.axes.data()), NN_ERROR_INVALID_PARAMETER);
        // A rejected call must not change the input's rank.
        EXPECT_EQ(in->dims, 4);
    }
    Tensor i8(NN_TYPE_I8, {4}), small(NN_TYPE_F32, {23});
    int32_t ax3[] = {3};
    // I8 input is refused with F32 output.
    EXPECT_EQ(nn_reduce_max(out, i8, 0, nullptr), NN_ERROR_TYPE_MISMATCH);
    // Reducing axis 3 leaves 2*3*4 = 24 values, which does not match 23.
    EXPECT_EQ(nn_reduce_max(small, in, 1, ax3), NN_ERROR_SHAPE_MISMATCH);
    Tensor nodata;
    int32_t shape[1] = {24};
    ASSERT_EQ(nn_tensor_assign(nodata, NN_TYPE_F32, 1, shape, nullptr), 0);
    EXPECT_EQ(nn_reduce_min(nodata, in, 1, ax3), NN_ERROR_TENSOR_NO_DATA);
    EXPECT_EQ(in.shape(), (std::vector<int32_t>{2, 3, 4, 5}));
    EXPECT_EQ(nn_tensor_mapped(in), 0);
}

// ---- resize --------------------------------------------------------------

TEST(Resize, NearestNeighbour)
{
    Tensor in(NN_TYPE_F32, {1, 2, 2, 1}), o4(NN_TYPE_F32, {1, 4, 4, 1}), o3(NN_TYPE_F32, {1, 3, 3, 1});
    in.set<float>({1, 2, 3, 4});
    // Twofold upscaling repeats each input value in a 2x2 block.
    ASSERT_EQ(nn_resize(o4, in, 0, 0), 0);
    EXPECT_EQ(o4.get<float>(),
              (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    // With ratio 1.5, output rows 0, 1 and 2 sample input rows 0, 0 and 1 (0, 0.67 and 1.33
    // truncated).
    ASSERT_EQ(nn_resize(o3, in, 1, 1), 0);
    EXPECT_EQ(o3.get<float>(), (std::vector<float>{1, 1, 2, 1, 1, 2, 3, 3, 4}));
    Tensor same(NN_TYPE_F32, {1, 2, 2, 1});
    // Equal sizes copy the input unchanged.
    ASSERT_EQ(nn_resize(same, in, 0, 0), 0);
    EXPECT_EQ(same.get<float>(), in.get<float>());
}

// Bytes in blocks of 16 and 8 with a tail, words in fours: a reference
// sampler over several channel counts, batches and types.
TEST(Resize, TypesAndChannels)
{
    for (nn_type t : {NN_TYPE_I8, NN_TYPE_U8, NN_TYPE_I32, NN_TYPE_U32, NN_TYPE_F32})
        for (int ch : {1, 3, 7, 8, 16, 19, 25}) {
            const int n = 2, ih = 3, iw = 2, oh = 7, ow = 5;
            Tensor in(t, {n, ih, iw, ch}), out(t, {n, oh, ow, ch});
            size_t es = nn_tensor_element_size(in);
            std::vector<uint8_t> src(nn_tensor_size(in));
            for (size_t i = 0; i < src.size(); ++i)
                src[i] = (uint8_t)(i * 13 + 1);
            // The pattern is written as raw bytes, so every type is compared byte for byte.
            memcpy(in->data, src.data(), src.size());
            ASSERT_EQ(nn_resize(out, in, 0, 0), 0);
            const uint8_t* got = out.data<uint8_t>();
            float rh = (float)oh / (float)ih, rw = (float)ow / (float)iw;
            for (int b = 0; b < n; ++b)
                for (int y = 0; y < oh; ++y)
                    for (int x = 0; x < ow; ++x) {
                        // Ratio 7/3 maps output row 6 to 6/2.33 = 2.57, truncated to 2; the min
                        // keeps the index inside the input.
                        int sy = std::min((int)((float)y / rh), ih - 1);
                        int sx = std::min((int)((float)x / rw), iw - 1);
                        // Each output pixel must equal its source pixel's whole run of ch
                        // elements.
                        ASSERT_EQ(memcmp(got + (((size_t)b * oh + y) * ow + x) * ch * es,
                                         src.data() + (((size_t)b * ih + sy) * iw + sx) * ch * es,
                                         ch * es),
                                  0)
                            << "type " << t << " ch " << ch << " at " << b << "," << y << "," << x;
                    }
        }
}

TEST(Resize, Rejections)
{
    Tensor in(NN_TYPE_F32, {1, 4, 4, 1}), small(NN_TYPE_F32, {1, 2, 2, 1}), big(NN_TYPE_F32, {1, 8, 8, 1});
    small.set<float>({9, 9, 9, 9});
    // Downscaling is not implemented, and the output must be left as it was.
    EXPECT_EQ(nn_resize(small, in, 0, 0), NN_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(small.get<float>(), (std::vector<float>{9, 9, 9, 9}));
    // Mode 2 is refused, as are I16 and F16 below.
    EXPECT_EQ(nn_resize(big, in, 2, 0), NN_ERROR_NOT_IMPLEMENTED);
    Tensor h(NN_TYPE_I16, {1, 1, 1, 1}), ho(NN_TYPE_I16, {1, 2, 2, 1});
    EXPECT_EQ(nn_resize(ho, h, 0, 0), NN_ERROR_NOT_IMPLEMENTED);
    Tensor f16(NN_TYPE_F16, {1, 1, 1, 1}), f16o(NN_TYPE_F16, {1, 2, 2, 1});
    EXPECT_EQ(nn_resize(f16o, f16, 0, 0), NN_ERROR_NOT_IMPLEMENTED);
    Tensor i8(NN_TYPE_I8, {1, 8, 8, 1});
    EXPECT_EQ(nn_resize(i8, in, 0, 0), NN_ERROR_TYPE_MISMATCH);
    Tensor batch(NN_TYPE_F32, {2, 8, 8, 1}), chans(NN_TYPE_F32, {1, 8, 8, 2});
    EXPECT_EQ(nn_resize(batch, in, 0, 0), NN_ERROR_SHAPE_MISMATCH);
    EXPECT_EQ(nn_resize(chans, in, 0, 0), NN_ERROR_SHAPE_MISMATCH);
    // A null output gives a missing-resource error, not an invalid-parameter one.
    EXPECT_EQ(nn_resize(nullptr, in, 0, 0), NN_ERROR_MISSING_RESOURCE);
    int status = 0;
    // In-place resize is refused, with a message on stderr.
    testfx::Output out = testfx::Capture([&] { status = nn_resize(in, in, 0, 0); });
    EXPECT_EQ(status, NN_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(out.err, "nn_resize cannot have same input and output tensors\n");
    EXPECT_EQ(nn_tensor_mapped(in) + nn_tensor_mapped(big) + nn_tensor_mapped(small), 0);
    // modes 0 and 1 sample alike
    Tensor a(NN_TYPE_F32, {1, 8, 8, 1}), b(NN_TYPE_F32, {1, 8, 8, 1});
    // Gives the 4x4 input sixteen distinct levels, so a sampling difference would show.
    in.set(Iota(16, 1.0f, 0.0f));
    ASSERT_EQ(nn_resize(a, in, 0, 0), 0);
    ASSERT_EQ(nn_resize(b, in, 1, 1), 0);
    EXPECT_EQ(a.get<float>(), b.get<float>());
}

// The byte and word workers over teams of 1, 3 and 8 threads: the reference
// sampler's values, and every thread of the team takes rows.  Each image's
// output is several work grains (61 rows of 45 x 24 elements: 65,880 bytes,
// four grains, as bytes; 263,520 as words), 61 rows leave uneven shares.
TEST(Resize, ThreadCountsAgree)
{
    const int n = 2, ih = 23, iw = 17, ch = 24, oh = 61, ow = 45;
    // Guards the premise that one image's byte output is at least four grains.
    ASSERT_GE((int64_t)oh * ow * ch, 4 * NN_GRAIN_BYTES);
    for (nn_type t : {NN_TYPE_U8, NN_TYPE_F32}) {
        std::vector<uint8_t> src;
        std::vector<uint8_t> want;
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, type " + std::to_string(t));
            omp_set_num_threads(threads);
            Tensor in(t, {n, ih, iw, ch}), out(t, {n, oh, ow, ch});
            const size_t es = nn_tensor_element_size(in);
            // The source and expected bytes are built on the first thread count and reused for the
            // others.
            if (src.empty()) {
                src.resize(nn_tensor_size(in));
                for (size_t i = 0; i < src.size(); ++i)
                    src[i] = (uint8_t)(i * 7 + i / 251);
                // The sampler as the operator states it: source row and
                // column oy / (OH / IH) and ox / (OW / IW) in float, truncated.
                want.resize(nn_tensor_size(out));
                const float rh = (float)oh / (float)ih, rw = (float)ow / (float)iw;
                for (int b = 0; b < n; ++b)
                    for (int y = 0; y < oh; ++y)
                        for (int xo = 0; xo < ow; ++xo) {
                            // No clamp is needed: both ratios exceed 1, and row 60 maps to
                            // 60/(61/23) = 22.6, which truncates to 22, inside 23 rows.
                            const int sy = (int)((float)y / rh), sx = (int)((float)xo / rw);
                            memcpy(&want[((((size_t)b * oh + y) * ow + xo) * ch) * es],
                                   &src[((((size_t)b * ih + sy) * iw + sx) * ch) * es], ch * es);
                        }
            }
            memcpy(in->data, src.data(), src.size());
            // The 0xa5 fill makes any byte the operator skips show in the comparison.
            memset(out->data, 0xa5, nn_tensor_size(out));
            testfx::WorkingThreads team;
            ASSERT_EQ(nn_resize(out, in, 0, 0), 0);
            // Every thread of the team must take rows.
            EXPECT_EQ(team.count(), threads);
            const uint8_t* got = out.data<uint8_t>();
            EXPECT_EQ(std::vector<uint8_t>(got, got + nn_tensor_size(out)), want);
        }
    }
    omp_set_num_threads(omp_get_num_procs());
}

}  // namespace
