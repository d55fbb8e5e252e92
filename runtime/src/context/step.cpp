/* Stepping and running layers: each layer by its kind's step (the registry,
 * layers/layer_kinds.h). */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "context/context_internal.h"
#include "context/step.h"
#include "kestrune/kfm_schema.h"
#include "layers/layer_kinds.h"
#include "model/model_internal.h"

nn_tensor* step_output(nn_context* ctx, size_t layer)
{
    return layer < ctx->tensor_capacity ? ctx->tensors[layer] : NULL;
}

size_t step_input_count(nn_context* ctx, size_t layer)
{
    const uint8_t* t = context_layer(ctx, layer);
    uint32_t n = 0;
    return t && kfm_vector(t, KFM_LAYER_INPUTS, &n) ? n : 0;
}

int step_inputs(nn_context* ctx, size_t layer, size_t count, nn_tensor** out)
{
    const uint8_t* t = context_layer(ctx, layer);
    uint32_t n = 0;
    const uint8_t* inputs = t ? kfm_vector(t, KFM_LAYER_INPUTS, &n) : NULL;
    if (!inputs || n < count)
        return NN_ERROR_INVALID_PARAMETER;
    /* Slots past the model's layers are NULL after any unload, so a filled
     * slot is a layer of this model. */
    for (size_t k = 0; k < count; ++k) {
        uint32_t in = kfm_load_u32(inputs + 4 * k);
        if (in >= ctx->tensor_capacity || !ctx->tensors[in])
            return NN_ERROR_INVALID_PARAMETER;
        out[k] = ctx->tensors[in];
    }
    return NN_SUCCESS;
}

static int is_8bit(const nn_tensor* t)
{
    nn_type type = nn_tensor_type(t);
    return type == NN_TYPE_I8 || type == NN_TYPE_U8;
}

/* ---- Handlers of this family ------------------------------------------- */

int step_nothing(nn_context* ctx, size_t layer)
{
    (void)ctx;
    (void)layer;
    return NN_SUCCESS;
}

/* copy: out is the load's view of in0, so in1 lands in in0's memory. */
int step_copy(nn_context* ctx, size_t layer)
{
    nn_tensor* in[2];
    int status = step_inputs(ctx, layer, 2, in);
    if (status != NN_SUCCESS)
        return status;
    if (context_model_bytes(ctx, in[0]))
        return NN_ERROR_INVALID_PARAMETER; /* would write into the model file */
    return nn_tensor_copy(step_output(ctx, layer), in[1]);
}

int step_fill(nn_context* ctx, size_t layer)
{
    nn_tensor* in[1];
    int status = step_inputs(ctx, layer, 1, in);
    if (status != NN_SUCCESS)
        return status;
    if (context_model_bytes(ctx, in[0]))
        return NN_ERROR_INVALID_PARAMETER; /* would write into the model file */
    const RealParam& value = context_layer_params(ctx, layer)->real.value;
    return nn_tensor_fill(step_output(ctx, layer), value.has ? (double)value.value : 0.0);
}

int step_quant(nn_context* ctx, size_t layer)
{
    nn_tensor* in[1];
    int status = step_inputs(ctx, layer, 1, in);
    if (status != NN_SUCCESS)
        return status;
    nn_tensor* out = step_output(ctx, layer);
    if (is_8bit(out) && is_8bit(in[0]))
        return nn_tensor_requantize(out, in[0]);
    const uint8_t* table = context_layer(ctx, layer);
    if (!kfm_field_present(table, KFM_LAYER_AXIS))
        return NN_ERROR_MISSING_RESOURCE;
    return nn_tensor_quantize(out, in[0], kfm_i8(table, KFM_LAYER_AXIS, 0));
}

int step_dequant(nn_context* ctx, size_t layer)
{
    nn_tensor* in[1];
    int status = step_inputs(ctx, layer, 1, in);
    if (status != NN_SUCCESS)
        return status;
    return nn_tensor_dequantize(step_output(ctx, layer), in[0]);
}

/* Whether requantising between two views of the same memory leaves it as it
 * is: same type, zero point and scale (as the requantisation compares). */
