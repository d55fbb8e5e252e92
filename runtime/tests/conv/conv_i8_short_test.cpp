// The short-row FLOAT32 and INT8 convolutions (aarch64).  FLOAT32: every
// output row against a double-precision sum over the window within the bound
// of a sum of that length.
//
// The short-row INT8 convolution that reads a network's first layer in place
// (aarch64): every output row from kernel_conv_i8_short_row, and every pixel
// from each body this CPU has, against the layout-8 column kernel over an
// im2col tile filled with the input zero point, byte for byte.  Stem-like
// shapes with padding on every side, odd widths, rows wholly outside the
// image, the last row read up to the end of the input, input and output zero
// points at the ends of the INT8 range, filters with and without -128.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/conv_f32_short.h"
#include "kernels/conv_i8_short.h"
#include "kernels/gemm_quant.h"

#if defined(__aarch64__)
namespace {

// One convolution shape for the INT8 tests. h and w are the image size, kh and kw the filter size,
// sh and sw the strides, and top, bottom, left and right the padding on each side. z_in and z_out
// are the input and output zero points.
struct ShortCase {
    const char* name;
    int h, w, cin, kh, kw, sh, sw, top, bottom, left, right, cout;
    int z_in, z_out;
    bool with_min;  // some filter value is -128
};

// Every cout here is a multiple of 16, so the layout-8 packing in Problem never reads past column
// N. No kh exceeds 4 and no kw * cin exceeds 16; the spread rows test relies on both.
const ShortCase kShortCases[] = {
    {"stem s2 pad 1 all sides", 9, 13, 3, 3, 3, 2, 2, 1, 1, 1, 1, 32, 3, -5, false},
    {"stem s2 same (bottom right)", 8, 11, 3, 3, 3, 2, 2, 0, 1, 0, 1, 16, -128, 127, false},
    {"stem s2 wide odd", 12, 31, 3, 3, 3, 2, 2, 1, 1, 1, 1, 32, 127, -128, false},
    {"stem s1 cout48 with -128", 7, 7, 3, 3, 3, 1, 1, 1, 1, 1, 1, 48, 0, 0, true},
    {"cin1 s2 pad 2", 5, 9, 1, 3, 3, 2, 2, 2, 2, 2, 2, 16, -7, 11, false},
    {"1x5 cin3 (run 15)", 3, 10, 3, 1, 5, 1, 1, 0, 0, 2, 2, 32, 5, -3, true},
    {"2x4 cin4 (run 16, K 32)", 6, 9, 4, 2, 4, 1, 2, 1, 0, 1, 2, 16, -100, 60, false},
    {"4x2 cin2 s3", 10, 11, 2, 4, 2, 3, 3, 2, 1, 1, 0, 16, 40, -40, false},
    {"rows outside", 3, 5, 3, 3, 3, 1, 1, 3, 2, 1, 1, 16, -1, 2, true},
    {"narrower than the filter", 4, 2, 3, 3, 3, 1, 1, 1, 1, 1, 1, 16, 9, 9, false},
};

// Builds, from one case and seed, everything the kernel under test and the reference share: the
// input, the weights in two packings, and the per-column factors and initial values in cols.
struct Problem {
    conv_short_geom g{};
    int oh = 0, K = 0;
    std::vector<int8_t> in, B, panels, grouped;
    std::vector<int32_t> bias, rz, zin, zout{0}, zb{0};
    std::vector<float> sin{0.05f}, sw, sout{0.4f};
    nn_quant_params qo{}, qi{}, qw{}, qb{};
    std::vector<float> factors;
    std::vector<int32_t> init;
    gemm_i8_columns cols{};

