/* FLOAT32 depthwise rows: the per-tap row kernel and the 3x3 whole-row
 * kernel.  The portable bodies add, per output value, the taps row by row and
 * within a row from left to right, starting from 0, then the bias, each tap a
 * separate multiply and add.  The NEON 3x3 body starts from the bias and adds
 * the taps in the same order with fused multiply-adds (one rounding a tap):
 * its results may differ from the portable body's in the last bits, within
 * the bound of a sum of that length (conv_kernels_test).  It takes blocks of
 * 16 channels (four registers, one load or store instruction each) four
 * output columns at a time, then blocks of 4 with the window slid along the
 * row.  It is not depthwise_f32_wide.h's template: that keeps a block's nine
 * weights in registers, which 16 channels of four registers do not leave
 * room for, and at 4 or 8 channels a vector it executed more instructions
 * than this body (the instruction benchmark).  The entry runs the body the
 * process chose at its first call (NEON, AVX-512, AVX2, else the portable
 * one). */
#include <stddef.h>

#include <cmath>

#include <type_traits>

#include "kernels/activation_ops.h"
#include "kernels/conv_kernels.h"
#include "kernels/conv_x86.h"
#include "kernels/cpu_isa.h"
#include "kernels/depthwise_wide.h"
#ifdef __ARM_NEON
#include "kernels/depthwise_f32_wide.h"
#endif
#include <stdlib.h>
#ifndef KESTRUNE_DW_COLUMNS
#define KESTRUNE_DW_COLUMNS 1
#endif
#ifndef KESTRUNE_DW_R
#define KESTRUNE_DW_R 4
#endif
#include "kernels/simd.h"
#include "kernels/windows.h"
#include "ops/frame.h"

