/* What the two NEON bodies of the short-row INT8 convolution share (they are
 * built with different target options): gathering a pixel's filter rows in
 * registers into the im2col order, and the choice of an instantiation for
 * the filter height and the number of 4-value k groups. */
#ifndef KESTRUNE_KERNELS_CONV_I8_SHORT_NEON_H
#define KESTRUNE_KERNELS_CONV_I8_SHORT_NEON_H

#ifdef __ARM_NEON
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kernels/conv_i8_short.h"

namespace kestrune {
namespace conv_short {

constexpr int kMaxRows = 4;   /* filter rows: one table register each */
constexpr int kMaxGroups = 8; /* 4-value k groups: two A registers */

/* The table indices that pick K = kh * run bytes in im2col order out of kh
 * 16-byte row loads (row ky at table bytes 16 ky ..), zero past K: one
 * 32-byte row per filter height and run, made at compile time. */
struct GatherRows {
    uint8_t b[kMaxRows][16][32];

    constexpr GatherRows() : b()
    {
        for (int kh = 1; kh <= kMaxRows; ++kh)
            for (int run = 1; run <= 16; ++run)
                for (int i = 0; i < 32; ++i)
                    b[kh - 1][run - 1][i] =
                        i < kh * run ? static_cast<uint8_t>(i / run * 16 + i % run) : 0xff;
    }
};

inline constexpr GatherRows kGatherRows{};

struct Gather {
    uint8x16_t idx[2];

    Gather(int32_t kh, int32_t run)
    {
        const uint8_t* b = kGatherRows.b[kh - 1][run - 1];
        idx[0] = vld1q_u8(b);
        idx[1] = vld1q_u8(b + 16);
    }
};

/* The KH row loads and both table look-ups in one statement: from
 * intrinsics GCC passes the table registers of TBL through the stack. */
#define KESTRUNE_SHORT_LOADS1 "ldr q0, [%[r0], %[off]]\n\t"
#define KESTRUNE_SHORT_LOADS2 KESTRUNE_SHORT_LOADS1 "ldr q1, [%[r1], %[off]]\n\t"
#define KESTRUNE_SHORT_LOADS3 KESTRUNE_SHORT_LOADS2 "ldr q2, [%[r2], %[off]]\n\t"
#define KESTRUNE_SHORT_LOADS4 KESTRUNE_SHORT_LOADS3 "ldr q3, [%[r3], %[off]]\n\t"
#define KESTRUNE_SHORT_GATHER(LOADS, TABLE)                                                      \
    __asm__(LOADS "tbl %[a0].16b, {" TABLE "}, %[i0].16b\n\t"                                  \
                  "tbl %[a1].16b, {" TABLE "}, %[i1].16b"                                        \
            : [a0] "=&w"(a0), [a1] "=&w"(a1)                                                    \
            : [r0] "r"(rows[0]), [r1] "r"(rows[KH > 1 ? 1 : 0]),                                \
              [r2] "r"(rows[KH > 2 ? 2 : 0]), [r3] "r"(rows[KH > 3 ? 3 : 0]), [off] "r"(off),   \
              [i0] "w"(gt.idx[0]), [i1] "w"(gt.idx[1]), "m"(*rows[0])                           \
            : "v0", "v1", "v2", "v3")

/* One pixel's K values (the filter rows at rows[ky] + off) as NA registers
 * of 16, zero past K. */
template <int KH, int NA>
inline __attribute__((always_inline)) void gather(int8x16_t (&a)[NA], const int8_t* const* rows,
                                                  size_t off, const Gather& gt)
{
    int8x16_t a0, a1;
    if constexpr (KH == 1)
        KESTRUNE_SHORT_GATHER(KESTRUNE_SHORT_LOADS1, "v0.16b");
    else if constexpr (KH == 2)
        KESTRUNE_SHORT_GATHER(KESTRUNE_SHORT_LOADS2, "v0.16b, v1.16b");
    else if constexpr (KH == 3)
        KESTRUNE_SHORT_GATHER(KESTRUNE_SHORT_LOADS3, "v0.16b, v1.16b, v2.16b");
    else
        KESTRUNE_SHORT_GATHER(KESTRUNE_SHORT_LOADS4, "v0.16b, v1.16b, v2.16b, v3.16b");
    a[0] = a0;
    if constexpr (NA > 1)
        a[1] = a1;
}

#undef KESTRUNE_SHORT_GATHER
#undef KESTRUNE_SHORT_LOADS4
#undef KESTRUNE_SHORT_LOADS3
#undef KESTRUNE_SHORT_LOADS2
#undef KESTRUNE_SHORT_LOADS1

/* The pixels body Run<KH, GROUPS>::run chosen for kh and ceil(K / 4). */
template <template <int, int> class Run, int... I>
inline conv_i8_short_pixels_kernel* choose(int32_t kh, int32_t groups,
                                           std::integer_sequence<int, I...>)
{
    static conv_i8_short_pixels_kernel* const table[] = {
        Run<I / kMaxGroups + 1, I % kMaxGroups + 1>::run...};
    if (kh < 1 || kh > kMaxRows || groups < 1 || groups > kMaxGroups)
        return nullptr;
    return table[(kh - 1) * kMaxGroups + (groups - 1)];
}

template <template <int, int> class Run>
inline conv_i8_short_pixels_kernel* choose(int32_t kh, int32_t groups)
{
    return choose<Run>(kh, groups, std::make_integer_sequence<int, kMaxRows * kMaxGroups>{});
}

} // namespace conv_short
} // namespace kestrune
#endif

#endif
