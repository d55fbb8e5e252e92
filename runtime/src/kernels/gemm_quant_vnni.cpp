/* The INT8 layout-8 product with the AVX-512 dot products (vpdpbusd); this
 * file alone is built for AVX-512 with VNNI and VBMI, and its entry runs only
 * where the CPU reports them (cpu_isa.h).
 *
 * vpdpbusd multiplies unsigned by signed bytes, four products per 32-bit
 * lane.  The weights are the unsigned side: each byte is taken as B + 128
 * (its sign bit flipped), so a lane sums (B + 128) · A and the row's
 * 128 · Σ A is taken off once per tile.  Every sum is exact (and wraps like
 * the portable one), so the bytes written equal the portable body's; the
 * output stage is panel_store's rule in sixteen lanes, or its byte form
 * (FastStage) where that gives the same bytes.
 *
 * With B packed once per layer (cols->dot_b, gemm_i8_dot_pack: blocks of 64
 * columns, groups of 4 k per column, already flipped) a tile is up to 6 rows
 * by 64 columns: 24 accumulators started at the columns' init less the row
 * correction, four weight registers per group of 4 k, each row's 4 A bytes
 * broadcast once into a register for its four dot products.  Without it
 * (no memory for the packed form) two panels (16 columns) make one register,
 * their rows turned into groups of four k by one byte permutation inside the
 * loop. */
#include "kernels/gemm_x86.h"

#if defined(__x86_64__) && defined(__AVX512VNNI__) && defined(__AVX512VBMI__)
#include <immintrin.h>

#include <cstddef>

