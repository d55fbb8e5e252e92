/* The short-row INT8 convolution (conv_i8_short.h): the row driver, which
 * sends the pixels whose window lies inside the image to a body reading the
 * input in place and the others through a window of their own, and the
 * widening (ARMv8.0) body.  The dot-product body is in conv_i8_short_dot.cpp,
 * built for ARMv8.2 with the dot product. */
#include "kernels/conv_i8_short.h"

#include <cstring>

#include "kernels/conv_i8_short_neon.h"
#include "kernels/gemm_quant_stage.h"

int kernel_conv_i8_short_fits(const conv_short_geom* g)
{
#if defined(__aarch64__)
    const int64_t run = static_cast<int64_t>(g->kw) * g->cin;
    return g->kh >= 1 && g->kh <= kestrune::conv_short::kMaxRows && g->kw >= 1 && g->cin >= 1 &&
           run <= 16 && g->kh * run <= 4 * kestrune::conv_short::kMaxGroups && g->cout >= 16 &&
           g->cout % 16 == 0 && g->sh >= 1 && g->sw >= 1 && g->ow >= 1;
#else
    (void)g;
    return 0;
#endif
}

size_t kernel_conv_i8_short_zero_bytes(const conv_short_geom* g)
{
    return static_cast<size_t>(g->ow) * static_cast<size_t>(g->sw) * static_cast<size_t>(g->cin) +
           16;
}

#if defined(__aarch64__)

namespace {

using kestrune::ByteStage;
using kestrune::byte_stage;
using kestrune::store_row_bytes;
namespace cs = kestrune::conv_short;

/* Lane l (a group of 4 bytes) of a in every lane. */
inline __attribute__((always_inline)) int8x16_t dup_group(int8x16_t a, int l)
{
    const int32x4_t w = vreinterpretq_s32_s8(a);
    switch (l) {
    case 0: return vreinterpretq_s8_s32(vdupq_laneq_s32(w, 0));
    case 1: return vreinterpretq_s8_s32(vdupq_laneq_s32(w, 1));
    case 2: return vreinterpretq_s8_s32(vdupq_laneq_s32(w, 2));
    default: return vreinterpretq_s8_s32(vdupq_laneq_s32(w, 3));
    }
}

/* One pixel at a time: per block of 16 columns, two accumulators per 4
 * columns (lanes: column 4q, its second half, column 4q+1, ...), the k
 * groups' products of 8 bits into 16 (two groups in one 16-bit lane with
 * Two: no filter value is -128, so two products stay within 16 bits), added
 * pairwise into 32; a pairwise add joins the halves at the end. */
template <bool Two>
struct V80 {
    template <int KH, int GROUPS>
    struct Run {
        static void run(int8_t* out, int32_t count, const int8_t* const* rows, size_t step,
                        const conv_short_geom* g, const int8_t* grouped, int32_t activation,
                        const gemm_i8_columns* cols)
        {
            if (activation == 1)
                walk(std::integral_constant<int, 1>{}, out, count, rows, step, g, grouped, cols);
            else if (activation == 2)
                walk(std::integral_constant<int, 2>{}, out, count, rows, step, g, grouped, cols);
            else
                walk(std::integral_constant<int, 0>{}, out, count, rows, step, g, grouped, cols);
        }

        /* the clamp a constant of each instance: no test per store */
        template <class Act>
        static __attribute__((always_inline)) void walk(Act act, int8_t* out, int32_t count,
                                                        const int8_t* const* rows, size_t step,
                                                        const conv_short_geom* g,
                                                        const int8_t* grouped,
                                                        const gemm_i8_columns* cols)
        {
            constexpr int NA = (GROUPS + 3) / 4;
            const cs::Gather gt(g->kh, g->kw * g->cin);
            ByteStage st = byte_stage(cols->z_out, cols->q6, act());
            st.activation = act();
            const int32_t n = g->cout;
            const int32x4_t zero = vdupq_n_s32(0);
            for (int32_t x = 0; x < count; ++x, out += n) {
                int8x16_t a[NA];
                cs::gather<KH, NA>(a, rows, static_cast<size_t>(x) * step, gt);
                const int8_t* G = grouped;
                for (int32_t j0 = 0; j0 < n; j0 += 16, G += GROUPS * 64) {
                    const int32x4x4_t init = vld1q_s32_x4(cols->init + j0);
                    int32x4_t lo[4], hi[4];
                    for (int q = 0; q < 4; ++q) {
                        lo[q] = vzip1q_s32(init.val[q], zero);
                        hi[q] = vzip2q_s32(init.val[q], zero);
                    }
                    int t = 0;
                    if constexpr (Two) {
                        for (; t + 2 <= GROUPS; t += 2) {
                            const int8x16x4_t b0 = vld1q_s8_x4(G + t * 64);
                            const int8x16x4_t b1 = vld1q_s8_x4(G + t * 64 + 64);
                            const int8x16_t d0 = dup_group(a[t / 4], t % 4);
                            const int8x16_t d1 = dup_group(a[(t + 1) / 4], (t + 1) % 4);
                            for (int q = 0; q < 4; ++q) {
                                int16x8_t pl = vmull_s8(vget_low_s8(b0.val[q]), vget_low_s8(d0));
                                pl = vmlal_s8(pl, vget_low_s8(b1.val[q]), vget_low_s8(d1));
                                lo[q] = vpadalq_s16(lo[q], pl);
                                int16x8_t ph = vmull_high_s8(b0.val[q], d0);
                                ph = vmlal_high_s8(ph, b1.val[q], d1);
                                hi[q] = vpadalq_s16(hi[q], ph);
                            }
                            /* two groups' filter in registers at a time (GCC
                             * would load them all first and spill) */
                            __asm__ volatile("" ::: "memory");
                        }
                    }
                    for (; t < GROUPS; ++t) {
                        const int8x16x4_t b0 = vld1q_s8_x4(G + t * 64);
                        const int8x16_t d0 = dup_group(a[t / 4], t % 4);
                        for (int q = 0; q < 4; ++q) {
                            lo[q] = vpadalq_s16(lo[q],
                                                vmull_s8(vget_low_s8(b0.val[q]), vget_low_s8(d0)));
                            hi[q] = vpadalq_s16(hi[q], vmull_high_s8(b0.val[q], d0));
                        }
                        __asm__ volatile("" ::: "memory");
                    }
                    int32x4_t acc[4];
                    for (int q = 0; q < 4; ++q)
                        acc[q] = vpaddq_s32(lo[q], hi[q]);
                    const float32x4x4_t f = vld1q_f32_x4(cols->factors + j0);
                    const float32x4_t fv[4] = {f.val[0], f.val[1], f.val[2], f.val[3]};
                    store_row_bytes<2>(out + j0, acc, fv, st);
                }
            }
        }
    };
};

template <int KH, int GROUPS>
using V80Two = V80<true>::Run<KH, GROUPS>;
template <int KH, int GROUPS>
using V80One = V80<false>::Run<KH, GROUPS>;

inline int32_t groups_of(const conv_short_geom* g)
{
    return (g->kh * g->kw * g->cin + 3) / 4;
}

} // namespace

