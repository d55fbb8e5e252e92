/* The bound on the bytes a model's layer tensors take outside a memory pool,
 * counted layer by layer as a model is loaded: by the runtime's context for
 * the layers it allocates, and by the OpenVX graph library for the tensors
 * its graph will hold, before it creates any. */
#ifndef KESTRUNE_CONTEXT_LAYER_BUDGET_H
#define KESTRUNE_CONTEXT_LAYER_BUDGET_H

#include <stddef.h>
#include <stdint.h>

#include "core/input_limits.h"

namespace kestrune {

struct LayerBudget {
    uint64_t limit; /* the pool's byte size, or kUnpooledLimitWithoutPool */
    uint64_t used;  /* by the layers counted so far */
};

/* Bytes of `count` tensors of `shape` (`dims` entries, none below 0) with
 * elements of `element_size` bytes; UINT64_MAX when that does not fit in 64
 * bits. */
uint64_t layer_tensor_bytes(const int32_t* shape, size_t dims, uint64_t element_size, uint64_t count);

/* Adds `bytes` for layer `layer` of `model` to the budget.  Past the limit
 * prints "[ERROR] layer %s [%s] needs %llu bytes outside the memory pool,
 * past the limit of %llu bytes\r\n" (layer name, type name, the total with
 * this layer, the limit) on standard error, leaves the budget as it was and
 * returns 3 (NN_ERROR_OUT_OF_MEMORY); else 0. */
int charge_layer(LayerBudget& budget, const void* model, size_t layer, uint64_t bytes);

} // namespace kestrune

#endif
