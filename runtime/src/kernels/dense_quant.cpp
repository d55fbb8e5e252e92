/* One-row quantised dense kernels: two that only accumulate into 32-bit
 * integers and one that requantises the row itself. */
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "kernels/fixed_point.h"
#include "kernels/gemm_quant.h"
#include "kernels/gemm_simd.h"

namespace kestrune {
namespace {

using namespace simd;

/* acc[j] += x · w[j] over one weights row of INT8 or UINT8 values; x is a
 * zero-point-adjusted input value (up to 9 bits), w[j] − zw (16-bit lanes) up
 * to 9 bits: 16×16 -> 32. */
template <typename T>
inline __attribute__((always_inline)) void row_mac(int32_t* acc, const T* wrow, int32_t zw,
                                                   int32_t x, int32_t N, bool vector_ok)
{
    int32_t j = 0;
    if (vector_ok) {
        const v_i16 vzw = dup(static_cast<int16_t>(zw));
        const int16_t xs = static_cast<int16_t>(x);
        for (; j + 16 <= N; j += 16) {
            v_i16 lo, hi;
            load_widen(wrow + j, &lo, &hi);
            lo = sub(lo, vzw);
            hi = sub(hi, vzw);
            store(acc + j, vi32_mlal_lo_n(load(acc + j), lo, xs));
            store(acc + j + 4, vi32_mlal_hi_n(load(acc + j + 4), lo, xs));
            store(acc + j + 8, vi32_mlal_lo_n(load(acc + j + 8), hi, xs));
            store(acc + j + 12, vi32_mlal_hi_n(load(acc + j + 12), hi, xs));
        }
        for (; j + 8 <= N; j += 8) {
            const v_i16 w = sub(widen8(wrow + j), vzw);
            store(acc + j, vi32_mlal_lo_n(load(acc + j), w, xs));
            store(acc + j + 4, vi32_mlal_hi_n(load(acc + j + 4), w, xs));
        }
    }
    for (; j < N; ++j) {
        /* In 64 bits: outside the vector case x and zw may be any zero-point
         * adjusted values; the sum wraps like the vector lanes'. */
        const int64_t p = static_cast<int64_t>(x) * (static_cast<int64_t>(wrow[j]) - zw);
        acc[j] = static_cast<int32_t>(
            static_cast<uint32_t>(static_cast<uint64_t>(static_cast<uint32_t>(acc[j])) +
                                  static_cast<uint64_t>(p)));
    }
}

constexpr bool fits_9bit(int32_t z)
{
    return z >= -255 && z <= 255;
}

#ifdef __ARM_NEON
/* Eight 8-bit values, or the first four (the rest 0), widened to 16 bits. */
inline int16x8_t widen(int8x16_t v, bool high)
{
    return high ? vmovl_high_s8(v) : vmovl_s8(vget_low_s8(v));
}
inline int16x8_t widen(uint8x16_t v, bool high)
{
    return vreinterpretq_s16_u16(high ? vmovl_high_u8(v) : vmovl_u8(vget_low_u8(v)));
}
template <typename T>
inline auto load_bytes(const T* p, int count)
{
    uint8_t b[16] = {};
    __builtin_memcpy(b, p, count == 16 ? 16 : count == 8 ? 8 : 4);
    if constexpr (sizeof(T) == 1 && static_cast<T>(-1) < 0)
        return vreinterpretq_s8_u8(vld1q_u8(b));
    else
        return vld1q_u8(b);
}

/* Columns j .. j+cols-1 (cols up to 4·V) of acc[j] = Σ_k (input[k] − z_in) ·
 * (w[k][j] − z_w), w already at column j, held in V vectors over all of K
 * (four k a step, each input value taken from its lane) and stored once.
 * Each row is read as 4·V values rounded up to 4, 8 or 16 bytes while that
 * stays inside the K×N weights (the lanes past the block's columns are
 * never stored); the last rows, where it would not, go one column at a
 * time.  The sums are exact integers (wrapping as the lanes do), so the
 * order does not change them. */
template <int V, typename T>
void block_accumulate(const T* input, const T* w, int32_t N, int32_t K, int32_t z_in,
                      int32_t z_w, int32_t* out, int32_t cols, int32_t j)
{
    constexpr int kBytes = V >= 3 ? 16 : V == 2 ? 8 : 4;
    const size_t n = static_cast<size_t>(N);
    const int64_t total = static_cast<int64_t>(K) * N;
    /* rows k with k·N + j + kBytes <= K·N */
    const int64_t room = total - j - kBytes;
    const int32_t k_vec = room < 0 ? 0 : static_cast<int32_t>(std::min<int64_t>(K, room / N + 1));
    const int16x8_t vzw = vdupq_n_s16(static_cast<int16_t>(z_w));
    const int16x4_t vzi = vdup_n_s16(static_cast<int16_t>(z_in));
    int32x4_t acc[V];
    for (int q = 0; q < V; ++q)
        acc[q] = vdupq_n_s32(0);
    auto row = [&](const T* wr, auto lane, int16x4_t x) __attribute__((always_inline)) {
        const auto b = load_bytes(wr, kBytes);
        const int16x8_t lo = vsubq_s16(widen(b, false), vzw);
        acc[0] = vmlal_lane_s16(acc[0], vget_low_s16(lo), x, lane());
        if constexpr (V >= 2)
            acc[1] = vmlal_high_lane_s16(acc[1], lo, x, lane());
        if constexpr (V >= 3) {
            const int16x8_t hi = vsubq_s16(widen(b, true), vzw);
            acc[2] = vmlal_lane_s16(acc[2], vget_low_s16(hi), x, lane());
            if constexpr (V >= 4)
                acc[3] = vmlal_high_lane_s16(acc[3], hi, x, lane());
        }
    };
    int32_t k = 0;
    for (; k + 4 <= k_vec; k += 4) {
        const int16x4_t x = vsub_s16(vget_low_s16(widen(load_bytes(input + k, 4), false)), vzi);
        const T* wr = w + static_cast<size_t>(k) * n;
        row(wr, std::integral_constant<int, 0>{}, x);
        row(wr + n, std::integral_constant<int, 1>{}, x);
        row(wr + 2 * n, std::integral_constant<int, 2>{}, x);
        row(wr + 3 * n, std::integral_constant<int, 3>{}, x);
    }
    for (; k < k_vec; ++k) {
        const int16x4_t x = vdup_n_s16(static_cast<int16_t>(static_cast<int32_t>(input[k]) - z_in));
        row(w + static_cast<size_t>(k) * n, std::integral_constant<int, 0>{}, x);
    }
    int32_t sums[16];
    for (int q = 0; q < V; ++q)
        vst1q_s32(sums + 4 * q, acc[q]);
    for (; k < K; ++k) {
        const int32_t x = static_cast<int32_t>(input[k]) - z_in;
        const T* wr = w + static_cast<size_t>(k) * n;
        for (int32_t c = 0; c < cols; ++c)
            sums[c] = static_cast<int32_t>(static_cast<uint32_t>(sums[c]) +
                                           static_cast<uint32_t>(x * (static_cast<int32_t>(wr[c]) - z_w)));
    }
    for (int32_t c = 0; c < cols; ++c)
        out[c] = sums[c];
}

/* Blocks of 16 columns, then one block of the last 1 to 15. */
template <typename T>
void accumulate_blocks(const T* input, const T* weights, int32_t N, int32_t K, int32_t z_in,
                       int32_t z_w, int32_t* out)
{
    int32_t j = 0;
    for (; j + 16 <= N; j += 16)
        block_accumulate<4>(input, weights + j, N, K, z_in, z_w, out + j, 16, j);
    const int32_t rest = N - j;
    switch ((rest + 3) / 4) {
    case 1: block_accumulate<1>(input, weights + j, N, K, z_in, z_w, out + j, rest, j); break;
    case 2: block_accumulate<2>(input, weights + j, N, K, z_in, z_w, out + j, rest, j); break;
    case 3: block_accumulate<3>(input, weights + j, N, K, z_in, z_w, out + j, rest, j); break;
    case 4: block_accumulate<4>(input, weights + j, N, K, z_in, z_w, out + j, rest, j); break;
    default: break;
    }
}
#endif

/* acc[j] = Σ_k (input[k] - z_in) · (weights[k][j] - z_w). */
template <typename T>
void dense_accumulate(const T* input, const T* weights, int32_t N, int32_t K, int32_t z_in,
                      int32_t z_w, int32_t* accumulators)
{
    if (N <= 0)
        return;
#ifdef __ARM_NEON
    if (fits_9bit(z_in) && fits_9bit(z_w) && K > 0) {
        accumulate_blocks(input, weights, N, K, z_in, z_w, accumulators);
        return;
    }
#endif
    for (int32_t j = 0; j < N; ++j)
        accumulators[j] = 0;
    const bool ok = fits_9bit(z_in) && fits_9bit(z_w);
    for (int32_t k = 0; k < K; ++k)
        row_mac(accumulators, weights + static_cast<size_t>(k) * static_cast<size_t>(N), z_w,
                static_cast<int32_t>(static_cast<uint32_t>(input[k]) - static_cast<uint32_t>(z_in)),
                N, ok);
}

} // namespace
} // namespace kestrune

