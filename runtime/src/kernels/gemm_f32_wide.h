/* The width-16 packed-panel float tile at the vector width of one x86-64
 * extension.  Included by exactly one file per extension, each compiled with
 * that extension's target flags; everything here has internal linkage, so no
 * wide instruction can stand in for a baseline inline function elsewhere.
 *
 * Traits T give the vector type V of T::lanes floats (8 or 16) and load,
 * store, broadcast, fused multiply-add (a * b + c, one rounding), max and
 * min with the portable bodies' NaN rule (a NaN in the first operand gives
 * the second). */
#ifndef KESTRUNE_KERNELS_GEMM_F32_WIDE_H
#define KESTRUNE_KERNELS_GEMM_F32_WIDE_H

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace {

/* The rows of A as the tile reads them: row r's K elements are `len`
 * consecutive floats at a[s] + r * step for each segment s in turn, which
 * meet the B rows from b_row[s] on.  A plain matrix is one segment of K
 * with step K; a convolution's output pixels read in place are one segment
 * per filter row inside the image, step the stride times the channels. */
struct a_segments {
    const float* const* a;
    const int32_t* b_row;
    int segs, len;
    size_t step;
};

/* f(integral_constant<int, i>) for i = 0 .. N-1, written out, so that every
 * index into an accumulator array is a constant from the start and the
 * compiler keeps the array in registers instead of on the stack. */
template <typename F, int... I>
inline __attribute__((always_inline)) void unrolled_seq(F&& f, std::integer_sequence<int, I...>)
{
    (f(std::integral_constant<int, I>{}), ...);
}

template <int N, typename F>
inline __attribute__((always_inline)) void unrolled(F&& f)
{
    unrolled_seq(f, std::make_integer_sequence<int, N>{});
}

#define WIDE_INL __attribute__((always_inline))

/* Rows rows × Panels panels of C from row i0 and column j: Rows × Panels ×
 * 16 / lanes accumulators in registers from the bias to the store (no copy
 * on the stack around the loop), the B vectors of one k and one broadcast of
 * A live besides; B's panels are read from one pointer and the panel
 * distance. */
template <typename T, int Rows, int Panels>
inline __attribute__((always_inline)) void wide_tile(float* C, const a_segments& A, size_t i0,
                                                     int N, int K, int j, const float* P,
                                                     const float* bias, int activation)
{
    using V = typename T::V;
    constexpr int kPer = 16 / T::lanes; /* vectors per panel row */
    constexpr int kVecs = Panels * kPer;
    const size_t panel = static_cast<size_t>(K) * 16;
    const size_t n = static_cast<size_t>(N);
    V acc[Rows][kVecs];
    unrolled<kVecs>([&](auto q) WIDE_INL {
        const V b0 = bias ? T::load(bias + j + q * T::lanes) : T::zero();
        unrolled<Rows>([&](auto r) WIDE_INL { acc[r][q] = b0; });
    });
    /* The tile's lines of C are asked for now, to arrive while the sums
     * run (C is mostly written where nothing has been cached yet). */
    unrolled<Rows>([&](auto r) WIDE_INL {
        unrolled<Panels>([&](auto t) WIDE_INL {
            __builtin_prefetch(C + r * n + j + t * 16, 1);
        });
    });
    const size_t step = A.step;
    for (int s = 0; s < A.segs; ++s) {
        const float* p = P + static_cast<size_t>(A.b_row[s]) * 16;
        const float* a = A.a[s] + i0 * step;
        /* two k a loop step, unrolled after the addresses are chosen: each
         * row's A address stays one index register from the column, so no
         * register is reloaded inside the loop (a source-level pair of k
         * gives every row two pointers of its own and reloads them) */
#pragma GCC unroll 2
        for (int k = 0; k < A.len; ++k) {
            const float* pk = p + static_cast<size_t>(k) * 16;
            V b[kVecs];
            unrolled<Panels>([&](auto t) WIDE_INL {
                unrolled<kPer>([&](auto v) WIDE_INL {
                    b[t * kPer + v] = T::load(pk + t * panel + v * T::lanes);
                });
            });
            unrolled<Rows>([&](auto r) WIDE_INL {
                const V x = T::dup(a[r * step + static_cast<size_t>(k)]);
                unrolled<kVecs>([&](auto q) WIDE_INL { acc[r][q] = T::fma(x, b[q], acc[r][q]); });
            });
        }
    }
    const V zero = T::zero(), six = T::dup(6.0f);
    unrolled<Rows>([&](auto r) WIDE_INL {
        unrolled<kVecs>([&](auto q) WIDE_INL {
            V v = acc[r][q];
            if (activation == 2)
                v = T::min(v, six);
            if (activation == 1 || activation == 2)
                v = T::max(v, zero);
            T::store(C + r * n + j + q * T::lanes, v);
        });
    });
}

#undef WIDE_INL

/* tiles row tiles of Rows rows from row i0 over every full panel, as many
 * panels per tile as the width keeps in registers: the panels outside, so
 * that one tile's panels stay in the first-level cache while the row tiles
 * pass under them.  Out of line so each tile has the registers to itself. */
template <typename T, int Rows, bool Blocked>
__attribute__((noinline)) void wide_rows(float* C, const a_segments& A, size_t i0, int tiles,
                                         const float* B, const float* bias, int activation, int N,
                                         int K)
{
    if constexpr (!Blocked)
        tiles = 1; /* a constant: the single tile's code is that of a plain panel loop */
    constexpr int kPanels = T::lanes == 16 ? 2 : 1;
    const int full = N / 16;
    const size_t panel = static_cast<size_t>(K) * 16;
    const size_t tile_c = static_cast<size_t>(Rows) * static_cast<size_t>(N);
    int p = 0;
    for (; p + kPanels <= full; p += kPanels)
        for (int t = 0; t < tiles; ++t)
            wide_tile<T, Rows, kPanels>(C + t * tile_c, A, i0 + static_cast<size_t>(t) * Rows, N,
                                        K, p * 16, B + static_cast<size_t>(p) * panel, bias,
                                        activation);
    for (; p < full; ++p)
        for (int t = 0; t < tiles; ++t)
            wide_tile<T, Rows, 1>(C + t * tile_c, A, i0 + static_cast<size_t>(t) * Rows, N, K,
                                  p * 16, B + static_cast<size_t>(p) * panel, bias, activation);
}

/* Row tiles of the widest height, then the last rows in tiles of 4, 2 and 1.
 * Where B outgrows the first-level cache, the widest tiles go in blocks of
 * eight under each panel pair (measured: a few per cent faster at K = 128
 * and N = 128 or 256; slower where B fits, so not there). */
template <typename T>
void wide_segments(float* C, const a_segments& A, const float* B, const float* bias,
                   int activation, int M, int N, int K)
{
    constexpr size_t kFirstLevel = 32 * 1024;
    const int block = static_cast<size_t>(K) * static_cast<size_t>(N) * sizeof(float) > kFirstLevel
                          ? 8
                          : 1;
    const size_t n = static_cast<size_t>(N);
    int i = 0;
    while (M - i >= T::max_rows) {
        const int left = (M - i) / T::max_rows;
        const int tiles = left < block ? left : block;
        if (tiles > 1)
            wide_rows<T, T::max_rows, true>(C + i * n, A, i, tiles, B, bias, activation, N, K);
        else
            wide_rows<T, T::max_rows, false>(C + i * n, A, i, 1, B, bias, activation, N, K);
        i += tiles * T::max_rows;
    }
    for (; M - i >= 4; i += 4)
        wide_rows<T, 4, false>(C + i * n, A, i, 1, B, bias, activation, N, K);
    if (M - i >= 2) {
        wide_rows<T, 2, false>(C + i * n, A, i, 1, B, bias, activation, N, K);
        i += 2;
    }
    if (M - i >= 1)
        wide_rows<T, 1, false>(C + i * n, A, i, 1, B, bias, activation, N, K);
}

template <typename T>
void wide_panels16(float* C, const float* A, const float* B, const float* bias, int activation,
                   int M, int N, int K)
{
    static const int32_t first_row = 0;
    const a_segments plain = {&A, &first_row, 1, K, static_cast<size_t>(K)};
    wide_segments<T>(C, plain, B, bias, activation, M, N, K);
}

} // namespace

#endif
