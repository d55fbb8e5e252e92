/* The widening body of the INT8 layout-8 product with the column stage
 * (gemm_i8_panel8_columns_v80): on NEON, tiles of 8-bit products widened
 * pairwise (one 8-wide panel, or two side by side through the byte stage,
 * their inner step written out in assembly on aarch64); on aarch64, where
 * B comes grouped for the dot product (cols->dot_b) and K is a multiple of
 * 8, 16-column blocks read in that order by an assembly tile of two rows
 * (grouped_tile); on other targets, and for a last panel narrower than 8,
 * the portable panel8_block. */
#include <cstddef>
#include <type_traits>

#include "kernels/gemm_quant.h"
#include "kernels/gemm_quant_body.h"
#include "kernels/gemm_quant_stage.h"

using namespace kestrune;

#ifdef __ARM_NEON
#include <arm_neon.h>

namespace {

/* Bytes of two panel rows (k, k+1) interleaved per column. */
constexpr uint8_t kPairs[16] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

/* lo, hi += the 8-bit products of the turned panel rows x, y (k pairs per
 * column) with the broadcast A pairs ax, ay, the 16-bit lanes added
 * pairwise: two products per lane (Two: no B value is -128, so that
 * |a·b| <= 128·127 keeps a sum of two within 16 bits) or one. */
template <bool Two>
inline __attribute__((always_inline)) void pair_mac(int32x4_t& lo, int32x4_t& hi, int8x16_t x,
                                                    int8x16_t y, int8x16_t ax, int8x16_t ay)
{
    int16x8_t tl = vmull_s8(vget_low_s8(x), vget_low_s8(ax));
    int16x8_t th = vmull_high_s8(x, ax);
    if (Two) {
        tl = vmlal_s8(tl, vget_low_s8(y), vget_low_s8(ay));
        th = vmlal_high_s8(th, y, ay);
    } else {
        lo = vpadalq_s16(lo, tl);
        hi = vpadalq_s16(hi, th);
        tl = vmull_s8(vget_low_s8(y), vget_low_s8(ay));
        th = vmull_high_s8(y, ay);
    }
    lo = vpadalq_s16(lo, tl);
    hi = vpadalq_s16(hi, th);
}

/* R rows from row i of one full panel P at column j0, 8-bit products: two
 * panel rows at a time interleaved per column by one table lookup, times the
 * rows' A pairs, one product per 16-bit lane (or, when no B value is -128,
 * two: |a·b| <= 128·127 keeps a sum of two within 16 bits), the lanes added
 * pairwise into 32 bits. */
template <int R, bool Two>
inline void widening_tile(int8_t* C, const int8_t* A, const int8_t* P, int32_t i, int32_t j0,
                          int32_t N, int32_t K, const float* f, const int32_t* init,
                          int32_t activation, int32_t q6, int32_t z_out, uint8x16_t pairs)
{
    const int8_t* a[R];
    int32x4_t lo[R], hi[R];
    start_rows8<R>(A, i, K, init, a, lo, hi);
    const auto turn = [&](int32_t k) __attribute__((always_inline)) {
        return vqtbl1q_s8(vld1q_s8(P + static_cast<size_t>(k) * 8), pairs);
    };
    int32_t k = 0;
    for (; k + 8 <= K; k += 8) {
        int16x4_t av[R];
        for (int r = 0; r < R; ++r) {
            av[r] = vreinterpret_s16_s8(vld1_s8(a[r] + k));
            /* kept in its register: GCC would otherwise load each pair again
             * into a general register to broadcast it (two instructions for
             * the one DUP by lane) */
            __asm__("" : "+w"(av[r]));
        }
        const int8x16_t b0 = turn(k), b1 = turn(k + 2), b2 = turn(k + 4), b3 = turn(k + 6);
        const auto step = [&](int r, int8x16_t x, int8x16_t y, auto px, auto py)
                              __attribute__((always_inline)) {
            const int8x16_t ax = vreinterpretq_s8_s16(vdupq_lane_s16(av[r], px()));
            const int8x16_t ay = vreinterpretq_s8_s16(vdupq_lane_s16(av[r], py()));
            pair_mac<Two>(lo[r], hi[r], x, y, ax, ay);
        };
        for (int r = 0; r < R; ++r) {
            step(r, b0, b1, std::integral_constant<int, 0>{}, std::integral_constant<int, 1>{});
            step(r, b2, b3, std::integral_constant<int, 2>{}, std::integral_constant<int, 3>{});
        }
    }
    for (; k + 2 <= K; k += 2) {
        const int8x16_t b = turn(k);
        for (int r = 0; r < R; ++r) {
            const uint16_t pair = static_cast<uint16_t>(static_cast<uint8_t>(a[r][k]) |
                                                        static_cast<uint8_t>(a[r][k + 1]) << 8);
            const int8x16_t ap = vreinterpretq_s8_u16(vdupq_n_u16(pair));
            lo[r] = vpadalq_s16(lo[r], vmull_s8(vget_low_s8(b), vget_low_s8(ap)));
            hi[r] = vpadalq_s16(hi[r], vmull_high_s8(b, ap));
        }
    }
    finish_rows8<R>(C + static_cast<size_t>(i) * static_cast<size_t>(N) + j0,
                    static_cast<size_t>(N), a, P, k, K, lo, hi, f, activation, q6, z_out);
}

/* One row's step of 8 k in widening_tile16, written out: from intrinsics
 * GCC loads the four rows' A at once and spills accumulators.  The row's 8
 * A values (v9), each pair broadcast (v10, v11) over the turned pairs of
 * rows of both panels (x0-x3, y0-y3), the products formed two per 16-bit
 * lane (Two) or one (v12, v13) and added pairwise into the row's
 * accumulators. */
#define KESTRUNE_W16_PANEL_TWO(X, Y, LO, HI)                                                     \
    "smull v12.8h, %[" #X "].8b, v10.8b\n\t"                                                   \
    "smull2 v13.8h, %[" #X "].16b, v10.16b\n\t"                                                \
    "smlal v12.8h, %[" #Y "].8b, v11.8b\n\t"                                                   \
    "smlal2 v13.8h, %[" #Y "].16b, v11.16b\n\t"                                                \
    "sadalp %[" #LO "].4s, v12.8h\n\t"                                                         \
    "sadalp %[" #HI "].4s, v13.8h\n\t"
#define KESTRUNE_W16_PANEL_ONE(X, Y, LO, HI)                                                     \
    "smull v12.8h, %[" #X "].8b, v10.8b\n\t"                                                   \
    "smull2 v13.8h, %[" #X "].16b, v10.16b\n\t"                                                \
    "sadalp %[" #LO "].4s, v12.8h\n\t"                                                         \
    "sadalp %[" #HI "].4s, v13.8h\n\t"                                                         \
    "smull v12.8h, %[" #Y "].8b, v11.8b\n\t"                                                   \
    "smull2 v13.8h, %[" #Y "].16b, v11.16b\n\t"                                                \
    "sadalp %[" #LO "].4s, v12.8h\n\t"                                                         \
    "sadalp %[" #HI "].4s, v13.8h\n\t"
#define KESTRUNE_W16_ROW(PANEL, A, ACC)                                                          \
    __asm__ volatile("ldr d9, [%[a]], #8\n\t"                                                  \
                     "dup v10.8h, v9.h[0]\n\t"                                                 \
                     "dup v11.8h, v9.h[1]\n\t"                                                 \
                     PANEL(x0, x1, c0, c1) PANEL(y0, y1, c2, c3)                               \
                     "dup v10.8h, v9.h[2]\n\t"                                                 \
                     "dup v11.8h, v9.h[3]\n\t"                                                 \
                     PANEL(x2, x3, c0, c1) PANEL(y2, y3, c2, c3)                               \
                     : [c0] "+w"(ACC[0]), [c1] "+w"(ACC[1]), [c2] "+w"(ACC[2]),                \
                       [c3] "+w"(ACC[3]), [a] "+r"(A)                                          \
                     : [x0] "w"(b0), [x1] "w"(b1), [x2] "w"(b2), [x3] "w"(b3), [y0] "w"(c0),   \
                       [y1] "w"(c1), [y2] "w"(c2), [y3] "w"(c3)                                \
                     : "memory", "v9", "v10", "v11", "v12", "v13")

/* R rows from row i of two adjacent full panels (16 columns from j0, the
 * second panel K·8 values after the first at P0), as widening_tile: the
 * rows' A pairs broadcast once for both panels, the exact sums through the
 * byte stage 16 columns at a time (output zero points in [-128, 127]). */
template <int R, bool Two>
inline void widening_tile16(int8_t* C, const int8_t* A, const int8_t* P0, int32_t i, int32_t j0,
                            int32_t N, int32_t K, const float* f, const int32_t* init,
                            const ByteStage& st, uint8x16_t pairs)
{
    const int8_t* const P1 = P0 + static_cast<size_t>(K) * 8;
    const int8_t* a[R];
    int32x4_t acc[R][4]; /* columns 0-3, 4-7 (first panel), 8-11, 12-15 */
    {
        const int32x4_t s0 = vld1q_s32(init), s1 = vld1q_s32(init + 4);
        const int32x4_t s2 = vld1q_s32(init + 8), s3 = vld1q_s32(init + 12);
        for (int r = 0; r < R; ++r) {
            a[r] = A + static_cast<size_t>(i + r) * static_cast<size_t>(K);
            acc[r][0] = s0;
            acc[r][1] = s1;
            acc[r][2] = s2;
            acc[r][3] = s3;
        }
    }
    const auto turn = [&](const int8_t* P, int32_t k) __attribute__((always_inline)) {
        return vqtbl1q_s8(vld1q_s8(P + static_cast<size_t>(k) * 8), pairs);
    };
    /* k pairs px, py of row r (lanes of av) over the turned rows x, y of the
     * first panel and u, v of the second */
    const auto step = [&](int r, int16x4_t av, int8x16_t x, int8x16_t y, int8x16_t u,
                          int8x16_t v, auto px, auto py) __attribute__((always_inline)) {
        const int8x16_t ax = vreinterpretq_s8_s16(vdupq_lane_s16(av, px()));
        const int8x16_t ay = vreinterpretq_s8_s16(vdupq_lane_s16(av, py()));
        pair_mac<Two>(acc[r][0], acc[r][1], x, y, ax, ay);
        pair_mac<Two>(acc[r][2], acc[r][3], u, v, ax, ay);
    };
    int32_t k = 0;
#ifdef __aarch64__
    if constexpr (R == 4) {
        const int8_t *q0 = a[0], *q1 = a[1], *q2 = a[2], *q3 = a[3];
        const int8_t *s0 = P0, *s1 = P1;
        for (; k + 8 <= K; k += 8, s0 += 64, s1 += 64) {
            const int8x16x4_t u = vld1q_s8_x4(s0), w = vld1q_s8_x4(s1);
            const int8x16_t b0 = vqtbl1q_s8(u.val[0], pairs), b1 = vqtbl1q_s8(u.val[1], pairs);
            const int8x16_t b2 = vqtbl1q_s8(u.val[2], pairs), b3 = vqtbl1q_s8(u.val[3], pairs);
            const int8x16_t c0 = vqtbl1q_s8(w.val[0], pairs), c1 = vqtbl1q_s8(w.val[1], pairs);
            const int8x16_t c2 = vqtbl1q_s8(w.val[2], pairs), c3 = vqtbl1q_s8(w.val[3], pairs);
            if (Two) {
                KESTRUNE_W16_ROW(KESTRUNE_W16_PANEL_TWO, q0, acc[0]);
                KESTRUNE_W16_ROW(KESTRUNE_W16_PANEL_TWO, q1, acc[1]);
                KESTRUNE_W16_ROW(KESTRUNE_W16_PANEL_TWO, q2, acc[2]);
                KESTRUNE_W16_ROW(KESTRUNE_W16_PANEL_TWO, q3, acc[3]);
            } else {
                KESTRUNE_W16_ROW(KESTRUNE_W16_PANEL_ONE, q0, acc[0]);
                KESTRUNE_W16_ROW(KESTRUNE_W16_PANEL_ONE, q1, acc[1]);
                KESTRUNE_W16_ROW(KESTRUNE_W16_PANEL_ONE, q2, acc[2]);
                KESTRUNE_W16_ROW(KESTRUNE_W16_PANEL_ONE, q3, acc[3]);
            }
        }
    }
#endif
    for (; k + 8 <= K; k += 8) {
        const int8x16_t b0 = turn(P0, k), b1 = turn(P0, k + 2), b2 = turn(P0, k + 4),
                        b3 = turn(P0, k + 6);
        const int8x16_t c0 = turn(P1, k), c1 = turn(P1, k + 2), c2 = turn(P1, k + 4),
                        c3 = turn(P1, k + 6);
        for (int r = 0; r < R; ++r) {
            int16x4_t av = vreinterpret_s16_s8(vld1_s8(a[r] + k));
            /* kept in its register (see widening_tile) */
            __asm__("" : "+w"(av));
            step(r, av, b0, b1, c0, c1, std::integral_constant<int, 0>{},
                 std::integral_constant<int, 1>{});
            step(r, av, b2, b3, c2, c3, std::integral_constant<int, 2>{},
                 std::integral_constant<int, 3>{});
        }
    }
    for (; k + 2 <= K; k += 2) {
        const int8x16_t b = turn(P0, k), c = turn(P1, k);
        for (int r = 0; r < R; ++r) {
            const uint16_t pair = static_cast<uint16_t>(static_cast<uint8_t>(a[r][k]) |
                                                        static_cast<uint8_t>(a[r][k + 1]) << 8);
            const int8x16_t ap = vreinterpretq_s8_u16(vdupq_n_u16(pair));
            acc[r][0] = vpadalq_s16(acc[r][0], vmull_s8(vget_low_s8(b), vget_low_s8(ap)));
            acc[r][1] = vpadalq_s16(acc[r][1], vmull_high_s8(b, ap));
            acc[r][2] = vpadalq_s16(acc[r][2], vmull_s8(vget_low_s8(c), vget_low_s8(ap)));
            acc[r][3] = vpadalq_s16(acc[r][3], vmull_high_s8(c, ap));
        }
    }
    for (; k < K; ++k) {
        const int16x8_t y0 = vmovl_s8(vld1_s8(P0 + static_cast<size_t>(k) * 8));
        const int16x8_t y1 = vmovl_s8(vld1_s8(P1 + static_cast<size_t>(k) * 8));
        for (int r = 0; r < R; ++r) {
            const int16_t x = a[r][k];
            acc[r][0] = vmlal_n_s16(acc[r][0], vget_low_s16(y0), x);
            acc[r][1] = vmlal_high_n_s16(acc[r][1], y0, x);
            acc[r][2] = vmlal_n_s16(acc[r][2], vget_low_s16(y1), x);
            acc[r][3] = vmlal_high_n_s16(acc[r][3], y1, x);
        }
    }
    const float32x4_t fv[4] = {vld1q_f32(f), vld1q_f32(f + 4), vld1q_f32(f + 8),
                               vld1q_f32(f + 12)};
    for (int r = 0; r < R; ++r)
        store_row_bytes<2>(C + static_cast<size_t>(i + r) * static_cast<size_t>(N) + j0, acc[r],
                           fv, st);
}

#undef KESTRUNE_W16_ROW
#undef KESTRUNE_W16_PANEL_ONE
#undef KESTRUNE_W16_PANEL_TWO

#ifdef __aarch64__
/* Two rows' (or one row's) 16 columns from B grouped for the dot product
 * (gemm_i8_dot_pack: per 4 k, the block's 16 columns with their 4 k-values
 * side by side), K a multiple of 8, written out in assembly from the
 * accumulator starts to the stored bytes.  Per 8 k the two groups' 8
 * vectors (4 columns each) are loaded as they lie and each row's two
 * 4-value quarters of A loaded broadcast (one LD2R), two such steps a loop
 * turn where K is a multiple of 16 (Unroll); per vector the products of
 * the first group and those of the second share 16-bit lanes (Two: no B
 * value is -128) or not, added pairwise into 32 bits: two 32-bit lanes per
 * column, which start at the column's accumulator start and 0 (the
 * interleaved starts s0, s1) and are added at the end (ADDP).  Then
 * store_row_bytes's stage (the same instructions, same bytes).  Registers:
 * the accumulators v0-v15 (row 0 v0-v7, row 1 v8-v15), B v16-v23, the
 * broadcast A v24-v27, the products v30, v31; in the stage the factors
 * v16-v19 and the ByteStage v20-v22. */
#define KESTRUNE_G_TWO(B0, B1, AX, AY, C0, C1)                                                  \
    "smull v30.8h, " B0 ".8b, " AX ".8b\n\t"                                                   \
    "smull2 v31.8h, " B0 ".16b, " AX ".16b\n\t"                                                \
    "smlal v30.8h, " B1 ".8b, " AY ".8b\n\t"                                                   \
    "smlal2 v31.8h, " B1 ".16b, " AY ".16b\n\t"                                                \
    "sadalp " C0 ".4s, v30.8h\n\t"                                                             \
    "sadalp " C1 ".4s, v31.8h\n\t"
#define KESTRUNE_G_ONE(B0, B1, AX, AY, C0, C1)                                                  \
    "smull v30.8h, " B0 ".8b, " AX ".8b\n\t"                                                   \
    "smull2 v31.8h, " B0 ".16b, " AX ".16b\n\t"                                                \
    "sadalp " C0 ".4s, v30.8h\n\t"                                                             \
    "sadalp " C1 ".4s, v31.8h\n\t"                                                             \
    "smull v30.8h, " B1 ".8b, " AY ".8b\n\t"                                                   \
    "smull2 v31.8h, " B1 ".16b, " AY ".16b\n\t"                                                \
    "sadalp " C0 ".4s, v30.8h\n\t"                                                             \
    "sadalp " C1 ".4s, v31.8h\n\t"
/* one row's 8 k: its A from pointer operand A, accumulators C0..C7 */
#define KESTRUNE_G_ROW(PAIR, A, AX, AY, C0, C1, C2, C3, C4, C5, C6, C7)                         \
    "ld2r {" AX ".4s, " AY ".4s}, [%[" #A "]], #8\n\t"                                        \
    PAIR("v16", "v20", AX, AY, C0, C1) PAIR("v17", "v21", AX, AY, C2, C3)                      \
    PAIR("v18", "v22", AX, AY, C4, C5) PAIR("v19", "v23", AX, AY, C6, C7)
#define KESTRUNE_G_LOAD_B                                                                      \
    "ld1 {v16.16b, v17.16b, v18.16b, v19.16b}, [%[g]], #64\n\t"                                \
    "ld1 {v20.16b, v21.16b, v22.16b, v23.16b}, [%[g]], #64\n\t"
#define KESTRUNE_G_ROW0(PAIR)                                                                  \
    KESTRUNE_G_ROW(PAIR, a0, "v24", "v25", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7")
#define KESTRUNE_G_ROW1(PAIR)                                                                  \
    KESTRUNE_G_ROW(PAIR, a1, "v26", "v27", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15")
#define KESTRUNE_G_START0                                                                      \
    "ld1 {v0.4s, v1.4s, v2.4s, v3.4s}, [%[s0]]\n\t"                                            \
    "ld1 {v4.4s, v5.4s, v6.4s, v7.4s}, [%[s1]]\n\t"
#define KESTRUNE_G_START1                                                                      \
    "ld1 {v8.4s, v9.4s, v10.4s, v11.4s}, [%[s0]]\n\t"                                          \
    "ld1 {v12.4s, v13.4s, v14.4s, v15.4s}, [%[s1]]\n\t"
#define KESTRUNE_G_STAGE                                                                       \
    "ld1 {v16.4s, v17.4s, v18.4s, v19.4s}, [%[f]]\n\t"                                         \
    "ld1 {v20.16b, v21.16b, v22.16b}, [%[st]]\n\t"
#define KESTRUNE_G_CLAMP0(C)
#define KESTRUNE_G_CLAMP1(C) "smax " C ".16b, " C ".16b, v21.16b\n\t"
#define KESTRUNE_G_CLAMP2(C) KESTRUNE_G_CLAMP1(C) "smin " C ".16b, " C ".16b, v22.16b\n\t"
/* one row's 16 bytes from its accumulators C0..C7 (Q0: C0 as a q register) */
#define KESTRUNE_G_STORE(CLAMP, OUT, Q0, C0, C1, C2, C3, C4, C5, C6, C7)                        \
    "addp " C0 ".4s, " C0 ".4s, " C1 ".4s\n\t"                                                 \
    "addp " C1 ".4s, " C2 ".4s, " C3 ".4s\n\t"                                                 \
    "addp " C2 ".4s, " C4 ".4s, " C5 ".4s\n\t"                                                 \
    "addp " C3 ".4s, " C6 ".4s, " C7 ".4s\n\t"                                                 \
    "scvtf " C0 ".4s, " C0 ".4s\n\t"                                                           \
    "scvtf " C1 ".4s, " C1 ".4s\n\t"                                                           \
    "scvtf " C2 ".4s, " C2 ".4s\n\t"                                                           \
    "scvtf " C3 ".4s, " C3 ".4s\n\t"                                                           \
    "fmul " C0 ".4s, " C0 ".4s, v16.4s\n\t"                                                    \
    "fmul " C1 ".4s, " C1 ".4s, v17.4s\n\t"                                                    \
    "fmul " C2 ".4s, " C2 ".4s, v18.4s\n\t"                                                    \
    "fmul " C3 ".4s, " C3 ".4s, v19.4s\n\t"                                                    \
    "fcvtns " C0 ".4s, " C0 ".4s\n\t"                                                          \
    "fcvtns " C1 ".4s, " C1 ".4s\n\t"                                                          \
    "fcvtns " C2 ".4s, " C2 ".4s\n\t"                                                          \
    "fcvtns " C3 ".4s, " C3 ".4s\n\t"                                                          \
    "sqxtn " C0 ".4h, " C0 ".4s\n\t"                                                           \
    "sqxtn2 " C0 ".8h, " C1 ".4s\n\t"                                                          \
    "sqxtn " C1 ".4h, " C2 ".4s\n\t"                                                           \
    "sqxtn2 " C1 ".8h, " C3 ".4s\n\t"                                                          \
    "sqadd " C0 ".8h, " C0 ".8h, v20.8h\n\t"                                                   \
    "sqadd " C1 ".8h, " C1 ".8h, v20.8h\n\t"                                                   \
    "sqxtn " C0 ".8b, " C0 ".8h\n\t"                                                           \
    "sqxtn2 " C0 ".16b, " C1 ".8h\n\t"                                                         \
    CLAMP(C0)                                                                                  \
    "str " Q0 ", [%[" #OUT "]]\n\t"
#define KESTRUNE_G_STORE0(CLAMP)                                                               \
    KESTRUNE_G_STORE(CLAMP, c0, "q0", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7")
#define KESTRUNE_G_STORE1(CLAMP)                                                               \
    KESTRUNE_G_STORE(CLAMP, c1, "q8", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15")
#define KESTRUNE_G_STEP2(PAIR) KESTRUNE_G_LOAD_B KESTRUNE_G_ROW0(PAIR) KESTRUNE_G_ROW1(PAIR)
#define KESTRUNE_G_STEP1(PAIR) KESTRUNE_G_LOAD_B KESTRUNE_G_ROW0(PAIR)
#define KESTRUNE_G_ONCE(STEP) STEP
#define KESTRUNE_G_TWICE(STEP) STEP STEP
/* pairs of rows, the next pair's A after the last one's second row (a1),
 * its C rows 2·ldc further, B and the step count back at their starts */
#define KESTRUNE_G_ASM2(PAIR, CLAMP, TURN)                                                     \
    __asm__ volatile("0:\n\t"                                                                 \
                     "mov %w[n], %w[n0]\n\t" KESTRUNE_G_START0 KESTRUNE_G_START1                 \
                     "1:\n\t" TURN(KESTRUNE_G_STEP2(PAIR))                                      \
                     "subs %w[n], %w[n], #1\n\t"                                               \
                     "b.ne 1b\n\t" KESTRUNE_G_STAGE KESTRUNE_G_STORE0(CLAMP)                   \
                         KESTRUNE_G_STORE1(CLAMP)                                              \
                     "mov %[a0], %[a1]\n\t"                                                    \
                     "add %[a1], %[a1], %[k]\n\t"                                              \
                     "add %[c0], %[c0], %[l2]\n\t"                                             \
                     "add %[c1], %[c1], %[l2]\n\t"                                             \
                     "sub %[g], %[g], %[gb]\n\t"                                               \
                     "subs %w[m], %w[m], #1\n\t"                                               \
                     "b.ne 0b\n\t"                                                             \
                     : [a0] "+r"(a0), [a1] "+r"(a1), [g] "+r"(G), [n] "=&r"(n),                \
                       [m] "+r"(pairs), [c0] "+r"(c0), [c1] "+r"(c1)                           \
                     : [s0] "r"(s0), [s1] "r"(s0 + 16), [f] "r"(f), [st] "r"(&st),             \
                       [k] "r"(static_cast<size_t>(K)), [l2] "r"(2 * ldc),                      \
                       [gb] "r"(static_cast<size_t>(K) * 16), [n0] "r"(n0)                     \
                     : KESTRUNE_G_CLOBBERS)
#define KESTRUNE_G_ASM1(PAIR, CLAMP, TURN)                                                     \
    __asm__ volatile(KESTRUNE_G_START0 "1:\n\t" TURN(KESTRUNE_G_STEP1(PAIR))                    \
                     "subs %w[n], %w[n], #1\n\t"                                               \
                     "b.ne 1b\n\t" KESTRUNE_G_STAGE KESTRUNE_G_STORE0(CLAMP)                   \
                     : [a0] "+r"(a0), [g] "+r"(G), [n] "+r"(n)                                 \
                     : [s0] "r"(s0), [s1] "r"(s0 + 16), [f] "r"(f), [st] "r"(&st),             \
                       [c0] "r"(C)                                                             \
                     : KESTRUNE_G_CLOBBERS)
#define KESTRUNE_G_CLOBBERS                                                                    \
    "memory", "cc", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11",  \
        "v12", "v13", "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23",    \
        "v24", "v25", "v26", "v27", "v30", "v31"
#define KESTRUNE_G_ASM_T(R, PAIR, TURN)                                                        \
    do {                                                                                       \
        if constexpr (Act == 0)                                                                \
            KESTRUNE_G_ASM##R(PAIR, KESTRUNE_G_CLAMP0, TURN);                                  \
        else if constexpr (Act == 1)                                                           \
            KESTRUNE_G_ASM##R(PAIR, KESTRUNE_G_CLAMP1, TURN);                                  \
        else                                                                                   \
            KESTRUNE_G_ASM##R(PAIR, KESTRUNE_G_CLAMP2, TURN);                                  \
    } while (0)
#define KESTRUNE_G_ASM(R, PAIR)                                                                \
    do {                                                                                       \
        if constexpr (Unroll)                                                                  \
            KESTRUNE_G_ASM_T(R, PAIR, KESTRUNE_G_TWICE);                                       \
        else                                                                                   \
            KESTRUNE_G_ASM_T(R, PAIR, KESTRUNE_G_ONCE);                                        \
    } while (0)

/* R rows (R = 2: `pairs` pairs of rows, at least one) of C from C (ldc
 * apart) and of A from A; s0: the block's 16 accumulator starts interleaved
 * with zeros (32 values), f its factors; Act the fused clamp (0 none, 1
 * RELU, 2 RELU6). */
template <int R, bool Two, int Act, bool Unroll>
inline __attribute__((always_inline)) void grouped_tile(int8_t* C, size_t ldc, const int8_t* A,
                                                        int32_t K, const int8_t* G,
                                                        const int32_t* s0, const float* f,
                                                        const ByteStage& st, int32_t pairs)
{
    const int8_t* a0 = A;
    const int32_t n0 = Unroll ? K / 16 : K / 8;
    int32_t n = n0;
    if constexpr (R == 2) {
        const int8_t* a1 = A + K;
        int8_t* c0 = C;
        int8_t* c1 = C + ldc;
        if constexpr (Two)
            KESTRUNE_G_ASM(2, KESTRUNE_G_TWO);
        else
            KESTRUNE_G_ASM(2, KESTRUNE_G_ONE);
    } else {
        (void)ldc;
        (void)pairs;
        if constexpr (Two)
            KESTRUNE_G_ASM(1, KESTRUNE_G_TWO);
        else
            KESTRUNE_G_ASM(1, KESTRUNE_G_ONE);
    }
}

#undef KESTRUNE_G_ASM
#undef KESTRUNE_G_ASM_T
#undef KESTRUNE_G_TWICE
#undef KESTRUNE_G_ONCE
#undef KESTRUNE_G_STEP1
#undef KESTRUNE_G_STEP2
#undef KESTRUNE_G_CLOBBERS
#undef KESTRUNE_G_ASM1
#undef KESTRUNE_G_ASM2
#undef KESTRUNE_G_STORE1
#undef KESTRUNE_G_STORE0
#undef KESTRUNE_G_STORE
#undef KESTRUNE_G_CLAMP2
#undef KESTRUNE_G_CLAMP1
#undef KESTRUNE_G_CLAMP0
#undef KESTRUNE_G_STAGE
#undef KESTRUNE_G_START1
#undef KESTRUNE_G_START0
#undef KESTRUNE_G_ROW1
#undef KESTRUNE_G_ROW0
#undef KESTRUNE_G_LOAD_B
#undef KESTRUNE_G_ROW
#undef KESTRUNE_G_ONE
#undef KESTRUNE_G_TWO

/* Every 16-column block of the grouped B (cols->dot_b) for all rows, two at
 * a time; returns the columns done (the full panels' 16-column blocks). */
template <bool Two, int Act, bool Unroll>
int32_t grouped_blocks(int8_t* C, const int8_t* A, int32_t M, int32_t full, int32_t N,
                       int32_t K, const gemm_i8_columns* cols, const ByteStage& st)
{
    int32_t j16 = 0;
    for (; j16 + 16 <= full; j16 += 16) {
        const int8_t* G = cols->dot_b + static_cast<size_t>(j16) * static_cast<size_t>(K);
        const float* f = cols->factors + j16;
        alignas(16) int32_t s0[32];
        for (int c = 0; c < 16; ++c) {
            s0[2 * c] = cols->init[j16 + c];
            s0[2 * c + 1] = 0;
        }
        int8_t* c = C + j16;
        const int8_t* a = A;
        const size_t ldc = static_cast<size_t>(N);
        const int32_t pairs = M / 2;
        if (pairs > 0)
            grouped_tile<2, Two, Act, Unroll>(c, ldc, a, K, G, s0, f, st, pairs);
        if (M % 2)
            grouped_tile<1, Two, Act, Unroll>(c + static_cast<size_t>(M - 1) * ldc, ldc,
                                              a + static_cast<size_t>(M - 1) *
                                                      static_cast<size_t>(K),
                                              K, G, s0, f, st, 1);
    }
    return j16;
}

template <bool Two>
int32_t grouped_blocks(int8_t* C, const int8_t* A, int32_t M, int32_t full, int32_t N,
                       int32_t K, const gemm_i8_columns* cols, const ByteStage& st)
{
    const auto with = [&](auto act) {
        return K % 16 == 0 ? grouped_blocks<Two, act(), true>(C, A, M, full, N, K, cols, st)
                           : grouped_blocks<Two, act(), false>(C, A, M, full, N, K, cols, st);
    };
    if (st.activation == 1)
        return with(std::integral_constant<int, 1>{});
    if (st.activation == 2)
        return with(std::integral_constant<int, 2>{});
    return with(std::integral_constant<int, 0>{});
}
#endif

template <bool Two>
void widening_panels(int8_t* C, const int8_t* A, const int8_t* B, int32_t activation, int32_t M,
                     int32_t full, int32_t N, int32_t K, const gemm_i8_columns* cols)
{
    const uint8x16_t pairs = vld1q_u8(kPairs);
    /* pairs of panels through the byte stage where it applies */
    int32_t j16 = 0;
    if (cols->z_out >= -128 && cols->z_out <= 127) {
        const ByteStage st = byte_stage(cols->z_out, cols->q6, activation);
#ifdef __aarch64__
        if (cols->dot_b && K % 8 == 0)
            j16 = grouped_blocks<Two>(C, A, M, full, N, K, cols, st);
#endif
        for (; j16 + 16 <= full; j16 += 16) {
            const int8_t* P = B + static_cast<size_t>(j16) * static_cast<size_t>(K);
            const float* f = cols->factors + j16;
            const int32_t* init = cols->init + j16;
            int32_t i = 0;
            for (; i + 4 <= M; i += 4)
                widening_tile16<4, Two>(C, A, P, i, j16, N, K, f, init, st, pairs);
            for (; i < M; ++i)
                widening_tile16<1, Two>(C, A, P, i, j16, N, K, f, init, st, pairs);
        }
    }
    each_tile8(M, full - j16, K, B + static_cast<size_t>(j16) * static_cast<size_t>(K),
               cols->factors + j16, cols->init + j16,
               [&](auto rows, const int8_t* P, int32_t i, int32_t j0, const float* f,
                   const int32_t* init) __attribute__((always_inline)) {
                   widening_tile<rows(), Two>(C, A, P, i, j16 + j0, N, K, f, init, activation,
                                              cols->q6, cols->z_out, pairs);
               });
}

} // namespace
#endif

void gemm_i8_panel8_columns_v80(int8_t* C, const int8_t* A, const int8_t* B, int32_t activation,
                                int32_t M, int32_t N, int32_t K, const gemm_i8_columns* cols)
{
    int32_t j0 = 0;
#ifdef __ARM_NEON
    j0 = N / 8 * 8;
    if (cols->b_has_min)
        widening_panels<false>(C, A, B, activation, M, j0, N, K, cols);
    else
        widening_panels<true>(C, A, B, activation, M, j0, N, K, cols);
#endif
    for (; j0 < N; j0 += 8) {
        const int width = N - j0 >= 8 ? 8 : N - j0;
        const gemm_i8_columns panel = {cols->factors + j0, cols->init + j0, cols->z_out,
                                       cols->q6, cols->b_has_min, nullptr};
        panel8_block(C, A, B + static_cast<size_t>(j0) * static_cast<size_t>(K), M, N, K, j0,
                     width, panel, activation, true, 0);
    }
}