    Problem(const ShortCase& c, unsigned seed)
    {
        // Bottom and right padding are not part of the geometry. They only set ow and oh. The
        // tenth field, ow, is set on the next line.
        g = {c.h, c.w, c.cin, c.kh, c.kw, c.sh, c.sw, c.top, c.left, 0, c.cout};
        // For the first case, (13 + 1 + 1 - 3) / 2 + 1 = 7 output columns. The line below gives (9
        // + 1 + 1 - 3) / 2 + 1 = 5 output rows.
        g.ow = (c.w + c.left + c.right - c.kw) / c.sw + 1;
        oh = (c.h + c.top + c.bottom - c.kh) / c.sh + 1;
        K = c.kh * c.kw * c.cin;
        const int N = c.cout;
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> d8(-128, 127), db(-5000, 5000);
        // The end of this vector is passed to the row kernel as the input's end. Any read beyond
        // the image therefore falls outside the allocation.
        in.resize((size_t)c.h * c.w * c.cin);  // exactly the image: its end is the last byte
        for (auto& v : in) v = (int8_t)d8(rng);
        B.resize((size_t)K * N);
        for (auto& v : B) {
            v = (int8_t)d8(rng);
            // Without with_min, no weight may be -128. The has_min check in the first test depends
            // on this.
            if (!c.with_min && v == -128) v = -127;
        }
        // Plants exactly one -128, midway through B.
        if (c.with_min) B[(size_t)K * N / 2] = -128;
        // layout 8: K rows of 8 columns per panel
        panels.resize(B.size());
        // Panel j0 starts at j0 * K and holds K rows of its 8 columns. For example, B[k][j0 + j]
        // goes to panels[j0 * K + k * 8 + j].
        for (int j0 = 0; j0 < N; j0 += 8)
            for (int k = 0; k < K; ++k)
                for (int j = 0; j < 8; ++j)
                    panels[(size_t)j0 * K + (size_t)k * 8 + j] = B[(size_t)k * N + j0 + j];
        // The kernel under test and the bodies read this grouped form, made from the same panels.
        // The reference reads panels directly.
        grouped.resize(gemm_i8_dot_packed_size(N, K));
        gemm_i8_dot_pack(grouped.data(), panels.data(), N, K);
        bias.resize(N);
        for (auto& v : bias) v = db(rng);
        // Column sums of the weights, handed to gemm_i8_columns_fill together with the input zero
        // point.
        rz.assign(N, 0);
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < N; ++j) rz[j] += B[(size_t)k * N + j];
        for (int j = 0; j < N; ++j) sw.push_back(0.01f + 0.001f * (float)j);
        zin = {c.z_in};
        zout = {c.z_out};
        // Records a zero-point vector and a scale vector as nn_quant_params. The element size is 4
        // for NN_TYPE_I32 and 1 otherwise; every call here uses NN_TYPE_I8.
        const auto rec = [](nn_quant_params& q, const std::vector<int32_t>& z,
                            const std::vector<float>& s, uint32_t t) {
            q = {z.size(), z.data(), s.size(), s.data(), t == NN_TYPE_I32 ? 4u : 1u, t};
        };
        rec(qo, zout, sout, NN_TYPE_I8);
        rec(qi, zin, sin, NN_TYPE_I8);
        rec(qw, zb, sw, NN_TYPE_I8);  // symmetric weights: zero point 0
        factors.resize(N);
        init.resize(N);
        gemm_i8_columns_fill(factors.data(), init.data(), N, bias.data(), &qo, &qi, &qw, nullptr,
                             rz.data());
        // b_has_min is computed from the packed panels. The first test checks it against the
        // case's with_min.
        cols = {factors.data(), init.data(), c.z_out, gemm_quant_q6(&qo),
                gemm_i8_has_min(panels.data(), panels.size()), nullptr};
    }

    // Output row y's im2col rows (ow x K), taps outside the image at z_in.
    std::vector<int8_t> Im2col(int y) const
    {
        // Taps that fall outside the image keep this input zero point. This is the value the row
        // kernel's zero buffer is filled with.
        std::vector<int8_t> a((size_t)g.ow * K, (int8_t)zin[0]);
        for (int x = 0; x < g.ow; ++x)
            for (int ky = 0; ky < g.kh; ++ky)
                for (int kx = 0; kx < g.kw; ++kx) {
                    // Input coordinates of tap (ky, kx). For example, y = 0, sh = 2, top = 1 and
                    // ky = 0 gives iy = -1, a padding row.
                    const int iy = y * g.sh - g.top + ky, ix = x * g.sw - g.left + kx;
                    if (iy < 0 || iy >= g.h || ix < 0 || ix >= g.w) continue;
                    for (int ci = 0; ci < g.cin; ++ci)
                        a[(size_t)x * K + (size_t)(ky * g.kw + kx) * g.cin + ci] =
                            in[((size_t)iy * g.w + ix) * g.cin + ci];
                }
        return a;
    }

    std::vector<int8_t> Reference(int y, int act) const
    {
        const std::vector<int8_t> a = Im2col(y);
        std::vector<int8_t> out((size_t)g.ow * g.cout);
        // The reference is the column kernel over ow im2col rows.
        gemm_i8_panel8_columns_v80(out.data(), a.data(), panels.data(), act, g.ow, g.cout, K,
                                   &cols);
        return out;
    }
};