void dense_i8_accumulate(const int8_t* input, const int8_t* weights, int32_t N, int32_t K,
                         int32_t z_in, int32_t* accumulators)
{
    kestrune::dense_accumulate(input, weights, N, K, z_in, 0, accumulators);
}

void dense_u8_accumulate(const uint8_t* input, const uint8_t* weights, int32_t N, int32_t K,
                         int32_t z_in, int32_t z_w, int32_t* accumulators)
{
    kestrune::dense_accumulate(input, weights, N, K, z_in, z_w, accumulators);
}

size_t dense_i8_dot_packed_size(int32_t N, int32_t K)
{
    if (N < 1 || K < 1)
        return 0;
    return static_cast<size_t>((N + 3) / 4 * 4) * static_cast<size_t>((K + 15) / 16 * 16);
}

void dense_i8_dot_pack(int8_t* packed, int32_t* sums, const int8_t* weights, int32_t N, int32_t K)
{
    const int32_t groups = (K + 15) / 16 * 4;
    for (int32_t j = 0; j < N; ++j) {
        uint32_t s = 0;
        for (int32_t k = 0; k < K; ++k)
            s += static_cast<uint32_t>(weights[static_cast<size_t>(k) * static_cast<size_t>(N) + j]);
        sums[j] = static_cast<int32_t>(s);
    }
    for (int32_t b = 0; b < (N + 3) / 4; ++b)
        for (int32_t g = 0; g < groups; ++g)
            for (int32_t c = 0; c < 4; ++c)
                for (int32_t kk = 0; kk < 4; ++kk) {
                    const int32_t k = 4 * g + kk, j = 4 * b + c;
                    *packed++ = k < K && j < N ? weights[static_cast<size_t>(k) *
                                                             static_cast<size_t>(N) + j]
                                               : 0;
                }
}

