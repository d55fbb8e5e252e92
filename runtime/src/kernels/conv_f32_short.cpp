/* The short-row FLOAT32 convolution (conv_f32_short.h): the row driver and
 * the NEON body.  A tile is 2 output pixels (then single ones) by 16 output
 * channels: per filter row the pixels' 9 values in registers (8 by one load,
 * the ninth broadcast), then per k the 16 weights (one load) fused into each
 * pixel's 4 sums times its k-th value. */
#include "kernels/conv_f32_short.h"
#include "kernels/simd.h"

#include <cstring>

// Only on aarch64, and only when the shared geometry test passes, kh is at most 4 (the size of the
// body table and of the row arrays) and a filter row is exactly 9 floats; kw * cin is formed in 64
// bits, so a large product cannot wrap round to 9.
int kernel_conv_f32_short_fits(const conv_short_geom* g)
{
#if defined(__aarch64__)
    const int64_t run = static_cast<int64_t>(g->kw) * g->cin;
    return conv_short_geom_usable(g) && g->kh <= 4 && run == 9;
#else
    (void)g;
    return 0;
#endif
}

// The ow * sw * cin floats cover every run the body reads from the zero row, and the extra 16
// cover the vector loads past the last run; the shared helper gives the same count as the INT8
// byte count.
size_t kernel_conv_f32_short_zero_count(const conv_short_geom* g)
{
    return conv_short_zero_elements(g);
}

#if defined(__aarch64__)
#include <arm_neon.h>

#include <type_traits>
#include <utility>

