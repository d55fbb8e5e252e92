/* Quantised GEMM: the portable kernels (built for every target; the NEON
 * tiles of the INT8 layout-8 product are in gemm_quant_neon.cpp, the driver
 * in gemm_quant.cpp).  Products of raw 8-bit values are formed in 16 bits,
 * one product per lane, and widened to 32 bits before a second one is added;
 * zero-point-adjusted values (up to 9 bits) multiply 16×16 -> 32. */
#include <cstddef>
#include <utility>

#include "kernels/fixed_point.h"
#include "kernels/gemm_quant.h"
#include "kernels/gemm_quant_body.h"
#include "kernels/gemm_quant_stage.h"
#include "kernels/gemm_simd.h"

#define INL inline __attribute__((always_inline))

namespace kestrune {
namespace {

using namespace simd;

/* ---- shared helpers --------------------------------------------------- */

INL int32_t requant(int32_t acc, int32_t m, int32_t e, int32_t activation, int32_t q6)
{
    return clamp_fused(apply_multiplier(acc, m, e), activation, q6);
}

/* acc − z_in·rz[j] + (bias ? bias[j] − z_b : 0), wrapping like the 32-bit sum. */
INL int32_t correct(int32_t acc, int32_t z_in, const int32_t* rz, int j, const int32_t* bias,
                    int32_t z_b)
{
    // The product is formed in 64 bits so z_in·rz[j] cannot overflow before truncation; a null rz
    // skips the column term. Example: acc 100, z_in 3, rz[j] 10 gives 70, and bias[j] 5 with z_b 2
    // then gives 73.
    int64_t s = static_cast<int64_t>(acc) - static_cast<int64_t>(z_in) * (rz ? rz[j] : 0);
    if (bias)
        s += static_cast<int64_t>(bias[j]) - z_b;
    // Passing through uint64 and uint32 keeps only the low 32 bits. The result matches what a
    // wrapping 32-bit sum would give, without signed overflow.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
}

/* The output stage of the kernels that take the per-channel arrays: column
 * correction, rescale, fused clamp and the saturating store of C(i, j). */
template <typename T>
struct OutStage {
    // C is row-major with N columns, so C(i, j) sits at i·N + j.
    T* C;
    int32_t N;
    // A copy of the stage taken at construction. Later changes to the caller's struct do not reach
    // this functor.
    gemm_quant_stage s;

