/* What the INT8 layout-8 bodies share across their files (C++ only). */
#ifndef KESTRUNE_KERNELS_GEMM_QUANT_BODY_H
#define KESTRUNE_KERNELS_GEMM_QUANT_BODY_H

#include <stdint.h>

#include "kernels/gemm_quant.h"

namespace kestrune {

/* One panel of `width` columns from j0 (K rows of `width` values at P) for
 * every row of A, portable: the accumulators start at cols.init[c] and are
 * rescaled by cols.factors[c] (the panel's own columns), with cols.z_out and
 * cols.q6.  zsub is subtracted from A in the loop when the column sums are
 * not in init (has_rz false). */
void panel8_block(int8_t* C, const int8_t* A, const int8_t* P, int32_t M, int32_t N, int32_t K,
                  int32_t j0, int width, const gemm_i8_columns& cols, int32_t activation,
                  bool has_rz, int16_t zsub);

} // namespace kestrune

#endif