namespace {

/* Lane L (column L of the two panels), byte kk: row kk of the first panel's
 * column L, or of the second panel's column L - 8. */
struct TurnIndex {
    alignas(64) unsigned char b[64];
    constexpr TurnIndex() : b()
    {
        for (int l = 0; l < 16; ++l)
            for (int kk = 0; kk < 4; ++kk)
                b[l * 4 + kk] =
                    static_cast<unsigned char>(l < 8 ? kk * 8 + l : 32 + kk * 8 + (l - 8));
    }
};
constexpr TurnIndex kTurn;

/* Sum of the K bytes at a. */
inline int32_t row_sum(const int8_t* a, int32_t K)
{
    const __m512i ones = _mm512_set1_epi8(1);
    __m512i s = _mm512_setzero_si512();
    int32_t k = 0;
    for (; k + 64 <= K; k += 64)
        s = _mm512_dpbusd_epi32(s, ones, _mm512_loadu_si512(a + k));
    if (k < K) {
        const __mmask64 m = (~0ULL) >> (64 - (K - k));
        s = _mm512_dpbusd_epi32(s, ones, _mm512_maskz_loadu_epi8(m, a + k));
    }
    return _mm512_reduce_add_epi32(s);
}

/* acc += the dot products of the unsigned bytes b with the signed bytes x
 * (4 per lane): written out, as GCC copies the accumulator around the
 * intrinsic's result. */
inline __attribute__((always_inline)) void dot_reg(__m512i& acc, __m512i b, __m512i x)
{
    __asm__("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(b), "v"(x));
}

/* The sums of n <= 16 rows of A (K apart) into sums: each row's bytes summed
 * in sixteen lanes, then the sixteen vectors reduced together (pairs of
 * rows interleaved and added, then quarters and halves). */
inline void row_sums16(const int8_t* A, int32_t K, int n, int32_t* sums)
{
    const __m512i ones = _mm512_set1_epi8(1);
    const size_t kk = static_cast<size_t>(K);
    const int32_t whole = K / 64 * 64;
    const __mmask64 tail = K % 64 ? (~0ULL) >> (64 - K % 64) : 0;
    __m512i v[16];
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
        __m512i s = _mm512_setzero_si512();
        if (r < n) {
            const int8_t* a = A + static_cast<size_t>(r) * kk;
            for (int32_t k = 0; k < whole; k += 64)
                dot_reg(s, ones, _mm512_loadu_si512(a + k));
            if (tail)
                dot_reg(s, ones, _mm512_maskz_loadu_epi8(tail, a + whole));
        }
        v[r] = s;
    }
    __m512i t[8], u[4], w[2];
    for (int j = 0; j < 8; ++j)
        t[j] = _mm512_add_epi32(_mm512_unpacklo_epi32(v[2 * j], v[2 * j + 1]),
                                _mm512_unpackhi_epi32(v[2 * j], v[2 * j + 1]));
    /* u[j]: in each 128-bit quarter, the quarter's sums of rows 4j .. 4j+3 */
    for (int j = 0; j < 4; ++j)
        u[j] = _mm512_add_epi32(_mm512_unpacklo_epi64(t[2 * j], t[2 * j + 1]),
                                _mm512_unpackhi_epi64(t[2 * j], t[2 * j + 1]));
    /* w[j]: quarters 0+1 and 2+3 of u[2j], then of u[2j+1] */
    for (int j = 0; j < 2; ++j)
        w[j] = _mm512_add_epi32(_mm512_shuffle_i32x4(u[2 * j], u[2 * j + 1], 0x88),
                                _mm512_shuffle_i32x4(u[2 * j], u[2 * j + 1], 0xdd));
    const __m512i all = _mm512_add_epi32(_mm512_shuffle_i32x4(w[0], w[1], 0x88),
                                         _mm512_shuffle_i32x4(w[0], w[1], 0xdd));
    _mm512_mask_storeu_epi32(sums, static_cast<__mmask16>((1u << n) - 1u), all);
}

/* Four k of the two panels (or of one, Panels 1: the second half repeats
 * it), turned and made unsigned.  rows < 4 reads only that many panel rows
 * (the others are 0). */
template <int Panels>
inline __m512i panel_group(const int8_t* p0, const int8_t* p1, int rows, __m512i turn)
{
    const __mmask32 m = rows >= 4 ? ~0u : (1u << (rows * 8)) - 1u;
    const __m256i lo = _mm256_maskz_loadu_epi8(m, p0);
    const __m256i hi = Panels == 2 ? _mm256_maskz_loadu_epi8(m, p1) : lo;
    const __m512i z = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    return _mm512_xor_si512(_mm512_permutexvar_epi8(turn, z), _mm512_set1_epi8(-128));
}

/* The output stage of 16 columns of one row: the sum d (its starts and row
 * correction added), factors f; the 16 output bytes. */
inline __attribute__((always_inline)) __m128i stage16(__m512i d, __m512 f, int32_t activation,
                                                      __m512i q6, __m512i z)
{
    const __m512i zero = _mm512_setzero_si512(), imax = _mm512_set1_epi32(INT32_MAX);
    const __m512 x = _mm512_mul_ps(_mm512_cvtepi32_ps(d), f);
    /* round to nearest even, saturating, NaN to 0 (round_even_to_i32) */
    __m512i v = _mm512_cvtps_epi32(x);
    v = _mm512_mask_mov_epi32(v, _mm512_cmp_ps_mask(x, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ),
                              imax);
    v = _mm512_mask_mov_epi32(v, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), zero);
    if (activation == 1 || activation == 2)
        v = _mm512_max_epi32(v, zero);
    if (activation == 2)
        v = _mm512_min_epi32(v, q6);
    /* v + z_out saturated to 32 bits, then to 8 */
    const __m512i s = _mm512_add_epi32(v, z);
    const __mmask16 ov =
        _mm512_movepi32_mask(_mm512_and_si512(_mm512_xor_si512(v, s), _mm512_xor_si512(z, s)));
    const __m512i sat = _mm512_xor_si512(_mm512_srai_epi32(v, 31), imax);
    return _mm512_cvtsepi32_epi8(_mm512_mask_mov_epi32(s, ov, sat));
}

