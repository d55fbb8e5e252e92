/* The constants of expf as the C library computes it (exp_neon.h and the
 * x86 bodies of eltwise_wide.h give its bits): 2^(i/32) for the table, 32/ln 2
 * and the cubic for 2^(r/32), and the arguments past the cubic's range. */
#ifndef KESTRUNE_KERNELS_EXP_TABLE_H
#define KESTRUNE_KERNELS_EXP_TABLE_H

#include <stdint.h>

namespace kestrune {
namespace expf_detail {

/* 2^(i/32), i = 0..31, rounded to the nearest double. */
alignas(64) inline constexpr uint64_t kTwoToTheI32nd[32] = {
    0x3ff0000000000000, 0x3ff059b0d3158574, 0x3ff0b5586cf9890f, 0x3ff11301d0125b51,
    0x3ff172b83c7d517b, 0x3ff1d4873168b9aa, 0x3ff2387a6e756238, 0x3ff29e9df51fdee1,
    0x3ff306fe0a31b715, 0x3ff371a7373aa9cb, 0x3ff3dea64c123422, 0x3ff44e086061892d,
    0x3ff4bfdad5362a27, 0x3ff5342b569d4f82, 0x3ff5ab07dd485429, 0x3ff6247eb03a5585,
    0x3ff6a09e667f3bcd, 0x3ff71f75e8ec5f74, 0x3ff7a11473eb0187, 0x3ff82589994cce13,
    0x3ff8ace5422aa0db, 0x3ff93737b0cdc5e5, 0x3ff9c49182a3f090, 0x3ffa5503b23e255d,
    0x3ffae89f995ad3ad, 0x3ffb7f76f2fb5e47, 0x3ffc199bdd85529c, 0x3ffcb720dcef9069,
    0x3ffd5818dcfba487, 0x3ffdfc97337b9b5f, 0x3ffea4afa2a490da, 0x3fff50765b6e4540,
};

/* The same with i * 2^47 taken off, for k * 2^47 added back whole. */
struct LessIndex {
    uint64_t v[32];
};
constexpr LessIndex less_index()
{
    LessIndex t{};
    for (uint64_t i = 0; i < 32; ++i)
        t.v[i] = kTwoToTheI32nd[i] - (i << 47);
    return t;
}
alignas(64) inline constexpr LessIndex kTwoToTheI32ndLessIndex = less_index();

constexpr double kInvLn2N = 0x1.71547652b82fep+5; /* 32 / ln 2 */
constexpr double kC0 = 0x1.c6af84b912394p-20, kC1 = 0x1.ebfce50fac4f3p-13, kC2 = 0x1.62e42ff0c52d6p-6;
constexpr float kZeroBelow = -0x1.9fe368p6f;      /* log 2^-150 */
constexpr float kSmallestBelow = -0x1.9d1d9ep6f;  /* log 2^-149 */
constexpr float kInfinityAbove = 0x1.62e42ep6f;   /* log 2^128 */

} // namespace expf_detail
} // namespace kestrune

#endif