namespace {

using kestrune::simd::fresh;

/* One filter row of 9 values (k = 0..8: lanes 0-3 of A, 0-3 of B, lane 0
 * of C) for P pixels (1 or 2) into their 16 sums, written out: per k the 16
 * weights (v0-v3, one load, rows n floats apart) fused into each pixel's 4
 * sums times its k-th value.  GCC would spill the sums from intrinsics. */
#define KESTRUNE_F32S_K1(A, L)                                                                   \
    "ld1 {v0.4s-v3.4s}, [%[w]], %[ns]\n\t"                                                      \
    "fmla %[s0].4s, v0.4s, %[" #A "0].s[" #L "]\n\tfmla %[s1].4s, v1.4s, %[" #A "0].s[" #L "]\n\t" \
    "fmla %[s2].4s, v2.4s, %[" #A "0].s[" #L "]\n\tfmla %[s3].4s, v3.4s, %[" #A "0].s[" #L "]\n\t"
// The second pixel's four sums reuse the weights v0-v3 just loaded for the first pixel, so one
// load of 16 weights serves both pixels.
#define KESTRUNE_F32S_K2(A, L)                                                                   \
    KESTRUNE_F32S_K1(A, L)                                                                     \
    "fmla %[t0].4s, v0.4s, %[" #A "1].s[" #L "]\n\tfmla %[t1].4s, v1.4s, %[" #A "1].s[" #L "]\n\t" \
    "fmla %[t2].4s, v2.4s, %[" #A "1].s[" #L "]\n\tfmla %[t3].4s, v3.4s, %[" #A "1].s[" #L "]\n\t"
// Expands K over the nine values of a filter row in k order: lanes 0-3 of a, then lanes 0-3 of b,
// then lane 0 of c.
#define KESTRUNE_F32S_ROW(K)                                                                     \
    K(a, 0) K(a, 1) K(a, 2) K(a, 3) K(b, 0) K(b, 1) K(b, 2) K(b, 3) K(c, 0)

// Computes P output pixels (2 or 1), 16 output channels per pass of j0, so n must be a multiple of
// 16. Each pass starts its sums at the bias (or 0) and walks w through the filter rows. Each ld1
// advances w by ns bytes, one filter row, so the nine loads of one ky leave w at the next ky's
// first row, and the KH passes read filter rows 0 to 9 * KH - 1 in k order.
template <int KH, int P>
inline __attribute__((always_inline)) void tile(float* out, const float* const* rows, size_t off,
                                                size_t step, int32_t n, const float* filter,
                                                const float* bias, int32_t activation)
{
    const size_t ns = static_cast<size_t>(n) * sizeof(float);
    for (int32_t j0 = 0; j0 < n; j0 += 16) {
        float32x4_t s[4], t[4];
        for (int i = 0; i < 4; ++i)
            s[i] = t[i] = vdupq_n_f32(0.0f);
        if (bias) {
            const float32x4x4_t b = vld1q_f32_x4(fresh(bias + j0));
            for (int i = 0; i < 4; ++i)
                s[i] = b.val[i];
            // The second pixel starts from the same 16 bias values.
            if (P == 2) {
                const float32x4x4_t c = vld1q_f32_x4(fresh(bias + j0));
                for (int i = 0; i < 4; ++i)
                    t[i] = c.val[i];
            }
        }
        const float* w = filter + j0;
        for (int ky = 0; ky < KH; ++ky) {
            // The offset off places this pixel at its run in row ky; the first 8 floats come in
            // two vectors and the ninth is broadcast, so at most 9 floats are read from the run.
            const float* p0 = rows[ky] + off;
            const float32x4x2_t a = vld1q_f32_x2(p0);
            const float32x4_t a0 = a.val[0], b0 = a.val[1], c0 = vld1q_dup_f32(p0 + 8);
            if (P == 2) {
                // The second pixel's run starts step floats (sw * cin) later in the same input
                // row.
                const float* p1 = p0 + step;
                const float32x4x2_t q = vld1q_f32_x2(p1);
                const float32x4_t a1 = q.val[0], b1 = q.val[1], c1 = vld1q_dup_f32(p1 + 8);
                __asm__("" KESTRUNE_F32S_ROW(KESTRUNE_F32S_K2)
                        : [s0] "+w"(s[0]), [s1] "+w"(s[1]), [s2] "+w"(s[2]), [s3] "+w"(s[3]),
                          [t0] "+w"(t[0]), [t1] "+w"(t[1]), [t2] "+w"(t[2]), [t3] "+w"(t[3]),
                          [w] "+r"(w)
                        : [a0] "w"(a0), [b0] "w"(b0), [c0] "w"(c0), [a1] "w"(a1), [b1] "w"(b1),
                          [c1] "w"(c1), [ns] "r"(ns), "m"(*w)
                        : "v0", "v1", "v2", "v3");
            } else {
                __asm__("" KESTRUNE_F32S_ROW(KESTRUNE_F32S_K1)
                        : [s0] "+w"(s[0]), [s1] "+w"(s[1]), [s2] "+w"(s[2]), [s3] "+w"(s[3]),
                          [w] "+r"(w)
                        : [a0] "w"(a0), [b0] "w"(b0), [c0] "w"(c0), [ns] "r"(ns), "m"(*w)
                        : "v0", "v1", "v2", "v3");
            }
        }
        // Codes 1 and 2 clamp at 0, and code 2 also clamps at 6; any other code stores the sums
        // unchanged for the caller to finish. The 16 values go to channels j0..j0+15 of the pixel.
        const auto finish = [&](float* o, float32x4_t(&v)[4]) __attribute__((always_inline)) {
            for (int i = 0; i < 4; ++i) {
                if (activation == 1 || activation == 2)
                    v[i] = vmaxq_f32(v[i], vdupq_n_f32(0.0f));
                if (activation == 2)
                    v[i] = vminq_f32(v[i], vdupq_n_f32(6.0f));
            }
            vst1q_f32_x4(o + j0, float32x4x4_t{{v[0], v[1], v[2], v[3]}});
        };
        finish(out, s);
        // The second pixel's output follows the first's, n floats later.
        if (P == 2)
            finish(out + n, t);
    }
}
#undef KESTRUNE_F32S_ROW
#undef KESTRUNE_F32S_K2
#undef KESTRUNE_F32S_K1

using pixels_fn = void(float* out, int32_t count, const float* const* rows, size_t step,
                       int32_t n, const float* filter, const float* bias, int32_t activation);

// Pairs of pixels go first, then one single pixel for an odd count: count 5 runs paired tiles at x
// = 0 and 2 and a single tile at 4. Pixel x writes at x * n and reads its runs at x * step.
template <int KH>
void pixels(float* out, int32_t count, const float* const* rows, size_t step, int32_t n,
            const float* filter, const float* bias, int32_t activation)
{
    int32_t x = 0;
    for (; x + 2 <= count; x += 2)
        tile<KH, 2>(out + static_cast<size_t>(x) * static_cast<size_t>(n), rows,
                         static_cast<size_t>(x) * step, step, n, filter, bias, activation);
    for (; x < count; ++x)
        tile<KH, 1>(out + static_cast<size_t>(x) * static_cast<size_t>(n), rows,
                         static_cast<size_t>(x) * step, step, n, filter, bias, activation);
}

// kh must be 1..4, as kernel_conv_f32_short_fits ensures; the table is indexed by kh - 1 with no
// check.
pixels_fn* choose(int32_t kh)
{
    static pixels_fn* const table[4] = {pixels<1>, pixels<2>, pixels<3>, pixels<4>};
    return table[kh - 1];
}

} // namespace