    // Per-column multiplier and shift. z_out is added in 64 bits before saturate<T>, so a large
    // rescaled value cannot wrap on the way to the narrow store.
    INL void operator()(int32_t i, int32_t j, int32_t dot) const
    {
        const int32_t v = requant(correct(dot, s.z_in, s.reduce_zero, j, s.bias, s.z_b),
                                  s.multipliers[j], s.shifts[j], s.activation, s.q6);
        C[static_cast<size_t>(i) * static_cast<size_t>(N) + j] =
            saturate<T>(static_cast<int64_t>(v) + s.z_out);
    }
};

/* Σ a[k]·b[k] over raw signed bytes, k 8 at a time. */
INL int32_t dot_i8_8(const int8_t* a, const int8_t* b, int32_t K)
{
    // Each step widens eight bytes to 16-bit lanes, and vi32_dot2_i8 adds adjacent products into
    // 32-bit lanes.
    v_i32 acc = dup(0);
    int32_t k = 0;
    for (; k + 8 <= K; k += 8)
        acc = vi32_dot2_i8(acc, widen8(a + k), widen8(b + k));
    int32_t s = vi32_sum(acc);
    // The scalar tail covers K mod 8. Example: K 19 takes two vector steps (16 values) and then
    // three scalar products.
    for (; k < K; ++k)
        s = wrap_add(s, static_cast<int32_t>(a[k]) * b[k]);
    return s;
}

/* ---- gemm_i8_t: R rows × C columns of dot products, k 16 at a time ----- */

template <int R, int C>
INL void dot_tile_i8(const int8_t* const (&a)[R], const int8_t* const (&b)[C], int32_t K,
                     int32_t (&out)[R][C])
{
    // One vector accumulator per (row, column) pair. Each A row and B row is loaded once per
    // 16-value step and reused across the whole tile.
    v_i32 s[R][C];
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            s[r][c] = dup(0);
    int32_t k = 0;
    for (; k + 16 <= K; k += 16) {
        v_i16 xl[R], xh[R], yl[C], yh[C];
        for (int r = 0; r < R; ++r)
            vi8_split(load(a[r] + k), &xl[r], &xh[r]);
        for (int c = 0; c < C; ++c)
            vi8_split(load(b[c] + k), &yl[c], &yh[c]);
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c)
                s[r][c] = vi32_dot2_i8(vi32_dot2_i8(s[r][c], xl[r], yl[c]), xh[r], yh[c]);
    }
    // Vector sums are reduced before the scalar tail adds in the last K mod 16 products. Example:
    // K 20 takes one vector step and four scalar ones.
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            out[r][c] = vi32_sum(s[r][c]);
    for (; k < K; ++k)
        for (int r = 0; r < R; ++r)
            for (int c = 0; c < C; ++c)
                out[r][c] = wrap_add(out[r][c], static_cast<int32_t>(a[r][k]) * b[c][k]);
}

// A 1×1 tile, used for the leftover row or column of gemm_i8_t.
INL int32_t dot_i8_16(const int8_t* a, const int8_t* b, int32_t K)
{
    const int8_t* const ra[1] = {a};
    const int8_t* const rb[1] = {b};
    int32_t d[1][1];
    dot_tile_i8<1, 1>(ra, rb, K, d);
    return d[0][0];
}

/* ---- gemm_u8_t: Σ A·(B − z_w), k 8 at a time ----------------------------- */

INL int32_t dot_u8_zw(const uint8_t* a, const uint8_t* b, int32_t K, int32_t z_w)
{
    // lo and hi take the widened products of lanes 0–3 and 4–7 of each eight-value step.
    v_i32 lo = dup(0), hi = dup(0);
    const v_i16 zw = dup(static_cast<int16_t>(z_w));
    int32_t k = 0;
    for (; k + 8 <= K; k += 8) {
        const v_i16 x = widen8(a + k);
        // Only B's zero point is taken off here. If the stage's reduce_zero holds the sums of B's
        // rows, then adding K·z_in·z_w and subtracting z_in·rz[j] later turns Σ a(b − z_w) into Σ
        // (a − z_in)(b − z_w).
        const v_i16 y = sub(widen8(b + k), zw);
        lo = vi32_mlal_lo(lo, x, y);
        hi = vi32_mlal_hi(hi, x, y);
    }
    int32_t s = vi32_sum(add(lo, hi));
    for (; k < K; ++k)
        s = wrap_add(s, static_cast<int32_t>(a[k]) * (static_cast<int32_t>(b[k]) - z_w));
    return s;
}

/* ---- gemm_i8_panel8 --------------------------------------------------- */

/* The float factor of column j (single precision). */
INL float panel_factor(int32_t j, bool has_bias, const nn_quant_params* out_q,
                       const nn_quant_params* in_q, const nn_quant_params* w_q,
                       const nn_quant_params* bias_q)
{
    // Weights count as per channel once there are at least two scales; with one scale every column
    // shares it.
    const bool per_channel = w_q->scales_count >= 2;
    const float s_in = quant_scale(in_q);
    float f;
    // Without bias the factor is s_in·s_w(j). With per-channel weights and bias, bias_q's own
    // scale for column j is used if bias_q is given, otherwise s_in·s_w(j). With per-tensor
    // weights it is s_in·s_w, whether or not there is a bias.
    if (!has_bias)
        f = s_in * (per_channel ? quant_scale_at(w_q, static_cast<size_t>(j)) : quant_scale(w_q));
    else if (per_channel)
        f = bias_q ? quant_scale_at(bias_q, static_cast<size_t>(j))
                   : s_in * quant_scale_at(w_q, static_cast<size_t>(j));
    else
        f = s_in * quant_scale(w_q);
    // The factor is then divided by the output scale. Example: s_in 0.5, s_w 0.02, s_out 0.1 give
    // 0.01 / 0.1 = 0.1.
    return f * (1.0f / quant_scale(out_q));
}

/* C row of `width` values from accumulators d through the float factors. */
INL void panel_store(int8_t* c, const int32_t* d, const float* f, int width, int32_t activation,
                     int32_t q6, int32_t z_out)
{
    int w = 0;
#ifdef __ARM_NEON
    // Only a full eight-column row takes the NEON store. Narrower edge blocks, and every row on
    // other targets, go through the scalar loop.
    if (width == 8) {
        store_row8(c, vld1q_s32(d), vld1q_s32(d + 4), vld1q_f32(f), vld1q_f32(f + 4),
                   activation, q6, z_out);
        return;
    }
#endif
    for (; w < width; ++w) {
        // The accumulator is scaled in single precision and converted by round_even_to_i32.
        // Example: d 40 with factor 0.25 gives 10.
        const int32_t r = round_even_to_i32(static_cast<float>(d[w]) * f[w]);
        // The clamp works on the rescaled value; z_out is added afterwards and the sum saturated
        // to int8.
        c[w] = saturate<int8_t>(static_cast<int64_t>(clamp_fused(r, activation, q6)) + z_out);
    }
}

/* Two panel rows (16 bytes at row2) into the four rows' accumulators: their
 * values interleaved per column, times the pair of A values pair(r), summed
 * pairwise into the column's 32-bit lane (one product per 16-bit lane before
 * the widening add). */
template <typename Pair>
INL void panel_row_pair(const int8_t* row2, v_i32 (&l)[4], v_i32 (&h)[4], Pair pair)
{
    // Sixteen bytes are two consecutive panel rows, k and k+1, each holding eight column values.
    const v_i8 v = load(row2);
    const v_i16 r0 = widen_lo(v), r1 = widen_hi(v);
    // The zip pairs B[k][c] with B[k+1][c]. blo holds columns 0–3 and bhi columns 4–7, two 16-bit
    // lanes per column.
    const v_i16 blo = vi16_zip_lo(r0, r1), bhi = vi16_zip_hi(r0, r1);
    for (int r = 0; r < 4; ++r) {
        // ap repeats the pair (a[k], a[k+1]) of row r. Each 32-bit lane of the dot2 then gains
        // B[k][c]·a[k] + B[k+1][c]·a[k+1].
        const v_i16 ap = pair(r);
        l[r] = vi32_dot2_i8(l[r], blo, ap);
        h[r] = vi32_dot2_i8(h[r], bhi, ap);
    }
}

/* Eight panel rows from P8, the A pairs taken from the rows' eight values a16. */
template <int... T>
INL void panel_rows8(const int8_t* P8, const v_i16 (&a16)[4], v_i32 (&l)[4], v_i32 (&h)[4],
                     std::integer_sequence<int, T...>)
{
    (panel_row_pair(P8 + 16 * T, l, h,
                    [&](int r) __attribute__((always_inline)) {
                        // Pack index T selects pair lane T of the eight widened A values, i.e.
                        // k+2T and k+2T+1. It matches the rows at P8 + 16·T, so the fold makes
                        // four pair calls covering eight k.
                        return vi16_dup_pair_lane<T>(a16[r]);
                    }),
     ...);
}

/* ---- general kernels -------------------------------------------------- */

enum class BLayout { n, t, panel8 };

// n reads B as K×N row-major and t as N×K. In panel8, B is stored as blocks of eight columns, each
// block k-major with `width` entries per k.
INL size_t b_index(BLayout mode, int32_t k, int32_t j, int32_t N, int32_t K)
{
    if (mode == BLayout::n)
        return static_cast<size_t>(k) * static_cast<size_t>(N) + static_cast<size_t>(j);
    if (mode == BLayout::t)
        return static_cast<size_t>(j) * static_cast<size_t>(K) + static_cast<size_t>(k);
    // Every earlier block holds 8·K values, so a block starts at j0·K. Example: N 20, K 3, j 17
    // gives j0 16, width 4, and index 48 + 4k + 1.
    const int32_t j0 = j & ~7;
    const int32_t width = N - j0 >= 8 ? 8 : N - j0;
    return static_cast<size_t>(j0) * static_cast<size_t>(K) +
           static_cast<size_t>(k) * static_cast<size_t>(width) + static_cast<size_t>(j - j0);
}

/* Σ (a − za)·(b − zb) over contiguous rows, 16 at a time. */
template <typename TA, typename TB>
INL int32_t dot_zp(const TA* a, int32_t za, const TB* b, int32_t zb, int32_t K)
{
    int32_t k = 0;
    int32_t s = 0;
    // The vector path needs zero points within ±255. With 8-bit values of either signedness, (x −
    // z) then stays within −383..510 and fits the 16-bit lanes. Otherwise every k goes through the
    // scalar mac_zp.
    if (za >= -255 && za <= 255 && zb >= -255 && zb <= 255) {
        v_i32 acc0 = dup(0), acc1 = dup(0);
        const v_i16 vza = dup(static_cast<int16_t>(za)), vzb = dup(static_cast<int16_t>(zb));
        for (; k + 16 <= K; k += 16) {
            v_i16 xl, xh, yl, yh;
            load_widen(a + k, &xl, &xh);
            load_widen(b + k, &yl, &yh);
            xl = sub(xl, vza);
            xh = sub(xh, vza);
            yl = sub(yl, vzb);
            yh = sub(yh, vzb);
            // Both the low and the high four products of the same 16-bit vector are accumulated,
            // so all eight lanes reach acc0 (and likewise acc1).
            acc0 = vi32_mlal_hi(vi32_mlal_lo(acc0, xl, yl), xl, yl);
            acc1 = vi32_mlal_hi(vi32_mlal_lo(acc1, xh, yh), xh, yh);
        }
        s = vi32_sum(add(acc0, acc1));
    }
    for (; k < K; ++k)
        s = mac_zp(s, a[k], za, b[k], zb);
    return s;
}

/* Column by column with the column's own zero points and scales; TA and TB
 * are the 8-bit element types of A and B. */
template <typename TA, typename TB>
void general(void* C, const TA* A, const TB* B, BLayout mode, const int32_t* bias,
             int32_t activation, int32_t M, int32_t N, int32_t K, const nn_quant_params* out_q,
             const nn_quant_params* in_q, const nn_quant_params* w_q,
             const nn_quant_params* bias_q, const int32_t* multipliers, const int32_t* shifts)
{
    // quant_zero_at and quant_scale_at index the weight record by column only when per_channel
    // holds.
    const bool per_channel = w_q->scales_count >= 2;
    const bool bias_per_channel = bias_q && bias_q->scales_count >= 2;
    const int32_t z_in = quant_zero(in_q);
    const int32_t z_out = quant_zero(out_q);
    const float s_in = quant_scale(in_q);
    const float s_out = quant_scale(out_q);
    const int32_t q6 = six_in_steps(out_q);
    // Precomputed multipliers are used only when both arrays are given; otherwise each output
    // recomputes its multiplier from the scales.
    const bool arrays = multipliers && shifts;
    for (int32_t j = 0; j < N; ++j) {
        const size_t jc = static_cast<size_t>(j);
        // z_w and s_w are fixed per column, so the loop runs column-outer to read them once per
        // column.
        const int32_t z_w = per_channel ? quant_zero_at(w_q, jc) : quant_zero(w_q);
        const float s_w = per_channel ? quant_scale_at(w_q, jc) : quant_scale(w_q);
        int32_t z_b = 0;
        // Without a bias record, the bias scale defaults to s_in·s_w.
        float s_b = s_in * s_w;
        if (bias_q) {
            // The bias zero point follows the weights' per-channel flag, while the bias scale
            // follows the bias record's own count of scales.
            z_b = per_channel ? quant_zero_at(bias_q, jc) : quant_zero(bias_q);
            s_b = bias_per_channel ? quant_scale_at(bias_q, jc) : quant_scale(bias_q);
        }
        for (int32_t i = 0; i < M; ++i) {
            const size_t a0 = static_cast<size_t>(i) * static_cast<size_t>(K);
            int32_t acc;
            // Only the t layout has each column of B contiguous in K, which dot_zp needs. n and
            // panel8 go one element at a time through b_index.
            if (mode == BLayout::t) {
                acc = dot_zp(A + a0, z_in, B + jc * static_cast<size_t>(K), z_w, K);
            } else {
                acc = 0;
                for (int32_t k = 0; k < K; ++k)
                    acc = mac_zp(acc, A[a0 + static_cast<size_t>(k)], z_in,
                                 B[b_index(mode, k, j, N, K)], z_w);
            }
            if (bias)
                acc = correct(acc, 0, nullptr, j, bias, z_b);
            int32_t m, e;
            if (arrays) {
                m = multipliers[j];
                e = shifts[j];
            } else {
                // Example without bias: s_in 0.5, s_w 0.02, s_out 0.1 give a real multiplier of
                // 0.1, split by quantize_multiplier into m and e.
                quantize_multiplier(&m, &e, bias ? s_b / s_out : (s_in * s_w) / s_out);
            }
            const int32_t v = requant(acc, m, e, activation, q6);
            // The store's element type comes from out_q, so C is written as whatever 8-bit type
            // the output record names.
            quant_store(C, static_cast<size_t>(i) * static_cast<size_t>(N) + jc,
                        static_cast<int64_t>(v) + z_out, out_q->type);
        }
    }
}

/* f(p) with p typed as the record's 8-bit type: INT8, otherwise UINT8. */
template <typename F>
INL void with_8bit(const void* p, const nn_quant_params* q, F f)
{
    // Any type other than NN_TYPE_I8 is read as unsigned bytes.
    if (q->type == NN_TYPE_I8)
        f(static_cast<const int8_t*>(p));
    else
        f(static_cast<const uint8_t*>(p));
}

/* The general kernel for any INT8/UINT8 A and B, chosen by their records. */
void general_any(void* C, const void* A, const void* B, BLayout mode, const int32_t* bias,
                 int32_t activation, int32_t M, int32_t N, int32_t K,
                 const nn_quant_params* out_q, const nn_quant_params* in_q,
                 const nn_quant_params* w_q, const nn_quant_params* bias_q,
                 const int32_t* multipliers, const int32_t* shifts)
{
    // The nested dispatch instantiates general for all four pairs of int8 and uint8 A and B.
    with_8bit(A, in_q, [&](auto a) {
        with_8bit(B, w_q, [&](auto b) {
            general(C, a, b, mode, bias, activation, M, N, K, out_q, in_q, w_q, bias_q,
                    multipliers, shifts);
        });
    });
}

} // namespace
} // namespace kestrune