static int same_quantisation(const nn_tensor* a, const nn_tensor* b)
{
    size_t nza = 0, nzb = 0, nsa = 0, nsb = 0;
    const int32_t* za = nn_tensor_zeros(a, &nza);
    const int32_t* zb = nn_tensor_zeros(b, &nzb);
    const float* sa = nn_tensor_scales(a, &nsa);
    const float* sb = nn_tensor_scales(b, &nsb);
    if (!za || !zb || !sa || !sb || !nza || !nzb || !nsa || !nsb)
        return 0;
    return nn_tensor_type(a) == nn_tensor_type(b) && za[0] == zb[0] && fabsf(sa[0] - sb[0]) < 1e-5f;
}

/* reshape: out is already the load's view of in0; 8-bit data is brought to
 * out's own quantisation, in place. */
int step_reshape(nn_context* ctx, size_t layer)
{
    nn_tensor* in[1];
    int status = step_inputs(ctx, layer, 1, in);
    if (status != NN_SUCCESS)
        return status;
    nn_tensor* out = step_output(ctx, layer);
    if (!(is_8bit(out) && is_8bit(in[0])))
        return NN_SUCCESS;
    if (context_model_bytes(ctx, in[0]) && !same_quantisation(out, in[0]))
        return NN_ERROR_INVALID_PARAMETER; /* would rewrite the model file */
    return nn_tensor_requantize(out, in[0]);
}

int step_batchnorm(nn_context* ctx, size_t layer)
{
    if (step_input_count(ctx, layer) != 6)
        return NN_ERROR_INVALID_PARAMETER;
    nn_tensor* in[6];
    int status = step_inputs(ctx, layer, 6, in);
    if (status != NN_SUCCESS)
        return status;
    /* Data, mean, variance, offset, scale and epsilon, with the cache. */
    return nn_batchnorm(step_output(ctx, layer), ctx->cache, in[0], in[1], in[2], in[3], in[4],
                        in[5]);
}

int do_user_op(nn_context* ctx, size_t layer)
{
    if (!ctx->user_op)
        return NN_ERROR_NOT_IMPLEMENTED;
    const char* op = context_layer_params(ctx, layer)->user_op.opname.text;
    if (!op) {
        printf("%s [%s] missing parameter or contents: opname\r\n", "do_user_op",
               nn_model_layer_name(ctx->model, layer));
        return NN_ERROR_INVALID_PARAMETER;
    }
    return ctx->user_op(ctx, op, layer);
}

NN_API int nn_context_step(nn_context* ctx, size_t layer)
{
    if (!ctx)
        return NN_ERROR_INVALID_PARAMETER;
    if (!ctx->model)
        return NN_ERROR_MISSING_MODEL;
    /* A buffer without the identifier reads every type as 0. */
    const uint8_t* t = kfm_identified(ctx->model) ? context_layer(ctx, layer) : NULL;
    const kestrune::LayerKind* kind = kestrune::layer_kind(t ? kfm_i16(t, KFM_LAYER_TYPE, 0) : 0);
    nn_layer_handler h = kind ? kind->step : NULL;
    if (!h || layer >= ctx->tensor_capacity || !ctx->tensors[layer])
        return NN_ERROR_NOT_IMPLEMENTED;
    return h(ctx, layer);
}

NN_API int nn_context_run(nn_context* ctx)
{
    if (!ctx || !ctx->model || !kfm_identified(ctx->model))
        return NN_ERROR_INVALID_PARAMETER;
    for (size_t i = ctx->first_layer; i < ctx->layer_count; ++i) {
        int status = nn_context_step(ctx, i);
        if (status != NN_SUCCESS) {
            const char* text = nn_strerror(status);
            fprintf(stderr, "[ERROR] layer %zd [%s] %s: %s\r\n", (ptrdiff_t)i,
                    nn_model_layer_type(ctx->model, i), nn_model_layer_name(ctx->model, i),
                    text ? text : "unknown status");
            return status;
        }
    }
    return NN_SUCCESS;
}