void dense_quant_row(void* output, const void* input, const void* weights, const int32_t* bias,
                     int32_t activation, int32_t N, int32_t K, const nn_quant_params* out_q,
                     const nn_quant_params* in_q, const nn_quant_params* w_q,
                     const nn_quant_params* bias_q)
{
    if (N <= 0 || K <= 0)
        return;
    gemm_quant_n_general(output, input, weights, bias, activation, 1, N, K, out_q, in_q, w_q,
                         bias_q, nullptr, nullptr);
}

int kernel_dense_quant(void* output, const void* input, const void* weights, const int32_t* bias,
                       int32_t activation, int32_t N, int32_t K, int32_t* accumulators,
                       const nn_quant_params* out_q, const nn_quant_params* in_q,
                       const nn_quant_params* w_q, const nn_quant_params* bias_q)
{
    if (accumulators) {
        if (out_q->type == NN_TYPE_I8 && in_q->type == NN_TYPE_I8 && w_q->type == NN_TYPE_I8 &&
            quant_zeros_all(w_q, 0)) {
            dense_i8_accumulate((const int8_t*)input, (const int8_t*)weights, N, K,
                                quant_zero(in_q), accumulators);
            return 1;
        }
        if (in_q->type == NN_TYPE_U8 && w_q->type == NN_TYPE_U8 &&
            quant_zeros_all(w_q, quant_zero(w_q))) {
            dense_u8_accumulate((const uint8_t*)input, (const uint8_t*)weights, N, K,
                                quant_zero(in_q), quant_zero(w_q), accumulators);
            return 1;
        }
    }
    dense_quant_row(output, input, weights, bias, activation, N, K, out_q, in_q, w_q, bias_q);
    return 0;
}