using namespace kestrune;

int32_t gemm_quant_q6(const nn_quant_params* out_q)
{
    return six_in_steps(out_q);
}

// B holds one row of K values per output column. Rows and columns go in pairs through 2×2 tiles;
// the odd last column and the odd last row take single dot products.
void gemm_i8_t(int8_t* C, const int8_t* A, const int8_t* B, int32_t M, int32_t N, int32_t K,
               const gemm_quant_stage* stage)
{
    const OutStage<int8_t> out{C, N, *stage};
    const size_t k = static_cast<size_t>(K);
    int32_t i = 0;
    for (; i + 2 <= M; i += 2) {
        const int8_t* const a[2] = {A + static_cast<size_t>(i) * k,
                                    A + static_cast<size_t>(i + 1) * k};
        int32_t j = 0;
        for (; j + 2 <= N; j += 2) {
            const int8_t* const b[2] = {B + static_cast<size_t>(j) * k,
                                        B + static_cast<size_t>(j + 1) * k};
            int32_t d[2][2];
            dot_tile_i8<2, 2>(a, b, K, d);
            out(i, j, d[0][0]);
            out(i, j + 1, d[0][1]);
            out(i + 1, j, d[1][0]);
            out(i + 1, j + 1, d[1][1]);
        }
        // Example: M 3, N 5. Tiles cover rows 0–1 and columns 0–3, this branch does column 4 for
        // rows 0–1, and the block below does row 2 across all five columns.
        if (j < N) {
            const int8_t* b0 = B + static_cast<size_t>(j) * k;
            out(i, j, dot_i8_16(a[0], b0, K));
            out(i + 1, j, dot_i8_16(a[1], b0, K));
        }
    }
    if (i < M) {
        const int8_t* a0 = A + static_cast<size_t>(i) * k;
        for (int32_t j = 0; j < N; ++j)
            out(i, j, dot_i8_16(a0, B + static_cast<size_t>(j) * k, K));
    }
}

