/* The short-row INT8 convolution (conv_i8_short.h): the row driver, which
 * sends the pixels whose window lies inside the image to a body reading the
 * input in place and the others through a window of their own, and the
 * widening (ARMv8.0) body.  The dot-product body is in conv_i8_short_dot.cpp,
 * built for ARMv8.2 with the dot product. */
#include "kernels/conv_i8_short.h"

#include <cstring>

#include "kernels/conv_i8_short_neon.h"
#include "kernels/gemm_quant_stage.h"

// Only on aarch64, and only when kh fits the row array (kMaxRows), a filter row of kw * cin bytes
// is at most 16 so one 16-byte load holds it, and the whole window fits the 4 * kMaxGroups bytes
// the gathered registers hold. The run is 64-bit, so these products cannot wrap.
int kernel_conv_i8_short_fits(const conv_short_geom* g)
{
#if defined(__aarch64__)
    const int64_t run = static_cast<int64_t>(g->kw) * g->cin;
    return conv_short_geom_usable(g) && g->kh <= kestrune::conv_short::kMaxRows && run <= 16 &&
           g->kh * run <= 4 * kestrune::conv_short::kMaxGroups;
#else
    (void)g;
    return 0;
#endif
}

// The same count as the FLOAT32 kernel, here in bytes: ow * sw * cin, plus 16 for the last 16-byte
// load.
size_t kernel_conv_i8_short_zero_bytes(const conv_short_geom* g)
{
    return conv_short_zero_elements(g);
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
            // Any code other than 1 and 2 takes the unclamped instance, as in the column kernels.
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
            // Each 16-byte register holds four groups of 4 bytes; for example, 27 window bytes
            // make 7 groups, so NA = 2.
            constexpr int NA = (GROUPS + 3) / 4;
            const cs::Gather gt(g->kh, g->kw * g->cin);
            // The stage carries the output zero point, cols->q6 and the activation fixed by Act.
            ByteStage st = byte_stage(cols->z_out, cols->q6, act());
            st.activation = act();
            const int32_t n = g->cout;
            const int32x4_t zero = vdupq_n_s32(0);
            // For each pixel, its window is gathered into a[] in k order, then all n columns are
            // computed from it; out moves n bytes per pixel.
            for (int32_t x = 0; x < count; ++x, out += n) {
                int8x16_t a[NA];
                cs::gather<KH, NA>(a, rows, static_cast<size_t>(x) * step, gt);
                // G restarts at the filter for each pixel. The asm below advances G by 64 bytes
                // per group (16 columns of 4 bytes), so within a pixel it walks through GROUPS *
                // 64 bytes for each block of 16 columns.
                const int8_t* G = grouped;
                for (int32_t j0 = 0; j0 < n; j0 += 16) {
                    /* the sums pinned to v16-v23 (statements of this scope
                     * below, written out: from intrinsics GCC spills) */
                    register int32x4_t l0 asm("v16"), l1 asm("v17"), l2 asm("v18"),
                        l3 asm("v19");
                    // These registers lie clear of v0-v11, which the asm blocks below use as
                    // scratch.
                    register int32x4_t h0 asm("v20"), h1 asm("v21"), h2 asm("v22"),
                        h3 asm("v23");
                    {
                        // Each column's start value goes into one lane of its pair and 0 into the
                        // other, as in l0 = {init0, 0, init1, 0} and h0 = {init2, 0, init3, 0}, so
                        // the final pairwise add counts it once.
                        const int32x4x4_t init = vld1q_s32_x4(cols->init + j0);
                        l0 = vzip1q_s32(init.val[0], zero);
                        h0 = vzip2q_s32(init.val[0], zero);
                        l1 = vzip1q_s32(init.val[1], zero);
                        h1 = vzip2q_s32(init.val[1], zero);
                        l2 = vzip1q_s32(init.val[2], zero);
                        h2 = vzip2q_s32(init.val[2], zero);
                        l3 = vzip1q_s32(init.val[3], zero);
                        h3 = vzip2q_s32(init.val[3], zero);
                    }
/* groups T and T+1 (two products in a 16-bit lane), or T alone */
#define KESTRUNE_V80_PAIR_Q(Q, R, L, H)                                                          \
    "smull v10.8h, v" #Q ".8b, v8.8b\n\tsmlal v10.8h, v" #R ".8b, v9.8b\n\t"                   \
    "sadalp %[" #L "].4s, v10.8h\n\t"                                                           \
    "smull2 v11.8h, v" #Q ".16b, v8.16b\n\tsmlal2 v11.8h, v" #R ".16b, v9.16b\n\t"             \
    "sadalp %[" #H "].4s, v11.8h\n\t"
// v8 holds the group's 4 input bytes in every 32-bit lane. smull multiplies them by the low 8
// weight bytes (columns 4q and 4q+1, 4 k-values each), and sadalp adds adjacent 16-bit products
// into 32 bits, giving each column two lanes of L. smull2 does the same for columns 4q+2 and 4q+3
// into H.
#define KESTRUNE_V80_ONE_Q(Q, L, H)                                                              \
    "smull v10.8h, v" #Q ".8b, v8.8b\n\tsadalp %[" #L "].4s, v10.8h\n\t"                       \
    "smull2 v11.8h, v" #Q ".16b, v8.16b\n\tsadalp %[" #H "].4s, v11.8h\n\t"
// Each block reads and writes the sums and G; the loads post-increment G.
#define KESTRUNE_V80_SUMS                                                                        \
    [l0] "+w"(l0), [l1] "+w"(l1), [l2] "+w"(l2), [l3] "+w"(l3), [h0] "+w"(h0), [h1] "+w"(h1),    \
        [h2] "+w"(h2), [h3] "+w"(h3), [g] "+r"(G)
// Under Two, an even T pairs groups T and T+1: smlal adds the second group's products into the
// same 16-bit lanes before sadalp. This holds because, with no -128 in the filter, each product is
// at most 127 * 128 = 16256 in size and two are at most 32512. An even T with no T+1 takes its
// group alone, as does every T without Two; an odd T under Two is already covered. Group T is lane
// T % 4 of a[T / 4]. With Two, GROUPS = 7 gives pairs (0,1), (2,3), (4,5) and 6 alone.
#define KESTRUNE_V80_PAIR(T)                                                                     \
    if constexpr (Two && (T) + 1 < GROUPS && (T) % 2 == 0)                                      \
        __asm__("ld1 {v0.16b-v3.16b}, [%[g]], #64\n\t"                                          \
                "ld1 {v4.16b-v7.16b}, [%[g]], #64\n\t"                                          \
                "dup v8.4s, %[a0].s[%c[k0]]\n\t"                                                \
                "dup v9.4s, %[a1].s[%c[k1]]\n\t"                                                \
                KESTRUNE_V80_PAIR_Q(0, 4, l0, h0) KESTRUNE_V80_PAIR_Q(1, 5, l1, h1)             \
                KESTRUNE_V80_PAIR_Q(2, 6, l2, h2) KESTRUNE_V80_PAIR_Q(3, 7, l3, h3)             \
                : KESTRUNE_V80_SUMS                                                            \
                : [a0] "w"(a[(T) / 4]), [a1] "w"(a[((T) + 1) / 4]), [k0] "i"((T) % 4),          \
                  [k1] "i"(((T) + 1) % 4), "m"(*reinterpret_cast<const int8_t(*)[128]>(G))     \
                : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11");   \
    else if constexpr ((T) < GROUPS && (!Two || (T) % 2 == 0))                                  \
        __asm__("ld1 {v0.16b-v3.16b}, [%[g]], #64\n\t"                                          \
                "dup v8.4s, %[a0].s[%c[k0]]\n\t"                                                \
                KESTRUNE_V80_ONE_Q(0, l0, h0) KESTRUNE_V80_ONE_Q(1, l1, h1)                     \
                KESTRUNE_V80_ONE_Q(2, l2, h2) KESTRUNE_V80_ONE_Q(3, l3, h3)                     \
                : KESTRUNE_V80_SUMS                                                            \
                : [a0] "w"(a[(T) / 4]), [k0] "i"((T) % 4),                                     \
                  "m"(*reinterpret_cast<const int8_t(*)[64]>(G))                               \
                : "v0", "v1", "v2", "v3", "v8", "v10", "v11");
                    // Unrolled for T = 0..7; a T at or above GROUPS expands to nothing, and groups
                    // past 7 are not visited.
                    KESTRUNE_V80_PAIR(0)
                    KESTRUNE_V80_PAIR(1)
                    KESTRUNE_V80_PAIR(2)
                    KESTRUNE_V80_PAIR(3)
                    KESTRUNE_V80_PAIR(4)
                    KESTRUNE_V80_PAIR(5)
                    KESTRUNE_V80_PAIR(6)
                    KESTRUNE_V80_PAIR(7)
#undef KESTRUNE_V80_PAIR
#undef KESTRUNE_V80_SUMS
#undef KESTRUNE_V80_ONE_Q
#undef KESTRUNE_V80_PAIR_Q
                    const int32x4_t lo[4] = {l0, l1, l2, l3}, hi[4] = {h0, h1, h2, h3};
                    int32x4_t acc[4];
                    // The pairwise add joins each column's two lanes: vpaddq(l, h) = {l0 + l1, l2
                    // + l3, h0 + h1, h2 + h3}, which is columns 4q..4q+3 in order.
                    for (int q = 0; q < 4; ++q)
                        acc[q] = vpaddq_s32(lo[q], hi[q]);
                    // The 16 columns' float factors go with their sums to store_row_bytes, which
                    // writes the block at out + j0 under the stage.
                    const float32x4x4_t f = vld1q_f32_x4(cols->factors + j0);
                    const float32x4_t fv[4] = {f.val[0], f.val[1], f.val[2], f.val[3]};
                    store_row_bytes<2>(out + j0, acc, fv, st);
                }
            }
        }
    };
};