/* Rows R from row i, columns j0 .. j0 + 8·Panels - 1 (full panels from P). */
template <int R, int Panels>
inline void tile(int8_t* C, const int8_t* A, const int8_t* P, int32_t i, int32_t j0, int32_t N,
                 int32_t K, const int32_t* sums, const gemm_i8_columns* cols, int32_t activation)
{
    const size_t kk = static_cast<size_t>(K);
    const int8_t* p0 = P;
    const int8_t* p1 = P + kk * 8;
    const __m512i turn = _mm512_load_si512(kTurn.b);
    const int8_t* a[R];
    __m512i acc[R];
    for (int r = 0; r < R; ++r) {
        a[r] = A + static_cast<size_t>(i + r) * kk;
        acc[r] = _mm512_setzero_si512();
    }
    int32_t k = 0;
    for (; k + 4 <= K; k += 4) {
        const __m512i b = panel_group<Panels>(p0 + static_cast<size_t>(k) * 8,
                                              p1 + static_cast<size_t>(k) * 8, 4, turn);
        for (int r = 0; r < R; ++r) {
            int32_t w;
            __builtin_memcpy(&w, a[r] + k, sizeof w);
            acc[r] = _mm512_dpbusd_epi32(acc[r], b, _mm512_set1_epi32(w));
        }
    }
    if (k < K) {
        const int rest = K - k;
        const __m512i b = panel_group<Panels>(p0 + static_cast<size_t>(k) * 8,
                                              p1 + static_cast<size_t>(k) * 8, rest, turn);
        const __mmask16 m = static_cast<__mmask16>((1u << rest) - 1u);
        for (int r = 0; r < R; ++r) {
            const __m128i x = _mm_maskz_loadu_epi8(m, a[r] + k);
            acc[r] = _mm512_dpbusd_epi32(acc[r], b, _mm512_broadcastd_epi32(x));
        }
    }
    /* The output stage: factors and starts of the columns (8 of them for one
     * panel, the other lanes never stored). */
    const __mmask16 cm = Panels == 2 ? 0xffff : 0x00ff;
    const __m512 f = _mm512_maskz_loadu_ps(cm, cols->factors + j0);
    const __m512i init = _mm512_maskz_loadu_epi32(cm, cols->init + j0);
    const __m512i q6 = _mm512_set1_epi32(cols->q6), z = _mm512_set1_epi32(cols->z_out);
    for (int r = 0; r < R; ++r) {
        const __m512i d = _mm512_sub_epi32(_mm512_add_epi32(acc[r], init),
                                           _mm512_set1_epi32(static_cast<int32_t>(
                                               static_cast<uint32_t>(sums[r]) << 7)));
        const __m128i out = stage16(d, f, activation, q6, z);
        int8_t* c = C + static_cast<size_t>(i + r) * static_cast<size_t>(N) + j0;
        if (Panels == 2)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(c), out);
        else
            _mm_storel_epi64(reinterpret_cast<__m128i*>(c), out);
    }
}

template <int R>
void rows_tiles(int8_t* C, const int8_t* A, const int8_t* B, int32_t i, int32_t N, int32_t K,
                const int32_t* sums, const gemm_i8_columns* cols, int32_t activation)
{
    const int32_t full = N / 8;
    const size_t panel = static_cast<size_t>(K) * 8;
    int32_t p = 0;
    for (; p + 2 <= full; p += 2)
        tile<R, 2>(C, A, B + static_cast<size_t>(p) * panel, i, p * 8, N, K, sums, cols,
                   activation);
    if (p < full)
        tile<R, 1>(C, A, B + static_cast<size_t>(p) * panel, i, p * 8, N, K, sums, cols,
                   activation);
}

/* stage16's bytes, the `store` lanes written at c. */
inline void store16(int8_t* c, __m512i d, __m512 f, __mmask16 store, int32_t activation,
                    __m512i q6, __m512i z)
{
    _mm_mask_storeu_epi8(c, store, stage16(d, f, activation, q6, z));
}


/* The byte stage, for output zero points z in [-128, 127] and factors of at
 * most 0.5 in magnitude (then every product is within ±2^30 and rounds to
 * a 32-bit integer without saturating): the rounded values narrowed to 16
 * bits (saturating), z added (saturating), narrowed to bytes and clamped
 * there, at g(0) and g(q6), by the fused RELU or RELU6.  With g(x) =
 * sat8(sat16(sat16(x) + z)) = sat8(sat32(x + z)), non-decreasing, this is
 * the portable stage value for value (as gemm_quant_stage.h's
 * store_row_bytes shows for the NEON form). */
struct FastStage {
    __m512i z16, lo8, hi8;
    int32_t activation;
};

inline int8_t sat8(int64_t v)
{
    return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v);
}

inline FastStage fast_stage(int32_t z_out, int32_t q6, int32_t activation)
{
    const int64_t top = static_cast<int64_t>(q6) + z_out;
    const int64_t hi = top > INT32_MAX ? INT32_MAX : top < INT32_MIN ? INT32_MIN : top;
    return {_mm512_set1_epi16(static_cast<int16_t>(z_out)), _mm512_set1_epi8(sat8(z_out)),
            _mm512_set1_epi8(sat8(hi)), activation};
}

/* R rows (from A, K apart) by Q·16 columns of the packed block G (groups of
 * Q·64 bytes) into C (rows N apart); `width` of the columns are stored.
 * Each accumulator starts at its column's init less the row's 128 · Σ A. */