// Same layout as gemm_i8_t but one dot product per output, eight values of k per step, with no
// tiling.
void gemm_i8_t_row(int8_t* C, const int8_t* A, const int8_t* B, int32_t M, int32_t N,
                   int32_t K, const gemm_quant_stage* stage)
{
    const OutStage<int8_t> out{C, N, *stage};
    for (int32_t i = 0; i < M; ++i) {
        const int8_t* a = A + static_cast<size_t>(i) * static_cast<size_t>(K);
        for (int32_t j = 0; j < N; ++j)
            out(i, j, dot_i8_8(a, B + static_cast<size_t>(j) * static_cast<size_t>(K), K));
    }
}

void gemm_u8_t(uint8_t* C, const uint8_t* A, const uint8_t* B, int32_t M, int32_t N, int32_t K,
               const gemm_quant_stage* stage)
{
    const OutStage<uint8_t> out{C, N, *stage};
    // The stage's z_w goes into the dot product directly; z_in reaches the result only through kzz
    // and the OutStage correction.
    const int32_t z_in = stage->z_in, z_w = stage->z_w;
    /* K·z_in·z_w, wrapping: only the low 32 bits reach the accumulator, and
     * the 32-bit sums wrap alike whichever order they are added in. */
    const int32_t kzz = static_cast<int32_t>(static_cast<uint32_t>(
        static_cast<uint64_t>(K) * static_cast<uint64_t>(static_cast<int64_t>(z_in)) *
        static_cast<uint64_t>(z_w)));
    // Each output is the zero-adjusted dot product plus kzz, wrapped, before OutStage subtracts
    // z_in·rz[j].
    for (int32_t i = 0; i < M; ++i) {
        const uint8_t* a = A + static_cast<size_t>(i) * static_cast<size_t>(K);
        for (int32_t j = 0; j < N; ++j)
            out(i, j,
                wrap_add(dot_u8_zw(a, B + static_cast<size_t>(j) * static_cast<size_t>(K), K, z_w),
                         kzz));
    }
}

