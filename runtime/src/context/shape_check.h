/* Load-time checks of a layer's own tensor: its declared shape against what
 * its inputs and parameters can produce, and the bytes of the layer tensors
 * that get memory of their own (outside the pool) against the context's
 * limit. */
#ifndef KESTRUNE_CONTEXT_SHAPE_CHECK_H
#define KESTRUNE_CONTEXT_SHAPE_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include "core/input_limits.h"
#include "kestrune/nn.h"

struct layer_call;

namespace kestrune {

/* Four extents padded with 1 after the last dimension, as tensors hold
 * them, and the product in 64 bits. */
struct Extents {
    int dims = 0;
    int64_t e[4] = {1, 1, 1, 1};
    int64_t volume = 1;
};

/* The shape rules of the layer kinds (their registry rows name them): the
 * reason the declared shape `out` cannot follow, NULL when it can or the rule
 * does not apply. */
namespace shape_rules {
const char* conv2d(const layer_call& c, const Extents& out);
const char* deconv2d(const layer_call& c, const Extents& out);
const char* pool2d(const layer_call& c, const Extents& out);
const char* dense(const layer_call& c, const Extents& out);
const char* linear(const layer_call& c, const Extents& out);
const char* matmul(const layer_call& c, const Extents& out);
const char* binary(const layer_call& c, const Extents& out);
const char* unary(const layer_call& c, const Extents& out);
const char* swish(const layer_call& c, const Extents& out);
const char* slice(const layer_call& c, const Extents& out);
const char* concat(const layer_call& c, const Extents& out);
const char* pad(const layer_call& c, const Extents& out);
const char* resize(const layer_call& c, const Extents& out);
const char* reduction(const layer_call& c, const Extents& out);
} // namespace shape_rules

/* 0 when layer `layer`'s declared shape can follow from the tensors of its
 * inputs (earlier layers, already loaded) and its parameters, or when the
 * check does not apply (a kind without a rule, inputs or parameters missing
 * or malformed: the layer's handler refuses those when it runs).  Otherwise
 * prints "[ERROR] impossible shape for layer %s [%s]: %s\r\n" (name, type,
 * reason) on standard error and returns 9 (NN_ERROR_INVALID_SHAPE). */
int check_layer_shape(nn_context* ctx, size_t layer);

/* Counts the FLOAT32 tensor of `shape` that layer `layer` gets as memory of
 * its own against the context's limit (the pool's byte size, or
 * kUnpooledLimitWithoutPool for a context without a pool), over all such
 * tensors of the model being loaded (charge_layer, context/layer_budget.h,
 * which prints why and returns 3 past the limit).  A shape no tensor can
 * have counts nothing (the allocation refuses it with its own message). */
int count_unpooled_tensor(nn_context* ctx, size_t layer, const int32_t* shape, size_t dims);

} // namespace kestrune

#endif