template <int R, int Q>
__attribute__((noinline)) void packed_tile(int8_t* C, const int8_t* A, const int8_t* G,
                                           int32_t N, int32_t K, int32_t width,
                                           const int32_t* sums, const float* factors,
                                           const int32_t* init, const gemm_i8_columns* cols,
                                           int32_t activation, const FastStage* fast)
{
    const size_t kk = static_cast<size_t>(K);
    __mmask16 cm[Q];
    __m512i acc[R][Q];
#pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) {
        const int32_t left = width - q * 16;
        cm[q] = left >= 16 ? static_cast<__mmask16>(0xffff)
                           : static_cast<__mmask16>((1u << left) - 1u);
        const __m512i start = _mm512_maskz_loadu_epi32(cm[q], init + q * 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            acc[r][q] = _mm512_sub_epi32(start, _mm512_set1_epi32(static_cast<int32_t>(
                                                    static_cast<uint32_t>(sums[r]) << 7)));
    }
    const int8_t* a = A;
    const int32_t groups = K / 4;
    for (int32_t g = 0; g < groups; ++g, a += 4, G += Q * 64) {
        __m512i b[Q];
#pragma GCC unroll 8
        for (int q = 0; q < Q; ++q)
            b[q] = _mm512_loadu_si512(G + q * 64);
        /* each row's 4 bytes broadcast once into a register for its Q dot
         * products (from memory in each, they would be loaded Q times) */
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            int32_t w;
            __builtin_memcpy(&w, a + static_cast<size_t>(r) * kk, sizeof w);
            const __m512i x = _mm512_set1_epi32(w);
#pragma GCC unroll 8
            for (int q = 0; q < Q; ++q)
                dot_reg(acc[r][q], b[q], x);
        }
    }
    if (K % 4) {
        /* the last k (fewer than 4): A's bytes past K read as 0 */
        const __mmask16 m = static_cast<__mmask16>((1u << (K % 4)) - 1u);
        __m512i b[Q];
#pragma GCC unroll 8
        for (int q = 0; q < Q; ++q)
            b[q] = _mm512_loadu_si512(G + q * 64);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m512i x = _mm512_broadcastd_epi32(
                _mm_maskz_loadu_epi8(m, a + static_cast<size_t>(r) * kk));
#pragma GCC unroll 8
            for (int q = 0; q < Q; ++q)
                dot_reg(acc[r][q], b[q], x);
        }
    }
    __m512 f[Q];
    bool small = true; /* every factor within ±0.5 (so a number) */
#pragma GCC unroll 8
    for (int q = 0; q < Q; ++q) {
        f[q] = _mm512_maskz_loadu_ps(cm[q], factors + q * 16);
        small = small && _mm512_cmp_ps_mask(_mm512_abs_ps(f[q]), _mm512_set1_ps(0.5f),
                                            _CMP_LE_OQ) == 0xffff;
    }
    if (fast && small) {
        /* the packs work within 128-bit lanes, leaving 4 columns of each
         * register in turn: one permutation puts them back in order */
        const __m512i order =
            _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
        const __mmask64 store = width >= 64 ? ~0ULL : (~0ULL) >> (64 - width);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            __m512i v[4];
#pragma GCC unroll 8
            for (int q = 0; q < 4; ++q)
                v[q] = q < Q ? _mm512_cvtps_epi32(
                                   _mm512_mul_ps(_mm512_cvtepi32_ps(acc[r][q]), f[q]))
                             : _mm512_setzero_si512();
            const __m512i h01 = _mm512_adds_epi16(_mm512_packs_epi32(v[0], v[1]), fast->z16);
            const __m512i h23 = _mm512_adds_epi16(_mm512_packs_epi32(v[2], v[3]), fast->z16);
            __m512i b = _mm512_permutexvar_epi32(order, _mm512_packs_epi16(h01, h23));
            if (fast->activation == 1 || fast->activation == 2)
                b = _mm512_max_epi8(b, fast->lo8);
            if (fast->activation == 2)
                b = _mm512_min_epi8(b, fast->hi8);
            _mm512_mask_storeu_epi8(C + static_cast<size_t>(r) * static_cast<size_t>(N), store, b);
        }
        return;
    }
    const __m512i q6 = _mm512_set1_epi32(cols->q6), z = _mm512_set1_epi32(cols->z_out);
#pragma GCC unroll 8
    for (int q = 0; q < Q; ++q)
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
            store16(C + static_cast<size_t>(r) * static_cast<size_t>(N) + q * 16, acc[r][q], f[q],
                    cm[q], activation, q6, z);
}