/* ---- gemm_i8_n: B is K×N; 8 columns per step, then single columns ------ */

void gemm_i8_n(int8_t* C, const int8_t* A, const int8_t* B, int32_t M, int32_t N, int32_t K,
               const gemm_quant_stage* stage)
{
    // Rows go in pairs so that each widened B vector serves two A rows.
    const OutStage<int8_t> out{C, N, *stage};
    int32_t i = 0;
    while (i < M) {
        const int rows = M - i >= 2 ? 2 : 1;
        const int8_t* a0 = A + static_cast<size_t>(i) * static_cast<size_t>(K);
        // For a single last row, a1 aliases a0. The second accumulators are computed but never
        // stored.
        const int8_t* a1 = rows == 2 ? a0 + K : a0;
        int32_t j = 0;
        // B[k][j..j+7] is contiguous, so b steps by N per k. vi32_mac8_n adds that vector times
        // the scalar A value into eight 32-bit lanes.
        for (; j + 8 <= N; j += 8) {
            v_i32 l0 = dup(0), h0 = dup(0), l1 = dup(0), h1 = dup(0);
            const int8_t* b = B + j;
            for (int32_t k = 0; k < K; ++k, b += N) {
                const v_i16 y = widen8(b);
                vi32_mac8_n(&l0, &h0, y, a0[k]);
                vi32_mac8_n(&l1, &h1, y, a1[k]);
            }
            int32_t d0[8], d1[8];
            store(d0, l0);
            store(d0 + 4, h0);
            store(d1, l1);
            store(d1 + 4, h1);
            for (int c = 0; c < 8; ++c) {
                out(i, j + c, d0[c]);
                if (rows == 2)
                    out(i + 1, j + c, d1[c]);
            }
        }
        // Columns past the last multiple of eight are summed in scalar code for both rows.
        for (; j < N; ++j) {
            int32_t s0 = 0, s1 = 0;
            for (int32_t k = 0; k < K; ++k) {
                const int32_t b = B[static_cast<size_t>(k) * static_cast<size_t>(N) + j];
                s0 = wrap_add(s0, static_cast<int32_t>(a0[k]) * b);
                s1 = wrap_add(s1, static_cast<int32_t>(a1[k]) * b);
            }
            out(i, j, s0);
            if (rows == 2)
                out(i + 1, j, s1);
        }
        i += rows;
    }
}