TEST(ConvI8Short, RowsAgainstTheColumnKernelOverIm2col)
{
    // Each case gets its own seed, so every run uses the same data.
    unsigned seed = 500;
    for (const ShortCase& c : kShortCases) {
        Problem p(c, seed++);
        ASSERT_TRUE(kernel_conv_i8_short_fits(&p.g)) << c.name;
        ASSERT_EQ(p.cols.b_has_min != 0, c.with_min) << c.name;
        // The zero buffer's length comes from the kernel, and every byte is the input zero point.
        std::vector<int8_t> zero(kernel_conv_i8_short_zero_bytes(&p.g), (int8_t)c.z_in);
        for (int act = 0; act <= 2; ++act)
            for (int y = 0; y < p.oh; ++y) {
                // One extra byte, 0x5a, catches any write past ow * cout.
                std::vector<int8_t> out((size_t)p.g.ow * c.cout + 1, 0x5a);
                // The input's end pointer lets the kernel bound its reads at the image's last
                // byte.
                kernel_conv_i8_short_row(out.data(), &p.g, y, p.in.data(),
                                         p.in.data() + p.in.size(), zero.data(), (int8_t)c.z_in,
                                         p.grouped.data(), act, &p.cols);
                EXPECT_EQ(out.back(), 0x5a) << c.name << ": wrote past the row";
                out.pop_back();
                ASSERT_EQ(out, p.Reference(y, act)) << c.name << " row " << y << " act " << act;
            }
    }
}

// Each body over every pixel, its filter rows 16 bytes apart in a buffer of
// their own (the im2col rows spread out).
TEST(ConvI8Short, EveryBodyAgainstTheColumnKernel)
{
    // The dot body is tested only where gemm_i8_dot_available reports it.
    std::vector<conv_i8_short_pixels_kernel*> bodies = {conv_i8_short_pixels_v80};
    if (gemm_i8_dot_available())
        bodies.push_back(conv_i8_short_pixels_dot);
    unsigned seed = 900;
    for (const ShortCase& c : kShortCases) {
        Problem p(c, seed++);
        // Bytes in one filter row of one pixel: at most 16 over these cases.
        const int run = c.kw * c.cin;
        for (int y = 0; y < p.oh; ++y) {
            const std::vector<int8_t> a = p.Im2col(y);
            // Each filter row gets its own buffer, with 16 bytes per pixel plus 16 more. The extra
            // bytes keep a read of a full 16 at the last pixel inside the allocation.
            std::vector<std::vector<int8_t>> spread(c.kh,
                                                    std::vector<int8_t>((size_t)p.g.ow * 16 + 16));
            for (int ky = 0; ky < c.kh; ++ky)
                for (int x = 0; x < p.g.ow; ++x)
                    for (int j = 0; j < 16; ++j)
                        // bytes past the run are read and must not count
                        spread[ky][(size_t)x * 16 + j] =
                            j < run ? a[(size_t)x * p.K + (size_t)ky * run + j] : (int8_t)(j * 37);
            // There are four slots because no case has kh above 4.
            const int8_t* rows[4];
            for (int ky = 0; ky < c.kh; ++ky) rows[ky] = spread[ky].data();
            for (int act = 0; act <= 2; ++act) {
                const std::vector<int8_t> want = p.Reference(y, act);
                for (size_t b = 0; b < bodies.size(); ++b) {
                    std::vector<int8_t> out((size_t)p.g.ow * c.cout);
                    // Rows are passed with a stride of 16 bytes between pixels instead of K.
                    bodies[b](out.data(), p.g.ow, rows, 16, &p.g, p.grouped.data(), act, &p.cols);
                    ASSERT_EQ(out, want) << c.name << " body " << b << " row " << y;
                }
            }
        }
    }
}

// The same shape fields as ShortCase, plus whether a bias is given.
struct FloatCase {
    const char* name;
    int h, w, cin, kh, kw, sh, sw, top, bottom, left, right, cout;
    bool bias;
};

const FloatCase kFloatCases[] = {
    {"stem s2 pad 1 all sides", 9, 13, 3, 3, 3, 2, 2, 1, 1, 1, 1, 32, true},
    {"stem s2 same (bottom right)", 8, 11, 3, 3, 3, 2, 2, 0, 1, 0, 1, 16, false},
    {"stem s1 odd width cout48", 6, 7, 3, 3, 3, 1, 1, 1, 1, 1, 1, 48, true},
    {"1x9 cin1 pad 4", 3, 12, 1, 1, 9, 1, 2, 0, 0, 4, 4, 16, true},
    {"4x1 cin9", 7, 5, 9, 4, 1, 2, 1, 2, 1, 0, 0, 32, false},
    {"2x3 cin3 s3", 8, 10, 3, 2, 3, 3, 3, 1, 0, 2, 1, 16, true},
    {"rows outside", 3, 5, 3, 3, 3, 1, 1, 3, 2, 1, 1, 16, true},
    {"narrower than the filter", 4, 2, 3, 3, 3, 1, 1, 1, 1, 1, 1, 16, false},
};