// The Two variant pairs groups; the One variant multiplies each group alone.
template <int KH, int GROUPS>
using V80Two = V80<true>::Run<KH, GROUPS>;
template <int KH, int GROUPS>
using V80One = V80<false>::Run<KH, GROUPS>;

// Window bytes in 4-byte groups, rounded up: 3 * 3 * 3 = 27 bytes give 7 groups.
inline int32_t groups_of(const conv_short_geom* g)
{
    return (g->kh * g->kw * g->cin + 3) / 4;
}

} // namespace

void conv_i8_short_pixels_v80(int8_t* out, int32_t count, const int8_t* const* rows, size_t step,
                              const conv_short_geom* g, const int8_t* grouped,
                              int32_t activation, const gemm_i8_columns* cols)
{
    // b_has_min selects the one-group body, since a -128 weight can make two products reach 2 *
    // 16384 = 32768, beyond 16 bits. If choose gives no body, or count is at most 0, nothing is
    // written.
    conv_i8_short_pixels_kernel* body =
        cols->b_has_min ? cs::choose<V80One>(g->kh, groups_of(g))
                        : cs::choose<V80Two>(g->kh, groups_of(g));
    if (body && count > 0)
        body(out, count, rows, step, g, grouped, activation, cols);
}

namespace {

conv_i8_short_pixels_kernel* pixels_kernel()
{
    // Decided once, at the first call, by the static initialiser: the dot-product body where
    // gemm_i8_dot_available() reports it, and the widening body elsewhere.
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
    // As in the FLOAT32 driver, x1 is one past the last column whose rightmost tap lies inside the
    // row, and x0 above is the first column whose leftmost tap does.
    int32_t x1 =
        g->w >= g->kw ? static_cast<int32_t>((static_cast<int64_t>(g->w) - g->kw + g->left) /
                                                 g->sw +
                                             1)
                      : 0;
    if (x1 > g->ow)
        x1 = g->ow;
    // When no column fits inside, every column 0..ow-1 goes through window.
    if (x0 > x1)
        x0 = x1 = g->ow;
    const int8_t* rows[cs::kMaxRows];
    for (int32_t ky = 0; ky < g->kh; ++ky) {
        const int32_t iy = y * g->sh - g->top + ky;
        // Rows above or below the image read the zero-point row, which is sized for all ow runs
        // plus one load and so gets no end check.
        if (iy < 0 || iy >= g->h) {
            rows[ky] = zero;
            continue;
        }
        // Points at column x0's first tap; x0 rounds left / sw up, so this pointer never lies
        // before the row start.
        rows[ky] = image + (static_cast<size_t>(iy) * static_cast<size_t>(g->w) +
                            static_cast<size_t>(x0) * static_cast<size_t>(g->sw) -
                            static_cast<size_t>(g->left)) *
                               px;
        /* a 16-byte load of the run must stay inside the readable memory */
        const ptrdiff_t room = end - rows[ky];
        // fit is the number of pixels from x0 that can load 16 bytes at rows[ky] + x * step
        // without passing end. For example, room = 100 and step = 6 give (100 - 16) / 6 + 1 = 15,
        // capped at ow; room under 16 bytes gives 0.
        const int32_t fit = room < 16 ? 0
                                      : static_cast<int32_t>(
                                            (static_cast<size_t>(room) - 16) / step + 1 <
                                                    static_cast<size_t>(g->ow)
                                                ? (static_cast<size_t>(room) - 16) / step + 1
                                                : static_cast<size_t>(g->ow));
        // The inside range shrinks to what every row allows, and the pixels cut off go through
        // window on the right.
        if (x0 + fit < x1)
            x1 = x0 + fit;
    }
    /* a pixel of its own: the window's taps inside the image, the rest z_in */
    const auto window = [&](int32_t x) {
        // Each row has 16 bytes filled with z_in, so the body's 16-byte load stays inside win.
        // Taps outside the image read the zero point, which the start values take off again.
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
                // Only taps inside the image are copied; a row is kw * cin bytes, at most 16, as
                // the fits test requires.
                if (ix >= 0 && ix < g->w)
                    std::memcpy(win[ky] + static_cast<size_t>(kx) * px,
                                image + (static_cast<size_t>(iy) * static_cast<size_t>(g->w) +
                                         static_cast<size_t>(ix)) *
                                            px,
                                px);
            }
        }
        // One pixel with step 0, its rows read from win.
        body(out + static_cast<size_t>(x) * n, 1, wr, 0, g, grouped, activation, cols);
    };
    for (int32_t x = 0; x < x0; ++x)
        window(x);
    if (x0 < x1)
        body(out + static_cast<size_t>(x0) * n, x1 - x0, rows, step, g, grouped, activation,
             cols);
    // Starts at the larger of x1 and x0, covering the columns cut at the right or by the end
    // bound, and none when x0 = x1 = ow.
    for (int32_t x = x1 > x0 ? x1 : x0; x < g->ow; ++x)
        window(x);
}

#endif