// P points at the start of the block for columns j0..j0+width−1, laid out k-major with `width`
// values per k. init gives each column's starting sum, and the float factors finish it in
// panel_store.
void kestrune::panel8_block(int8_t* C, const int8_t* A, const int8_t* P, int32_t M, int32_t N,
                            int32_t K, int32_t j0, int width, const gemm_i8_columns& cols,
                            int32_t activation, bool has_rz, int16_t zsub)
{
    const float* const f = cols.factors;
    const int32_t* const init = cols.init;
    const int32_t q6 = cols.q6, z_out = cols.z_out;
    int32_t i = 0;
    // The vector path handles full eight-column blocks only, four A rows at a time. Leftover rows
    // and narrow blocks use the scalar loop at the end.
    if (width == 8) {
        const v_i32 il = load(init), ih = load(init + 4);
        for (; i + 4 <= M; i += 4) {
            const int8_t* a = A + static_cast<size_t>(i) * static_cast<size_t>(K);
            v_i32 l[4] = {il, il, il, il}, h[4] = {ih, ih, ih, ih};
            int32_t k = 0;
            // With column sums the A values are used raw, so pairs of byte products can share
            // 32-bit lanes. Without them, zsub is subtracted first and each product needs a 16×16
            // multiply.
            if (has_rz) {
                for (; k + 8 <= K; k += 8) {
                    v_i16 a16[4];
                    for (int r = 0; r < 4; ++r)
                        a16[r] = widen8(a + static_cast<size_t>(r) * K + k);
                    panel_rows8(P + static_cast<size_t>(k) * 8, a16, l, h,
                                std::make_integer_sequence<int, 4>{});
                }
                // Leftover pairs of k use the same pairwise path; a final odd k goes one row at a
                // time.
                for (; k + 2 <= K; k += 2)
                    panel_row_pair(P + static_cast<size_t>(k) * 8, l, h,
                                   [&](int r) __attribute__((always_inline)) {
                                       const int8_t* ar = a + static_cast<size_t>(r) * K + k;
                                       return vi16_dup_pair(ar[0], ar[1]);
                                   });
                for (; k < K; ++k) {
                    const v_i16 y = widen8(P + static_cast<size_t>(k) * 8);
                    for (int r = 0; r < 4; ++r)
                        vi32_mac8_n(&l[r], &h[r], y, a[static_cast<size_t>(r) * K + k]);
                }
            } else {
                for (; k < K; ++k) {
                    const v_i16 y = widen8(P + static_cast<size_t>(k) * 8);
                    for (int r = 0; r < 4; ++r) {
                        const int16_t x =
                            static_cast<int16_t>(a[static_cast<size_t>(r) * K + k] - zsub);
                        l[r] = vi32_mlal_lo_n(l[r], y, x);
                        h[r] = vi32_mlal_hi_n(h[r], y, x);
                    }
                }
            }
            // Each row's eight lane sums are spilled to memory and rescaled by the per-column
            // factors.
            for (int r = 0; r < 4; ++r) {
                int32_t d[8];
                store(d, l[r]);
                store(d + 4, h[r]);
                panel_store(C + static_cast<size_t>(i + r) * static_cast<size_t>(N) + j0, d, f, 8,
                            activation, q6, z_out);
            }
        }
    }
    // Covers the rows left after the groups of four, or every row when width < 8; d has room for
    // the widest block of eight.
    for (; i < M; ++i) {
        const int8_t* a = A + static_cast<size_t>(i) * static_cast<size_t>(K);
        int32_t d[8];
        for (int c = 0; c < width; ++c)
            d[c] = init[c];
        for (int32_t k = 0; k < K; ++k) {
            const int32_t x = static_cast<int32_t>(a[k]) - zsub;
            for (int c = 0; c < width; ++c)
                d[c] = wrap_add(d[c], x * P[static_cast<size_t>(k) * width + c]);
        }
        panel_store(C + static_cast<size_t>(i) * static_cast<size_t>(N) + j0, d, f, width,
                    activation, q6, z_out);
    }
}

