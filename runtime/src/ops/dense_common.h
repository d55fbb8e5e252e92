/* Shared by the dense, linear and matrix-multiply operators. */
#ifndef KESTRUNE_OPS_DENSE_COMMON_H
#define KESTRUNE_OPS_DENSE_COMMON_H

#include <stdint.h>

#include "kestrune/nn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rows (dimension 0) and columns (dimension 1, 1 for a vector) of a tensor
 * read as a dense matrix; 0 when further dimensions are not 1, so that rows ×
 * columns would not be the tensor's volume. */
int dense_matrix_dims(const nn_tensor* t, int32_t* rows, int32_t* cols);

/* INT8 weights grouped for the dot-product row kernel (dense_i8_dot_pack),
 * made once from the weights' data at `source` of n columns and k rows:
 * this head, then n column sums (int32), then the grouped bytes. */
typedef struct dense_dot_weights {
    const void* source;
    int32_t n, k;
} dense_dot_weights;

/* The grouped form of INT8 weights [K, N] kept in their named list (made on
 * the first call; a form made from other data or another shape is not
 * used); NULL where the CPU has no dot product, for weights of another type or
 * shape, or when it cannot be made (the caller then takes the widening
 * kernel).  Only for weights whose data never change: the model's
 * constants. */
const dense_dot_weights* dense_dot_weights_for(nn_tensor* weights);

/* The arrays the quantised nn_dense reads from its weights' named list,
 * handed over by a caller that already holds them (the dense layer, from
 * its preparation): `channels` entries of multipliers and shifts, the
 * accumulators (NULL for none) as many. */
typedef struct dense_arrays {
    const int32_t* multipliers;
    const int32_t* shifts;
    int32_t* accumulators;
    int32_t channels;
    const dense_dot_weights* dot; /* or NULL */
} dense_arrays;

/* nn_dense with the arrays given (NULL: looked up by name, as nn_dense
 * does); arrays of fewer than N channels are refused as nn_dense refuses
 * them. */
int dense_with_arrays(nn_tensor* output, nn_tensor* input, nn_tensor* weights, nn_tensor* bias,
                      int activation, const dense_arrays* arrays);

#ifdef __cplusplus
}
#endif

#endif