void kernel_conv_f32_short_row(float* out, const conv_short_geom* g, int32_t y,
                               const float* image, const float* zero, const float* filter,
                               const float* bias, int32_t activation)
{
    pixels_fn* const body = choose(g->kh);
    // An input pixel is cin floats, and consecutive output pixels' runs lie sw * cin floats apart.
    const size_t px = static_cast<size_t>(g->cin);
    const size_t step = static_cast<size_t>(g->sw) * px;
    const size_t n = static_cast<size_t>(g->cout);
    /* columns [x0, x1) have every tap inside the row */
    int32_t x0 = (g->left + g->sw - 1) / g->sw;
    // x1 is one past the last column whose rightmost tap, x * sw - left + kw - 1, is still below
    // w; x0 above is the first column whose leftmost tap, x * sw - left, is at least 0. For
    // example, w = 224, kw = 3, left = 1 and sw = 2 give x0 = 1 and x1 = 222 / 2 + 1 = 112. An
    // image narrower than the filter has no such column.
    int32_t x1 =
        g->w >= g->kw ? static_cast<int32_t>((static_cast<int64_t>(g->w) - g->kw + g->left) /
                                                 g->sw +
                                             1)
                      : 0;
    // Columns at or past ow do not exist, however wide the image is.
    if (x1 > g->ow)
        x1 = g->ow;
    // When no column fits inside, setting both to ow sends every column 0..ow-1 through window and
    // leaves the other two loops empty.
    if (x0 > x1)
        x0 = x1 = g->ow;
    const float* rows[4];
    // Each row pointer aims at column x0's first tap, which x0 keeps at or after the row start. A
    // filter row above or below the image reads the zero row, and its zero_count floats cover all
    // x1 - x0 runs.
    for (int32_t ky = 0; ky < g->kh; ++ky) {
        const int32_t iy = y * g->sh - g->top + ky;
        rows[ky] = iy < 0 || iy >= g->h
                       ? zero
                       : image + (static_cast<size_t>(iy) * static_cast<size_t>(g->w) +
                                  static_cast<size_t>(x0) * static_cast<size_t>(g->sw) -
                                  static_cast<size_t>(g->left)) *
                                     px;
    }
    /* a pixel of its own: the window's taps inside the image, the rest 0 */
    const auto window = [&](int32_t x) {
        // Zero-filled, with 9 floats per filter row: kw * cin is 9, so every tap copied below
        // fits, and rows outside the image stay all zero.
        float win[4][9] = {};
        const float* wr[4];
        for (int32_t ky = 0; ky < g->kh; ++ky) {
            wr[ky] = win[ky];
            const int32_t iy = y * g->sh - g->top + ky;
            if (iy < 0 || iy >= g->h)
                continue;
            for (int32_t kx = 0; kx < g->kw; ++kx) {
                const int64_t ix = static_cast<int64_t>(x) * g->sw - g->left + kx;
                // Taps to the left or right of the image are skipped and stay 0, as in a
                // zero-padded im2col row.
                if (ix >= 0 && ix < g->w)
                    std::memcpy(win[ky] + static_cast<size_t>(kx) * px,
                                image + (static_cast<size_t>(iy) * static_cast<size_t>(g->w) +
                                         static_cast<size_t>(ix)) *
                                            px,
                                px * sizeof(float));
            }
        }
        // With count 1 and step 0, the body runs a single tile over win's rows.
        body(out + static_cast<size_t>(x) * n, 1, wr, 0, g->cout, filter, bias, activation);
    };
    for (int32_t x = 0; x < x0; ++x)
        window(x);
    if (x0 < x1)
        body(out + static_cast<size_t>(x0) * n, x1 - x0, rows, step, g->cout, filter, bias,
             activation);
    // Starts at the larger of x1 and x0, so it covers only the columns after the inside range, and
    // none when x0 = x1 = ow.
    for (int32_t x = x1 > x0 ? x1 : x0; x < g->ow; ++x)
        window(x);
}

#endif
