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
                tile<KH, GROUPS, 4>(out + static_cast<size_t>(x) * static_cast<size_t>(n), rows,
                                    static_cast<size_t>(x) * step, step, n, gt, grouped, cols,
                                    st);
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