void conv_i8_short_pixels_v80(int8_t* out, int32_t count, const int8_t* const* rows, size_t step,
                              const conv_short_geom* g, const int8_t* grouped,
                              int32_t activation, const gemm_i8_columns* cols)
{
    conv_i8_short_pixels_kernel* body =
        cols->b_has_min ? cs::choose<V80One>(g->kh, groups_of(g))
                        : cs::choose<V80Two>(g->kh, groups_of(g));
    if (body && count > 0)
        body(out, count, rows, step, g, grouped, activation, cols);
}

namespace {

conv_i8_short_pixels_kernel* pixels_kernel()
{
    static conv_i8_short_pixels_kernel* const chosen =
        gemm_i8_dot_available() ? conv_i8_short_pixels_dot : conv_i8_short_pixels_v80;
    return chosen;
}

} // namespace

void kernel_conv_i8_short_row(int8_t* out, const conv_short_geom* g, int32_t y,
                              const int8_t* image, const int8_t* end, const int8_t* zero,
                              int8_t z_in, const int8_t* grouped, int32_t activation,
                              const gemm_i8_columns* cols)
{
    conv_i8_short_pixels_kernel* const body = pixels_kernel();
    const size_t px = static_cast<size_t>(g->cin);
    const size_t step = static_cast<size_t>(g->sw) * px;
    const size_t n = static_cast<size_t>(g->cout);
    /* columns [x0, x1) have every tap inside the row */
    int32_t x0 = (g->left + g->sw - 1) / g->sw;
    int32_t x1 =
        g->w >= g->kw ? static_cast<int32_t>((static_cast<int64_t>(g->w) - g->kw + g->left) /
                                                 g->sw +
                                             1)
                      : 0;
    if (x1 > g->ow)
        x1 = g->ow;
    if (x0 > x1)
        x0 = x1 = g->ow;
    const int8_t* rows[cs::kMaxRows];
    for (int32_t ky = 0; ky < g->kh; ++ky) {
        const int32_t iy = y * g->sh - g->top + ky;
        if (iy < 0 || iy >= g->h) {
            rows[ky] = zero;
            continue;
        }
        rows[ky] = image + (static_cast<size_t>(iy) * static_cast<size_t>(g->w) +
                            static_cast<size_t>(x0) * static_cast<size_t>(g->sw) -
                            static_cast<size_t>(g->left)) *
                               px;
        /* a 16-byte load of the run must stay inside the readable memory */
        const ptrdiff_t room = end - rows[ky];
        const int32_t fit = room < 16 ? 0
                                      : static_cast<int32_t>(
                                            (static_cast<size_t>(room) - 16) / step + 1 <
                                                    static_cast<size_t>(g->ow)
                                                ? (static_cast<size_t>(room) - 16) / step + 1
                                                : static_cast<size_t>(g->ow));
        if (x0 + fit < x1)
            x1 = x0 + fit;
    }
    /* a pixel of its own: the window's taps inside the image, the rest z_in */
    const auto window = [&](int32_t x) {
        int8_t win[cs::kMaxRows][16];
        const int8_t* wr[cs::kMaxRows];
        std::memset(win, z_in, sizeof win);
        for (int32_t ky = 0; ky < g->kh; ++ky) {
            wr[ky] = win[ky];
            const int32_t iy = y * g->sh - g->top + ky;
            if (iy < 0 || iy >= g->h)
                continue;
            for (int32_t kx = 0; kx < g->kw; ++kx) {
                const int64_t ix = static_cast<int64_t>(x) * g->sw - g->left + kx;
                if (ix >= 0 && ix < g->w)
                    std::memcpy(win[ky] + static_cast<size_t>(kx) * px,
                                image + (static_cast<size_t>(iy) * static_cast<size_t>(g->w) +
                                         static_cast<size_t>(ix)) *
                                            px,
                                px);
            }
        }
        body(out + static_cast<size_t>(x) * n, 1, wr, 0, g, grouped, activation, cols);
    };
    for (int32_t x = 0; x < x0; ++x)
        window(x);
    if (x0 < x1)
        body(out + static_cast<size_t>(x0) * n, x1 - x0, rows, step, g, grouped, activation,
             cols);
    for (int32_t x = x1 > x0 ? x1 : x0; x < g->ow; ++x)
        window(x);
}

#endif