// B is in the panel8 layout. Each block of eight columns gets its factors and starting sums, then
// runs through panel8_block.
void gemm_i8_panel8(int8_t* C, const int8_t* A, const int8_t* B, const int32_t* bias,
                    int32_t activation, int32_t M, int32_t N, int32_t K,
                    const nn_quant_params* out_q, const nn_quant_params* in_q,
                    const nn_quant_params* w_q, const nn_quant_params* bias_q,
                    const int32_t* reduce_zero, int32_t q6)
{
    const int32_t z_in = quant_zero(in_q);
    const int32_t z_out = quant_zero(out_q);
    // Without a bias array the bias record is not read.
    const int32_t z_b = bias ? quant_zero(bias_q) : 0;
    /* Without the column sums z_in is subtracted in the loop; the adjusted
     * values need 16×16 -> 32 products. */
    const int16_t zsub = reduce_zero ? 0 : static_cast<int16_t>(z_in);
    for (int32_t j0 = 0; j0 < N; j0 += 8) {
        const int width = N - j0 >= 8 ? 8 : N - j0;
        float f[8];
        int32_t init[8];
        for (int c = 0; c < width; ++c) {
            f[c] = panel_factor(j0 + c, bias != nullptr, out_q, in_q, w_q, bias_q);
            // init = −z_in·rz[j] + bias[j] − z_b, which is 0 when there are neither column sums
            // nor bias.
            init[c] = correct(0, z_in, reduce_zero, j0 + c, bias, z_b);
        }
        const gemm_i8_columns cols = {f, init, z_out, q6, 0, nullptr};
        // Block j0 starts at j0·K, since each earlier block holds eight columns of K values.
        panel8_block(C, A, B + static_cast<size_t>(j0) * static_cast<size_t>(K), M, N, K, j0,
                     width, cols, activation, reduce_zero != nullptr, zsub);
    }
}