/* Tiles of up to 6 rows over one packed block of Q·16 columns. */
template <int Q>
void packed_block(int8_t* C, const int8_t* A, const int8_t* G, int32_t M, int32_t N, int32_t K,
                  int32_t width, const int32_t* sums, const float* factors, const int32_t* init,
                  const gemm_i8_columns* cols, int32_t activation, const FastStage* fast)
{
    const size_t kk = static_cast<size_t>(K), ldc = static_cast<size_t>(N);
    int32_t i = 0;
    for (; i + 6 <= M; i += 6)
        packed_tile<6, Q>(C + i * ldc, A + i * kk, G, N, K, width, sums + i, factors, init, cols,
                          activation, fast);
    /* The last 1-5 rows: one instance per row count. */
    using tile_fn = decltype(&packed_tile<1, Q>);
    static constexpr tile_fn rest_tiles[] = {nullptr, packed_tile<1, Q>, packed_tile<2, Q>,
                                             packed_tile<3, Q>, packed_tile<4, Q>, packed_tile<5, Q>};
    if (const int32_t rest = M - i)
        rest_tiles[rest](C + i * ldc, A + i * kk, G, N, K, width, sums + i, factors, init, cols,
                         activation, fast);
}

/* Every full panel from the packed form: blocks of 64 columns, the last one
 * Q·16 wide.  sums: the M rows' sums of A. */
void packed_panels(int8_t* C, const int8_t* A, int32_t M, int32_t N, int32_t K,
                   const int32_t* sums, const gemm_i8_columns* cols, int32_t activation)
{
    const int32_t full = N / 8 * 8;
    const size_t groups = static_cast<size_t>((K + 3) / 4);
    const int8_t* G = cols->dot_b;
    const bool byte_zero = cols->z_out >= -128 && cols->z_out <= 127;
    const FastStage stage = fast_stage(byte_zero ? cols->z_out : 0, cols->q6, activation);
    const FastStage* fast = byte_zero ? &stage : nullptr;
    for (int32_t j0 = 0; j0 < full; j0 += 64) {
        const int32_t width = full - j0 >= 64 ? 64 : full - j0;
        const int q = (width + 15) / 16;
        const float* f = cols->factors + j0;
        const int32_t* init = cols->init + j0;
        switch (q) {
        case 4:
            packed_block<4>(C + j0, A, G, M, N, K, width, sums, f, init, cols, activation, fast);
            break;
        case 3:
            packed_block<3>(C + j0, A, G, M, N, K, width, sums, f, init, cols, activation, fast);
            break;
        case 2:
            packed_block<2>(C + j0, A, G, M, N, K, width, sums, f, init, cols, activation, fast);
            break;
        default:
            packed_block<1>(C + j0, A, G, M, N, K, width, sums, f, init, cols, activation, fast);
            break;
        }
        G += groups * static_cast<size_t>(q) * 64;
    }
}

} // namespace

void gemm_i8_panel8_columns_vnni(int8_t* C, const int8_t* A, const int8_t* B, int32_t activation,
                                 int32_t M, int32_t N, int32_t K, const gemm_i8_columns* cols)
{
    const size_t kk = static_cast<size_t>(K);
    if (cols->dot_b) {
        /* the rows' sums once, then every block of columns */
        int32_t sums[64];
        for (int32_t i0 = 0; i0 < M; i0 += 64) {
            const int32_t m = M - i0 < 64 ? M - i0 : 64;
            for (int32_t r = 0; r < m; r += 16)
                row_sums16(A + static_cast<size_t>(i0 + r) * kk, K, m - r < 16 ? m - r : 16,
                           sums + r);
            packed_panels(C + static_cast<size_t>(i0) * static_cast<size_t>(N),
                          A + static_cast<size_t>(i0) * kk, m, N, K, sums, cols, activation);
        }
    } else {
        int32_t i = 0;
        for (; i + 4 <= M; i += 4) {
            int32_t sums[4];
            for (int r = 0; r < 4; ++r)
                sums[r] = row_sum(A + static_cast<size_t>(i + r) * kk, K);
            rows_tiles<4>(C, A, B, i, N, K, sums, cols, activation);
        }
        for (; i < M; ++i) {
            const int32_t sums[1] = {row_sum(A + static_cast<size_t>(i) * kk, K)};
            rows_tiles<1>(C, A, B, i, N, K, sums, cols, activation);
        }
    }
    const int32_t full = N / 8 * 8;
    if (full < N) {
        /* a narrower last panel: the portable body on it alone */
        const gemm_i8_columns tail = {cols->factors + full, cols->init + full, cols->z_out,
                                      cols->q6, cols->b_has_min, nullptr};
        for (int32_t r = 0; r < M; ++r)
            gemm_i8_panel8_columns_v80(C + static_cast<size_t>(r) * static_cast<size_t>(N) + full,
                                       A + static_cast<size_t>(r) * kk, B + static_cast<size_t>(full) * kk,
                                       activation, 1, N - full, K, &tail);
    }
}

#endif
