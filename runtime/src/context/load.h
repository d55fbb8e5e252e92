/* Load steps that a layer kind's registry row names (layers/layer_kinds.h). */
#ifndef KESTRUNE_CONTEXT_LOAD_H
#define KESTRUNE_CONTEXT_LOAD_H

#include <stddef.h>

#include "kestrune/nn.h"

/* gru: the context's GRU state for the model's one GRU layer, from the last
 * extents of input 0, input 2 and the layer's own tensor; a second GRU layer,
 * one without exactly 8 inputs or inputs that are not earlier layers are
 * refused (6). */
int load_gru_layer(nn_context* ctx, size_t layer, nn_tensor* t, const char* name);

#endif
