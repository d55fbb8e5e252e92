/*
 * Sizes layer tensors and charges them against a byte limit. Both steps saturate at UINT64_MAX
 * rather than wrap, so an overflowing size or total exceeds any limit below that and charge_layer
 * refuses it, leaving `used` unchanged.
 */
#include "context/layer_budget.h"

#include <inttypes.h>
#include <stdio.h>

#include "kestrune/nn.h"

namespace kestrune {

namespace {

uint64_t saturating_product(uint64_t a, uint64_t b)
{
    if (a != 0 && b > UINT64_MAX / a)
        return UINT64_MAX;
    return a * b;
}

const char* text(const char* s) { return s ? s : ""; }

} // namespace

uint64_t layer_tensor_bytes(const int32_t* shape, size_t dims, uint64_t element_size, uint64_t count)
{
    uint64_t bytes = saturating_product(element_size, count);
    for (size_t i = 0; i < dims; ++i)
        bytes = saturating_product(bytes, shape[i] > 0 ? (uint64_t)shape[i] : 0);
    return bytes;
}

int charge_layer(LayerBudget& budget, const void* model, size_t layer, uint64_t bytes)
{
    // A used of 10 plus UINT64_MAX - 5 saturates to UINT64_MAX.
    const uint64_t total = bytes > UINT64_MAX - budget.used ? UINT64_MAX : budget.used + bytes;
    if (total > budget.limit) {
        fprintf(stderr,
                "[ERROR] layer %s [%s] needs %" PRIu64 " bytes outside the memory pool, past the "
                "limit of %" PRIu64 " bytes\r\n",
                text(nn_model_layer_name(model, layer)), text(nn_model_layer_type(model, layer)), total,
                budget.limit);
        return NN_ERROR_OUT_OF_MEMORY;
    }
    budget.used = total;
    return NN_SUCCESS;
}

} // namespace kestrune