namespace kestrune {
namespace {

template <class Mac>
void depthwise_f32_body(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                        const float* in, int32_t pad_left, int32_t kw, int32_t dilation,
                        const float* filter, Mac mac)
{
    each_dilated_tap(ow, stride, pad_left, kw, dilation, iw,
                     [&](int32_t tap, int32_t x, int32_t c) {
                         mac(out + static_cast<size_t>(x) * static_cast<size_t>(ch), ch,
                             in + static_cast<size_t>(c) * static_cast<size_t>(ch),
                             filter + static_cast<size_t>(tap) * static_cast<size_t>(ch));
                     });
}

/* First filter row used by a 3x3 row kernel: a window cut at the top uses its
 * last `rows` filter rows. */
int32_t first_filter_row(int32_t rows, int32_t edge)
{
    return edge == 1 ? 3 - rows : 0;
}

/* RELU and RELU6 fused into a row kernel's stores (as apply_activation
 * computes them, on a lane or a value); the other codes are applied to the
 * finished row. */
template <typename V>
inline V fused_act(V v, int32_t activation)
{
    if (activation == NN_RELU)
        return Relu{}(v);
    if (activation == NN_RELU6)
        return Relu6{}(v);
    return v;
}

inline bool act_fused(int32_t activation)
{
    return activation == NN_RELU || activation == NN_RELU6;
}

#ifdef __ARM_NEON
/* a + b * c with one rounding (FMLA / FMADD). */
inline float fused_mul_add(float a, float b, float c)
{
    return std::fma(b, c, a);
}

inline float32x4_t fused_mul_add(float32x4_t a, float32x4_t b, float32x4_t c)
{
    return vfmaq_f32(a, b, c);
}

/* L lanes of channels from c at output column x: the bias (or 0), then the
 * 3x3 taps inside the row, row by row, left to right, each a fused
 * multiply-add; then a fused activation. */
template <class L>
void rows_lanes(float* o, int32_t c, int32_t x, int32_t ch, int32_t iw, int32_t stride,
                int32_t pad_left, int32_t rows, int32_t f0, const float* in, const float* filter,
                const float* bias, int32_t activation)
{
    const size_t in_row = static_cast<size_t>(iw) * static_cast<size_t>(ch);
    typename L::type a = bias ? L::load(bias + c) : L::dup(0.0f);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t kx = 0; kx < 3; ++kx) {
            const int32_t col = x * stride + kx - pad_left;
            if (col < 0 || col >= iw)
                continue;
            const float* p = in + static_cast<size_t>(r) * in_row +
                             static_cast<size_t>(col) * static_cast<size_t>(ch) + c;
            const float* w = filter +
                             (static_cast<size_t>(f0 + r) * 3 + static_cast<size_t>(kx)) *
                                 static_cast<size_t>(ch) +
                             c;
            a = fused_mul_add(a, L::load(p), L::load(w));
        }
    L::store(o + c, fused_act(a, activation));
}

/* The output row of one four-channel block c with Rows input rows (a window
 * cut at the top or bottom has fewer; filter is at the first filter row
 * used): the taps and the bias in registers; in the interior [x0, x1) each
 * input column loaded once per row and slid along it, the border pixels
 * with the taps of their columns inside the row; the same operations in
 * the same order as rows_lanes (the bias or 0, then each tap fused in).
 * The rows a window lacks are neither loaded nor added. */
template <int S, int Rows, int Act, bool Bias>
void interior_block(float* out, int32_t ow, int32_t x0, int32_t x1, int32_t c, int32_t ch,
                    int32_t iw, const float* in, size_t in_row, int32_t pad_left,
                    const float* filter, const float* bias)
{
    const size_t cs = static_cast<size_t>(ch);
    const float* w = filter + c;
    const float32x4_t none = vdupq_n_f32(0.0f);
    const auto weight = [&](int r, int kx) __attribute__((always_inline)) {
        return r < Rows ? vld1q_f32(w + static_cast<size_t>(r * 3 + kx) * cs) : none;
    };
    const float32x4_t w00 = weight(0, 0), w01 = weight(0, 1), w02 = weight(0, 2);
    const float32x4_t w10 = weight(1, 0), w11 = weight(1, 1), w12 = weight(1, 2);
    const float32x4_t w20 = weight(2, 0), w21 = weight(2, 1), w22 = weight(2, 2);
    const float32x4_t start = Bias ? vld1q_f32(bias + c) : none;
    /* a row the window lacks reads as the first one (its loads are dead) */
    const float* p0 = in + static_cast<size_t>(x0 * S - pad_left) * cs + c;
    const float* p1 = Rows >= 2 ? p0 + in_row : p0;
    const float* p2 = Rows >= 3 ? p1 + in_row : p0;
    float* o = out + static_cast<size_t>(x0) * cs + c;
    const auto finish = [&](float32x4_t acc) __attribute__((always_inline)) {
        if (Act == NN_RELU)
            acc = Relu{}(acc);
        else if (Act == NN_RELU6)
            acc = Relu6{}(acc);
        vst1q_f32(o, acc);
        o += cs;
    };
    const auto pixel = [&](float32x4_t a0, float32x4_t a1, float32x4_t a2, float32x4_t b0,
                           float32x4_t b1, float32x4_t b2, float32x4_t c0, float32x4_t c1,
                           float32x4_t c2) __attribute__((always_inline)) {
        float32x4_t acc = vfmaq_f32(start, a0, w00);
        acc = vfmaq_f32(acc, a1, w01);
        acc = vfmaq_f32(acc, a2, w02);
        if (Rows >= 2) {
            acc = vfmaq_f32(acc, b0, w10);
            acc = vfmaq_f32(acc, b1, w11);
            acc = vfmaq_f32(acc, b2, w12);
        }
        if (Rows >= 3) {
            acc = vfmaq_f32(acc, c0, w20);
            acc = vfmaq_f32(acc, c1, w21);
            acc = vfmaq_f32(acc, c2, w22);
        }
        finish(acc);
    };
    /* A border pixel: the taps of the columns inside the row, row by row. */
    const auto border = [&](int32_t x) {
        bool inside[3];
        const float* q[3];
        for (int kx = 0; kx < 3; ++kx) {
            const int32_t col = x * S + kx - pad_left;
            inside[kx] = col >= 0 && col < iw;
            q[kx] = p0 + ((ptrdiff_t)col - (x0 * S - pad_left)) * (ptrdiff_t)cs;
        }
        float32x4_t acc = start;
        const auto tap = [&](int kx, size_t row, float32x4_t w) __attribute__((always_inline)) {
            if (inside[kx])
                acc = vfmaq_f32(acc, vld1q_f32(q[kx] + row), w);
        };
        tap(0, 0, w00);
        tap(1, 0, w01);
        tap(2, 0, w02);
        if (Rows >= 2) {
            tap(0, in_row, w10);
            tap(1, in_row, w11);
            tap(2, in_row, w12);
        }
        if (Rows >= 3) {
            tap(0, 2 * in_row, w20);
            tap(1, 2 * in_row, w21);
            tap(2, 2 * in_row, w22);
        }
        o = out + static_cast<size_t>(x) * cs + c;
        finish(acc);
    };
    for (int32_t x = 0; x < x0; ++x)
        border(x);
    o = out + static_cast<size_t>(x0) * cs + c;
    slide_3x3<S>(x1 - x0, p0, p1, p2, cs,
                 [](const float* p) __attribute__((always_inline)) { return vld1q_f32(p); },
                 pixel);
    for (int32_t x = x1; x < ow; ++x)
        border(x);
}

using kestrune::simd::fresh;

/* n tiles of four neighbouring output columns of one block of 16 channels
 * (out at the first column), windows of three rows wholly inside the input
 * (in at the first window's top left), stride s, written out: per tile the
 * sums v16-v31 (column q in v(16 + 4q) .. v(19 + 4q)) start at the bias (or
 * 0); tap by tap its 16 weights (v0-v3, one load, the taps cs floats apart)
 * and the four columns' inputs (v4-v7, one load each, stepping s * cs) fused
 * in; then the clamp and one store a column.  The operations of block16's
 * tile, in its order. */
#define KESTRUNE_DW16_FMA(A, B, C, D)                                                            \
    "fmla v" #A ".4s, v4.4s, v0.4s\n\tfmla v" #B ".4s, v5.4s, v1.4s\n\t"                      \
    "fmla v" #C ".4s, v6.4s, v2.4s\n\tfmla v" #D ".4s, v7.4s, v3.4s\n\t"
#define KESTRUNE_DW16_TAP                                                                        \
    "ld1 {v0.4s-v3.4s}, [%[w]], %[cs]\n\t"                                                     \
    "mov x9, %[t]\n\t"                                                                          \
    "ld1 {v4.4s-v7.4s}, [x9], %[s]\n\t" KESTRUNE_DW16_FMA(16, 17, 18, 19)                      \
    "ld1 {v4.4s-v7.4s}, [x9], %[s]\n\t" KESTRUNE_DW16_FMA(20, 21, 22, 23)                      \
    "ld1 {v4.4s-v7.4s}, [x9], %[s]\n\t" KESTRUNE_DW16_FMA(24, 25, 26, 27)                      \
    "ld1 {v4.4s-v7.4s}, [x9]\n\t" KESTRUNE_DW16_FMA(28, 29, 30, 31)                            \
    "add %[t], %[t], %[cs]\n\t"
#define KESTRUNE_DW16_ROW KESTRUNE_DW16_TAP KESTRUNE_DW16_TAP KESTRUNE_DW16_TAP
#define KESTRUNE_DW16_BIAS                                                                       \
    "ld1 {v16.4s-v19.4s}, [%[b]]\n\tld1 {v20.4s-v23.4s}, [%[b]]\n\t"                          \
    "ld1 {v24.4s-v27.4s}, [%[b]]\n\tld1 {v28.4s-v31.4s}, [%[b]]\n\t"
#define KESTRUNE_DW16_Z4(A, B, C, D)                                                             \
    "movi v" #A ".4s, #0\n\tmovi v" #B ".4s, #0\n\tmovi v" #C ".4s, #0\n\tmovi v" #D ".4s, #0\n\t"
#define KESTRUNE_DW16_ZERO                                                                       \
    KESTRUNE_DW16_Z4(16, 17, 18, 19) KESTRUNE_DW16_Z4(20, 21, 22, 23)                            \
    KESTRUNE_DW16_Z4(24, 25, 26, 27) KESTRUNE_DW16_Z4(28, 29, 30, 31)
#define KESTRUNE_DW16_OP4(OP, K, A, B, C, D)                                                     \
    OP " v" #A ".4s, v" #A ".4s, v" #K ".4s\n\t" OP " v" #B ".4s, v" #B ".4s, v" #K ".4s\n\t"   \
    OP " v" #C ".4s, v" #C ".4s, v" #K ".4s\n\t" OP " v" #D ".4s, v" #D ".4s, v" #K ".4s\n\t"
#define KESTRUNE_DW16_OP(OP, K)                                                                  \
    KESTRUNE_DW16_OP4(OP, K, 16, 17, 18, 19) KESTRUNE_DW16_OP4(OP, K, 20, 21, 22, 23)            \
    KESTRUNE_DW16_OP4(OP, K, 24, 25, 26, 27) KESTRUNE_DW16_OP4(OP, K, 28, 29, 30, 31)
#define KESTRUNE_DW16_NONE ""
#define KESTRUNE_DW16_RELU KESTRUNE_DW16_OP("fmax", 8)
#define KESTRUNE_DW16_RELU6 KESTRUNE_DW16_OP("fmax", 8) KESTRUNE_DW16_OP("fmin", 9)
#define KESTRUNE_DW16_TILES(START, CLAMP)                                                        \
    __asm__ volatile(                                                                          \
        "movi v8.4s, #0\n\t"                                                                    \
        "fmov v9.4s, #6.0\n"                                                                     \
        "0:\n\t" START                                                                          \
        "mov %[w], %[w0]\n\t"                                                                   \
        "mov %[t], %[x]\n\t"                                                                    \
        KESTRUNE_DW16_ROW "add %[t], %[t], %[next]\n\t"                                         \
        KESTRUNE_DW16_ROW "add %[t], %[t], %[next]\n\t"                                         \
        KESTRUNE_DW16_ROW CLAMP                                                                  \
        "st1 {v16.4s-v19.4s}, [%[o]], %[cs]\n\t"                                                \
        "st1 {v20.4s-v23.4s}, [%[o]], %[cs]\n\t"                                                \
        "st1 {v24.4s-v27.4s}, [%[o]], %[cs]\n\t"                                                \
        "st1 {v28.4s-v31.4s}, [%[o]], %[cs]\n\t"                                                \
        "add %[x], %[x], %[s4]\n\t"                                                             \
        "subs %w[n], %w[n], #1\n\t"                                                             \
        "b.ne 0b"                                                                                \
        : [o] "+r"(o), [x] "+r"(x), [n] "+r"(n), [w] "=&r"(w), [t] "=&r"(t)                    \
        : [w0] "r"(w0), [b] "r"(b), [cs] "r"(cs_bytes), [s] "r"(s_bytes), [s4] "r"(4 * s_bytes), \
          [next] "r"(next)                                                                     \
        : "memory", "cc", "x9", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9",    \
          "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27",  \
          "v28", "v29", "v30", "v31")

template <int Act, bool Bias>
void tiles16_3x3(float* o, const float* x, const float* w0, const float* b, int32_t n,
                 size_t cs, size_t in_row, int32_t s)
{
    const size_t cs_bytes = cs * sizeof(float);
    const size_t s_bytes = static_cast<size_t>(s) * cs_bytes;
    /* from a row's fourth tap column back to the next row's first */
    const size_t next = (in_row - 3 * cs) * sizeof(float);
    const float* w;
    const float* t;
    if (Bias) {
        if (Act == NN_RELU)
            KESTRUNE_DW16_TILES(KESTRUNE_DW16_BIAS, KESTRUNE_DW16_RELU);
        else if (Act == NN_RELU6)
            KESTRUNE_DW16_TILES(KESTRUNE_DW16_BIAS, KESTRUNE_DW16_RELU6);
        else
            KESTRUNE_DW16_TILES(KESTRUNE_DW16_BIAS, KESTRUNE_DW16_NONE);
    } else {
        if (Act == NN_RELU)
            KESTRUNE_DW16_TILES(KESTRUNE_DW16_ZERO, KESTRUNE_DW16_RELU);
        else if (Act == NN_RELU6)
            KESTRUNE_DW16_TILES(KESTRUNE_DW16_ZERO, KESTRUNE_DW16_RELU6);
        else
            KESTRUNE_DW16_TILES(KESTRUNE_DW16_ZERO, KESTRUNE_DW16_NONE);
    }
}
#undef KESTRUNE_DW16_TILES
#undef KESTRUNE_DW16_RELU6
#undef KESTRUNE_DW16_RELU
#undef KESTRUNE_DW16_NONE
#undef KESTRUNE_DW16_OP
#undef KESTRUNE_DW16_OP4
#undef KESTRUNE_DW16_ZERO
#undef KESTRUNE_DW16_Z4
#undef KESTRUNE_DW16_BIAS
#undef KESTRUNE_DW16_ROW
#undef KESTRUNE_DW16_TAP
#undef KESTRUNE_DW16_FMA

/* The output row of one block of 16 channels from c, four registers each
 * loaded and stored by one instruction: P output columns at a time, tap by
 * tap, each tap's 16 weights loaded once for the P columns (they do not fit
 * in registers beside the sums) and each of its input columns loaded and
 * fused into its column's sum.  Every value is the bias (or 0), then the
 * taps inside the row, row by row and left to right, each a fused
 * multiply-add: the operations of rows_lanes, in its order.  Columns in
 * [x0, x1) have their whole window inside the row; the others test each
 * tap. */
template <int S, int Rows, int Act, bool Bias>
void block16(float* out, int32_t ow, int32_t x0, int32_t x1, int32_t c, int32_t ch, int32_t iw,
             const float* in, size_t in_row, int32_t pad_left, const float* filter,
             const float* bias)
{
    const size_t cs = static_cast<size_t>(ch);
    const float* const w0 = filter + c;
    const float* const b0 = bias + c;
    const float* const i0 = in + c;
    const auto tile = [&](auto cols, auto inside, int32_t x) __attribute__((always_inline)) {
        constexpr int P = decltype(cols)::value;
        constexpr bool all_inside = decltype(inside)::value;
        float32x4x4_t acc[P];
#pragma GCC unroll 4
        for (int q = 0; q < P; ++q) {
            if (Bias) {
                acc[q] = vld1q_f32_x4(fresh(b0));
            } else {
                for (int i = 0; i < 4; ++i)
                    acc[q].val[i] = vdupq_n_f32(0.0f);
            }
        }
        const float* w = fresh(w0);
#pragma GCC unroll 3
        for (int r = 0; r < Rows; ++r)
#pragma GCC unroll 3
            for (int kx = 0; kx < 3; ++kx) {
                const float32x4x4_t wv =
                    vld1q_f32_x4(w + static_cast<size_t>(r * 3 + kx) * cs);
#pragma GCC unroll 4
                for (int q = 0; q < P; ++q) {
                    const int32_t col = (x + q) * S + kx - pad_left;
                    if (!all_inside && (col < 0 || col >= iw))
                        continue;
                    const float32x4x4_t v = vld1q_f32_x4(
                        i0 + static_cast<size_t>(r) * in_row + static_cast<size_t>(col) * cs);
                    for (int i = 0; i < 4; ++i)
                        acc[q].val[i] = vfmaq_f32(acc[q].val[i], v.val[i], wv.val[i]);
                }
            }
#pragma GCC unroll 4
        for (int q = 0; q < P; ++q) {
            for (int i = 0; i < 4; ++i) {
                if (Act == NN_RELU)
                    acc[q].val[i] = Relu{}(acc[q].val[i]);
                else if (Act == NN_RELU6)
                    acc[q].val[i] = Relu6{}(acc[q].val[i]);
            }
            vst1q_f32_x4(out + static_cast<size_t>(x + q) * cs + c, acc[q]);
        }
    };
    using One = std::integral_constant<int, 1>;
    using Four = std::integral_constant<int, 4>;
    using Inside = std::true_type;
    using Tested = std::false_type;
    int32_t x = 0;
    for (; x < x0; ++x)
        tile(One{}, Tested{}, x);
    if (Rows == 3 && x1 - x >= 4) {
        const int32_t n = (x1 - x) / 4;
        tiles16_3x3<Act, Bias>(out + static_cast<size_t>(x) * cs + c,
                               i0 + (static_cast<ptrdiff_t>(x) * S - pad_left) *
                                        static_cast<ptrdiff_t>(cs),
                               w0, b0, n, cs, in_row, S);
        x += 4 * n;
    }
    for (; x + 4 <= x1; x += 4)
        tile(Four{}, Inside{}, x);
    for (; x < x1; ++x)
        tile(One{}, Inside{}, x);
    for (; x < ow; ++x)
        tile(One{}, Tested{}, x);
}

template <int S, int Rows>
void interior_dispatch(int32_t activation, bool has_bias, float* out, int32_t ow, int32_t x0,
                       int32_t x1, int32_t c, int32_t ch, int32_t iw, const float* in,
                       size_t in_row, int32_t pad_left, const float* filter, const float* bias)
{
    const auto run = [&](auto act) __attribute__((always_inline)) {
        if (c + 16 <= ch) {
            if (has_bias)
                block16<S, Rows, act(), true>(out, ow, x0, x1, c, ch, iw, in, in_row, pad_left,
                                              filter, bias);
            else
                block16<S, Rows, act(), false>(out, ow, x0, x1, c, ch, iw, in, in_row, pad_left,
                                               filter, bias);
            return;
        }
        if (has_bias)
            interior_block<S, Rows, act(), true>(out, ow, x0, x1, c, ch, iw, in, in_row,
                                                 pad_left, filter, bias);
        else
            interior_block<S, Rows, act(), false>(out, ow, x0, x1, c, ch, iw, in, in_row,
                                                  pad_left, filter, bias);
    };
    if (activation == NN_RELU)
        run(std::integral_constant<int, NN_RELU>{});
    else if (activation == NN_RELU6)
        run(std::integral_constant<int, NN_RELU6>{});
    else
        run(std::integral_constant<int, 0>{});
}

void depthwise_rows_f32_neon(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                             int32_t pad_left, int32_t rows, int32_t edge, const float* in,
                             const float* filter, const float* bias, int32_t activation)
{
    const int32_t f0 = first_filter_row(rows, edge);
    const size_t cs = static_cast<size_t>(ch);
    /* interior columns: the whole window inside the row */
    int32_t x0 = (pad_left + stride - 1) / stride;
    const int64_t last = (static_cast<int64_t>(iw) - 3 + pad_left) / stride;
    int32_t x1 = iw >= 3 ? static_cast<int32_t>(last + 1 < ow ? last + 1 : ow) : 0;
    if (x0 > x1)
        x0 = x1 = ow;
    const float* frow = filter + static_cast<size_t>(f0) * 3 * cs;
    const int32_t fused = activation;
    const int32_t c4 = ch / 4 * 4;
    for (int32_t c = 0; c < c4;) {
        const int32_t step = c + 16 <= ch ? 16 : 4;
        if (x0 < x1 && rows >= 1 && rows <= 3) {
            dw_instance(stride, rows, [&](auto s, auto r) {
                interior_dispatch<s(), r()>(fused, bias != nullptr, out, ow, x0, x1, c, ch, iw,
                                            in, static_cast<size_t>(iw) * cs, pad_left, frow,
                                            bias);
            });
            c += step;
            continue;
        }
        for (int32_t x = 0; x < ow; ++x)
            rows_lanes<simd::Wide<float>>(out + static_cast<size_t>(x) * cs, c, x, ch, iw,
                                          stride, pad_left, rows, f0, in, filter, bias, fused);
        c += 4;
    }
    for (int32_t x = 0; x < ow && c4 < ch; ++x)
        for (int32_t c = c4; c < ch; ++c)
            rows_lanes<simd::Lanes<float, 1>>(out + static_cast<size_t>(x) * cs, c, x, ch, iw,
                                              stride, pad_left, rows, f0, in, filter, bias,
                                              fused);
}
#endif

} // namespace
} // namespace kestrune

