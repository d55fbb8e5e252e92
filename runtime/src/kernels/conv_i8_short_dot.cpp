/* The dot-product body of the short-row INT8 convolution (conv_i8_short.h).
 * This file alone is built for ARMv8.2-A with the dot product on aarch64;
 * the driver calls it only where the CPU reports the instructions.
 *
 * A tile is 4 pixels (then single ones) gathered once, by every block of 16
 * columns: 16 accumulators, each group's 64 bytes of the filter times one
 * 4-value lane of a pixel's gathered K values (SDOT).  Exact integer sums,
 * the byte stage of the column kernels. */
#include "kernels/conv_i8_short.h"

#if defined(__aarch64__) && defined(__ARM_FEATURE_DOTPROD)
#include "kernels/conv_i8_short_neon.h"
#include "kernels/gemm_quant_stage.h"

namespace {

using kestrune::ByteStage;
using kestrune::byte_stage;
using kestrune::store_row_bytes;
namespace cs = kestrune::conv_short;

template <class F, int... T>
inline __attribute__((always_inline)) void each(F& f, std::integer_sequence<int, T...>)
{
    (f(std::integral_constant<int, T>{}), ...);
}

template <int KH, int GROUPS, int P>
inline __attribute__((always_inline)) void tile(int8_t* out, const int8_t* const* rows,
                                                size_t off, size_t step, int32_t n,
                                                const cs::Gather& gt, const int8_t* grouped,
                                                const gemm_i8_columns* cols, const ByteStage& st)
{
    constexpr int NA = (GROUPS + 3) / 4;
    int8x16_t a[P][NA];
    for (int p = 0; p < P; ++p)
        cs::gather<KH, NA>(a[p], rows, off + static_cast<size_t>(p) * step, gt);
    const int8_t* G = grouped;
    for (int32_t j0 = 0; j0 < n; j0 += 16) {
        int32x4_t acc[P][4];
        for (int p = 0; p < P; ++p) {
            /* a load per pixel (one instruction) rather than copies of one */
            const int32_t* init = cols->init + j0;
            __asm__ volatile("" : "+r"(init));
            const int32x4x4_t v = vld1q_s32_x4(init);
            for (int q = 0; q < 4; ++q)
                acc[p][q] = v.val[q];
        }
        const auto group = [&](auto t) __attribute__((always_inline)) {
            constexpr int T = decltype(t)::value;
            const int8x16x4_t b = vld1q_s8_x4(G);
            G += 64;
            for (int p = 0; p < P; ++p)
                for (int q = 0; q < 4; ++q)
                    acc[p][q] = vdotq_laneq_s32(acc[p][q], b.val[q], a[p][T / 4], T % 4);
            /* one group's filter in registers at a time: GCC would load
             * them all first and spill accumulators for them */
            __asm__ volatile("" ::: "memory");
        };
        each(group, std::make_integer_sequence<int, GROUPS>{});
        const float32x4x4_t f = vld1q_f32_x4(cols->factors + j0);
        const float32x4_t fv[4] = {f.val[0], f.val[1], f.val[2], f.val[3]};
        for (int p = 0; p < P; ++p)
            store_row_bytes<2>(out + static_cast<size_t>(p) * static_cast<size_t>(n) + j0,
                               acc[p], fv, st);
    }
}

/* Four pixels by each block of 16 columns with the sums in v16-v31 (pixel
 * p, columns 4q.. in v(16 + 4p + q)), written out: from intrinsics GCC
 * loads the sums' starts four registers at a time and copies them into
 * others, and computes each group's address.  Per group one load of its 64
 * filter bytes (v0-v3) and 16 SDOTs by the pixels' lane; the same sums as
 * tile. */
#define KESTRUNE_SHORT_SDOT4(X, A, B, C, D)                                                      \
    "sdot %[" #A "].4s, v0.16b, %[" #X "].4b[%c[l]]\n\t"                                        \
    "sdot %[" #B "].4s, v1.16b, %[" #X "].4b[%c[l]]\n\t"                                        \
    "sdot %[" #C "].4s, v2.16b, %[" #X "].4b[%c[l]]\n\t"                                        \
    "sdot %[" #D "].4s, v3.16b, %[" #X "].4b[%c[l]]\n\t"

template <int KH, int GROUPS>
inline __attribute__((always_inline)) void tile4(int8_t* out, const int8_t* const* rows,
                                                 size_t off, size_t step, int32_t n,
                                                 const cs::Gather& gt, const int8_t* grouped,
                                                 const gemm_i8_columns* cols,
                                                 const ByteStage& st)
{
    constexpr int NA = (GROUPS + 3) / 4;
    int8x16_t a[4][NA];
    for (int p = 0; p < 4; ++p)
        cs::gather<KH, NA>(a[p], rows, off + static_cast<size_t>(p) * step, gt);
    const int8_t* G = grouped;
    for (int32_t j0 = 0; j0 < n; j0 += 16) {
        register int32x4_t s0 asm("v16"), s1 asm("v17"), s2 asm("v18"), s3 asm("v19");
        register int32x4_t s4 asm("v20"), s5 asm("v21"), s6 asm("v22"), s7 asm("v23");
        register int32x4_t s8 asm("v24"), s9 asm("v25"), s10 asm("v26"), s11 asm("v27");
        register int32x4_t s12 asm("v28"), s13 asm("v29"), s14 asm("v30"), s15 asm("v31");
        const int32_t* init = cols->init + j0;
        __asm__("ld1 {v16.4s-v19.4s}, [%[i]]\n\t"
                "ld1 {v20.4s-v23.4s}, [%[i]]\n\t"
                "ld1 {v24.4s-v27.4s}, [%[i]]\n\t"
                "ld1 {v28.4s-v31.4s}, [%[i]]"
                : "=w"(s0), "=w"(s1), "=w"(s2), "=w"(s3), "=w"(s4), "=w"(s5), "=w"(s6),
                  "=w"(s7), "=w"(s8), "=w"(s9), "=w"(s10), "=w"(s11), "=w"(s12), "=w"(s13),
                  "=w"(s14), "=w"(s15)
                : [i] "r"(init), "m"(*reinterpret_cast<const int32_t(*)[16]>(init)));
/* group T (statements of this scope: the sums are register variables,
 * whose address a lambda would take), its filter bytes pinned to v0-v3 */
#define KESTRUNE_SHORT_HALF(XA, XB, A, B, C, D, E, F, G_, H, P)                                   \
    __asm__("" KESTRUNE_SHORT_SDOT4(xa, A, B, C, D) KESTRUNE_SHORT_SDOT4(xb, E, F, G_, H)        \
            : [A] "+w"(A), [B] "+w"(B), [C] "+w"(C), [D] "+w"(D), [E] "+w"(E), [F] "+w"(F),      \
              [G_] "+w"(G_), [H] "+w"(H)                                                       \
            : [xa] "w"(XA), [xb] "w"(XB), [l] "i"(P), "w"(b0), "w"(b1), "w"(b2), "w"(b3))
#define KESTRUNE_SHORT_GROUP(T)                                                                  \
    if constexpr (T < GROUPS) {                                                                \
        register int8x16_t b0 asm("v0"), b1 asm("v1"), b2 asm("v2"), b3 asm("v3");             \
        __asm__("ld1 {v0.16b-v3.16b}, [%[g]], #64"                                             \
                : "=w"(b0), "=w"(b1), "=w"(b2), "=w"(b3), [g] "+r"(G)                          \
                : "m"(*reinterpret_cast<const int8_t(*)[64]>(G)));                              \
        KESTRUNE_SHORT_HALF(a[0][(T) / 4], a[1][(T) / 4], s0, s1, s2, s3, s4, s5, s6, s7,        \
                            (T) % 4);                                                          \
        KESTRUNE_SHORT_HALF(a[2][(T) / 4], a[3][(T) / 4], s8, s9, s10, s11, s12, s13, s14, s15,  \
                            (T) % 4);                                                          \
    }
        KESTRUNE_SHORT_GROUP(0)
        KESTRUNE_SHORT_GROUP(1)
        KESTRUNE_SHORT_GROUP(2)
        KESTRUNE_SHORT_GROUP(3)
        KESTRUNE_SHORT_GROUP(4)
        KESTRUNE_SHORT_GROUP(5)
        KESTRUNE_SHORT_GROUP(6)
        KESTRUNE_SHORT_GROUP(7)
#undef KESTRUNE_SHORT_HALF
#undef KESTRUNE_SHORT_GROUP
        const float32x4x4_t f = vld1q_f32_x4(cols->factors + j0);
        const float32x4_t fv[4] = {f.val[0], f.val[1], f.val[2], f.val[3]};
        const int32x4_t r0[4] = {s0, s1, s2, s3}, r1[4] = {s4, s5, s6, s7};
        const int32x4_t r2[4] = {s8, s9, s10, s11}, r3[4] = {s12, s13, s14, s15};
        const size_t ns = static_cast<size_t>(n);
        store_row_bytes<2>(out + j0, r0, fv, st);
        store_row_bytes<2>(out + ns + j0, r1, fv, st);
        store_row_bytes<2>(out + 2 * ns + j0, r2, fv, st);
        store_row_bytes<2>(out + 3 * ns + j0, r3, fv, st);
    }
}
#undef KESTRUNE_SHORT_SDOT4

template <int KH, int GROUPS>
struct Dot {
    static void run(int8_t* out, int32_t count, const int8_t* const* rows, size_t step,
                    const conv_short_geom* g, const int8_t* grouped, int32_t activation,
                    const gemm_i8_columns* cols)
    {
        /* the clamp a constant of each instance: no test per store */
        const auto walk = [&](auto act) __attribute__((always_inline)) {
            const cs::Gather gt(g->kh, g->kw * g->cin);
            ByteStage st = byte_stage(cols->z_out, cols->q6, act());
            st.activation = act();
            const int32_t n = g->cout;
            int32_t x = 0;
            for (; x + 4 <= count; x += 4)
                tile4<KH, GROUPS>(out + static_cast<size_t>(x) * static_cast<size_t>(n), rows,
                                  static_cast<size_t>(x) * step, step, n, gt, grouped, cols, st);
            for (; x < count; ++x)
                tile<KH, GROUPS, 1>(out + static_cast<size_t>(x) * static_cast<size_t>(n), rows,
                                    static_cast<size_t>(x) * step, step, n, gt, grouped, cols,
                                    st);
        };
        if (activation == 1)
            walk(std::integral_constant<int, 1>{});
        else if (activation == 2)
            walk(std::integral_constant<int, 2>{});
        else
            walk(std::integral_constant<int, 0>{});
    }
};

} // namespace

void conv_i8_short_pixels_dot(int8_t* out, int32_t count, const int8_t* const* rows, size_t step,
                              const conv_short_geom* g, const int8_t* grouped,
                              int32_t activation, const gemm_i8_columns* cols)
{
    conv_i8_short_pixels_kernel* body =
        cs::choose<Dot>(g->kh, (g->kh * g->kw * g->cin + 3) / 4);
    if (body && count > 0)
        body(out, count, rows, step, g, grouped, activation, cols);
}

#elif defined(__aarch64__)

void conv_i8_short_pixels_dot(int8_t* out, int32_t count, const int8_t* const* rows, size_t step,
                              const conv_short_geom* g, const int8_t* grouped,
                              int32_t activation, const gemm_i8_columns* cols)
{
    conv_i8_short_pixels_v80(out, count, rows, step, g, grouped, activation, cols);
}

#endif