// Fills the same per-column factors and starting sums that gemm_i8_panel8 builds per block, for
// all N columns at once, into arrays the caller supplies.
void gemm_i8_columns_fill(float* factors, int32_t* init, int32_t N, const int32_t* bias,
                          const nn_quant_params* out_q, const nn_quant_params* in_q,
                          const nn_quant_params* w_q, const nn_quant_params* bias_q,
                          const int32_t* reduce_zero)
{
    const int32_t z_in = quant_zero(in_q);
    const int32_t z_b = bias ? quant_zero(bias_q) : 0;
    for (int32_t j = 0; j < N; ++j) {
        factors[j] = panel_factor(j, bias != nullptr, out_q, in_q, w_q, bias_q);
        init[j] = correct(0, z_in, reduce_zero, j, bias, z_b);
    }
}
// General path for B stored N×K, where each column's values are contiguous.
void gemm_quant_t_general(void* C, const void* A, const void* B, const int32_t* bias,
                          int32_t activation, int32_t M, int32_t N, int32_t K,
                          const nn_quant_params* out_q, const nn_quant_params* in_q,
                          const nn_quant_params* w_q, const nn_quant_params* bias_q,
                          const int32_t* multipliers, const int32_t* shifts)
{
    general_any(C, A, B, BLayout::t, bias, activation, M, N, K, out_q, in_q, w_q, bias_q,
                multipliers, shifts);
}

// General path for B stored K×N, read one element at a time.
void gemm_quant_n_general(void* C, const void* A, const void* B, const int32_t* bias,
                          int32_t activation, int32_t M, int32_t N, int32_t K,
                          const nn_quant_params* out_q, const nn_quant_params* in_q,
                          const nn_quant_params* w_q, const nn_quant_params* bias_q,
                          const int32_t* multipliers, const int32_t* shifts)
{
    general_any(C, A, B, BLayout::n, bias, activation, M, N, K, out_q, in_q, w_q, bias_q,
                multipliers, shifts);
}

// General path for B in the eight-column panel layout, addressed through b_index.
void gemm_quant_panel8_general(void* C, const void* A, const void* B, const int32_t* bias,
                               int32_t activation, int32_t M, int32_t N, int32_t K,
                               const nn_quant_params* out_q, const nn_quant_params* in_q,
                               const nn_quant_params* w_q, const nn_quant_params* bias_q,
                               const int32_t* multipliers, const int32_t* shifts)
{
    general_any(C, A, B, BLayout::panel8, bias, activation, M, N, K, out_q, in_q, w_q, bias_q,
                multipliers, shifts);
}