using namespace kestrune;

void depthwise_f32_portable(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                            const float* in, int32_t pad_left, int32_t kw, int32_t dilation,
                            const float* filter)
{
    if (ow <= 0 || ch <= 0 || kw <= 0 || dilation <= 0)
        return;
    depthwise_f32_body(ow, ch, out, iw, stride, in, pad_left, kw, dilation, filter,
                       [](float* o, int32_t n, const float* x, const float* w) {
                           mac_row_f32_portable(o, n, x, w);
                       });
}

void kernel_depthwise_f32(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                          const float* in, int32_t pad_left, int32_t, int32_t kw,
                          int32_t dilation, const float* filter)
{
    if (ow <= 0 || ch <= 0 || kw <= 0 || dilation <= 0)
        return;
    depthwise_f32_body(ow, ch, out, iw, stride, in, pad_left, kw, dilation, filter,
                       [](float* o, int32_t n, const float* x, const float* w) {
                           kernel_mac_row_f32(o, n, x, w);
                       });
}

void depthwise_rows_f32_portable(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                                 int32_t pad_left, int32_t rows, int32_t edge, const float* in,
                                 const float* filter, const float* bias, int32_t activation)
{
    if (ow <= 0 || ch <= 0)
        return;
    const int32_t f0 = first_filter_row(rows, edge);
    const size_t in_row = (size_t)iw * (size_t)ch;
    for (int32_t x = 0; x < ow; ++x) {
        float* o = out + (size_t)x * (size_t)ch;
        for (int32_t c = 0; c < ch; ++c)
            o[c] = 0.0f;
        /* Taps row by row, left to right; channels inner (they vectorise). */
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t kx = 0; kx < 3; ++kx) {
                const int32_t col = x * stride + kx - pad_left;
                if (col < 0 || col >= iw)
                    continue;
                const float* p = in + (size_t)r * in_row + (size_t)col * (size_t)ch;
                const float* w = filter + ((size_t)(f0 + r) * 3 + (size_t)kx) * (size_t)ch;
                for (int32_t c = 0; c < ch; ++c)
                    o[c] = o[c] + p[c] * w[c];
            }
        if (bias)
            for (int32_t c = 0; c < ch; ++c)
                o[c] = o[c] + bias[c];
    }
    apply_activation(out, (uint32_t)ow * (uint32_t)ch, out, activation);
}