TEST(ConvF32Short, RowsWithinTheSumsBound)
{
    unsigned seed = 1300;
    for (const FloatCase& c : kFloatCases) {
        // Fields are given in the same order as for the INT8 geometry, with ow filled in on the
        // next line.
        conv_short_geom g = {c.h, c.w, c.cin, c.kh, c.kw, c.sh, c.sw, c.top, c.left, 0, c.cout};
        g.ow = (c.w + c.left + c.right - c.kw) / c.sw + 1;
        const int oh = (c.h + c.top + c.bottom - c.kh) / c.sh + 1;
        ASSERT_TRUE(kernel_conv_f32_short_fits(&g)) << c.name;
        std::mt19937 rng(seed++);
        std::uniform_real_distribution<float> u(-2, 2);
        std::vector<float> in((size_t)c.h * c.w * c.cin), f((size_t)c.kh * c.kw * c.cin * c.cout),
            bias(c.cout);
        for (auto& v : in) v = u(rng);
        for (auto& v : f) v = u(rng);
        for (auto& v : bias) v = u(rng);
        // A zero buffer of the length the FLOAT32 kernel asks for, all 0.0f.
        std::vector<float> zero(kernel_conv_f32_short_zero_count(&g), 0.0f);
        for (int act = 0; act <= 2; ++act)
            for (int y = 0; y < oh; ++y) {
                // One guard value after the row, -555.5f, which the kernel must leave alone.
                std::vector<float> out((size_t)g.ow * c.cout + 1, -555.5f);
                kernel_conv_f32_short_row(out.data(), &g, y, in.data(), zero.data(), f.data(),
                                          c.bias ? bias.data() : nullptr, act);
                EXPECT_EQ(out.back(), -555.5f) << c.name << ": wrote past the row";
                int bad = 0;
                for (int x = 0; x < g.ow; ++x)
                    for (int co = 0; co < c.cout; ++co) {
                        // The sum starts from the bias (or 0). taps starts at 1 to count that term
                        // in the bound.
                        double sum = c.bias ? bias[co] : 0.0, mag = std::fabs(sum);
                        int taps = 1;
                        for (int ky = 0; ky < c.kh; ++ky)
                            for (int kx = 0; kx < c.kw; ++kx) {
                                const int iy = y * c.sh - c.top + ky, ix = x * c.sw - c.left + kx;
                                if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                                for (int ci = 0; ci < c.cin; ++ci) {
                                    const double p =
                                        (double)in[((size_t)iy * c.w + ix) * c.cin + ci] *
                                        f[(((size_t)ky * c.kw + kx) * c.cin + ci) * c.cout + co];
                                    sum += p;
                                    mag += std::fabs(p);
                                    ++taps;
                                }
                            }
                        // Activation 1 is RELU; activation 2 is RELU6, which adds the clamp at 6.
                        if (act >= 1) sum = std::max(sum, 0.0);
                        if (act == 2) sum = std::min(sum, 6.0);
                        // The bound scales as taps * FLT_EPSILON * sum of magnitudes. The 1e-30
                        // lets an exact 0 pass when every term is zero. For example, 10 taps with
                        // mag 4 allow about 4.8e-6.
                        const double tol = taps * (double)FLT_EPSILON * mag + 1e-30;
                        const float got = out[(size_t)x * c.cout + co];
                        // The negated test also fails on NaN. Only the first three misses per row
                        // are reported, but all of them count in bad.
                        if (!(std::fabs(got - sum) <= tol) && bad++ < 3)
                            ADD_FAILURE() << c.name << " row " << y << " x " << x << " co " << co
                                          << " act " << act << ": " << got << " want " << sum;
                    }
                EXPECT_EQ(bad, 0);
            }
    }
}

}  // namespace
#else
// On other targets, both fits functions report that no shape fits.
TEST(ConvI8Short, NotOnThisTarget)
{
    // The first stem case, with ow = 7 given directly.
    conv_short_geom g = {9, 13, 3, 3, 3, 2, 2, 1, 1, 7, 32};
    EXPECT_EQ(kernel_conv_i8_short_fits(&g), 0);
    EXPECT_EQ(kernel_conv_f32_short_fits(&g), 0);
}
#endif