namespace {

/* A 3x3 row body with RELU and RELU6 fused (activation 0, 1 or 2). */
using rows_f32_body = void(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                           int32_t pad_left, int32_t rows, int32_t edge, const float* in,
                           const float* filter, const float* bias, int32_t activation);

/* The vector body of this process, chosen at the first call: NEON, else
 * AVX-512 or AVX2 where the CPU has it (cpu_isa.h); none (the portable body)
 * elsewhere. */
rows_f32_body* rows_f32_chosen()
{
#if defined(__ARM_NEON)
    static rows_f32_body* const chosen = depthwise_rows_f32_neon;
#elif defined(__x86_64__)
    static rows_f32_body* const chosen = cpu_isa_avx512() ? depthwise_rows_f32_avx512
                                         : cpu_isa_avx2() ? depthwise_rows_f32_avx2
                                                          : nullptr;
#else
    static rows_f32_body* const chosen = nullptr;
#endif
    return chosen;
}

} // namespace

void kernel_depthwise_rows_f32(int32_t ow, int32_t ch, float* out, int32_t iw, int32_t stride,
                               int32_t pad_left, int32_t, int32_t rows, int32_t edge,
                               const float* in, const float* filter, const float* bias,
                               int32_t activation)
{
    if (ow <= 0 || ch <= 0 || stride < 1 || stride > 2)
        return;
    rows_f32_body* const body = rows_f32_chosen();
    if (!body) {
        depthwise_rows_f32_portable(ow, ch, out, iw, stride, pad_left, rows, edge, in, filter,
                                    bias, activation);
        return;
    }
    const int32_t fused = act_fused(activation) ? activation : 0;
    body(ow, ch, out, iw, stride, pad_left, rows, edge, in, filter, bias, fused);
    if (!fused)
        apply_activation(out, (uint32_t)ow * (uint32_t)ch, out, activation);
}

int32_t kernel_depthwise_rows_f32_stride_max(void)
{
    return rows_f32_chosen() ? 2 : 1;
}
