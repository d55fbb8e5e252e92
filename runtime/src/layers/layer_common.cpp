/* Refusals, operands and parameter checks shared by the layer handlers. */
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "kestrune/kfm_schema.h"
#include "layers/layer_common.h"
#include "model/model_internal.h"

// Shared helpers for the layer handlers, all working through a layer_call that layer_call_init
// fills with the context, layer index, label and the layer's parsed parameters, so it must run
// before any other helper. The refusal functions print the label, the layer's name and the
// offending key, and each returns NN_ERROR_INVALID_PARAMETER so a handler can return it directly.
// The readers fetch inputs, four-entry lists, activation codes, padding arrays and an alternate
// data tensor, each answering NN_SUCCESS or one of those refusals.
void layer_call_init(layer_call* c, nn_context* ctx, size_t layer, const char* label)
{
    c->ctx = ctx;
    c->layer = layer;
    c->label = label;
    c->params = context_layer_params(ctx, layer);
}

const char* layer_call_name(const layer_call* c)
{
    // An unnamed layer prints as an empty string, so the messages never pass NULL to %s.
    const char* name = nn_model_layer_name(c->ctx->model, c->layer);
    return name ? name : "";
}

/* ---- Refusals ---------------------------------------------------------- */

int layer_missing(const layer_call* c, const char* key)
{
    printf("%s [%s] missing required parameter: %s\r\n", c->label, layer_call_name(c), key);
    return NN_ERROR_INVALID_PARAMETER;
}

int layer_missing_data(const layer_call* c, const char* key)
{
    printf("%s [%s] missing required parameter data: %s\r\n", c->label, layer_call_name(c), key);
    return NN_ERROR_INVALID_PARAMETER;
}

int layer_short_list(const layer_call* c, const char* key, size_t need, size_t has)
{
    printf("%s [%s] parameter %s requires %zu entries, has %zu\r\n", c->label, layer_call_name(c), key,
           need, has);
    return NN_ERROR_INVALID_PARAMETER;
}

int layer_missing_inputs(const layer_call* c, size_t count)
{
    // Goes to stderr, unlike most refusals here; count is the number required, and the step's
    // actual input count is cast to ptrdiff_t to match %zd.
    fprintf(stderr, "%s [%s] missing %zu required inputs, has %zd\r\n", c->label, layer_call_name(c),
            count, (ptrdiff_t)layer_input_count(c));
    return NN_ERROR_INVALID_PARAMETER;
}

/* ---- Readers ----------------------------------------------------------- */

int layer_required_list4(const layer_call* c, const ListParam& l, const char* key, int32_t fill,
                         int32_t out[4])
{
    if (!l.present)
        return layer_missing(c, key);
    // A false list4 is always reported as a list short of KESTRUNE_NHWC_LIST_MIN entries, with the
    // count the list actually has.
    if (!list4(l, KESTRUNE_NHWC_LIST_MIN, fill, out))
        return layer_short_list(c, key, KESTRUNE_NHWC_LIST_MIN, l.count);
    return NN_SUCCESS;
}

size_t layer_input_count(const layer_call* c) { return step_input_count(c->ctx, c->layer); }

uint32_t layer_input_index(const layer_call* c, size_t k)
{
    const uint32_t* inputs = NULL;
    size_t n = nn_model_layer_inputs(c->ctx->model, c->layer, &inputs);
    // UINT32_MAX stands for no such input, whether the layer has no input list or k is past its
    // end.
    return inputs && k < n ? kfm_load_u32(inputs + k) : UINT32_MAX;
}

int layer_inputs(const layer_call* c, size_t count, nn_tensor** tensors)
{
    // step_inputs' own status is dropped: every failure becomes the missing-inputs refusal naming
    // count.
    if (step_inputs(c->ctx, c->layer, count, tensors) != NN_SUCCESS)
        return layer_missing_inputs(c, count);
    return NN_SUCCESS;
}

int layer_inputs_with_bias(const layer_call* c, nn_tensor* in[3])
{
    int status = layer_inputs(c, 2, in);
    if (status != NN_SUCCESS)
        return status;
    // The bias slot is NULL unless a third input exists; fetching three refetches the first two as
    // well.
    in[2] = NULL;
    if (layer_input_count(c) >= 3)
        status = layer_inputs(c, 3, in);
    return status;
}

int layer_axes_operator(nn_context* ctx, size_t layer, const char* label, layer_axes_fn fn)
{
    layer_call c;
    layer_call_init(&c, ctx, layer, label);
    const ListParam& p = c.params->axes.axes;
    if (!p.present)
        return layer_missing(&c, "axes");
    size_t n = p.count;
    const int32_t* axes = p.list;
    nn_tensor* in[1];
    int status = layer_inputs(&c, 1, in);
    if (status != NN_SUCCESS)
        return status;
    // Axes reach fn only when the list is non-null and non-empty; a present but empty list gives
    // (0, NULL).
    return fn(step_output(ctx, layer), in[0], axes && n ? (int)n : 0, n ? axes : NULL);
}

namespace kestrune {
namespace {

struct ActivationName {
    int code;
    const char* name;
};

/* The names a model may give; SQRT has none. */
constexpr ActivationName activation_names[] = {
    {NN_ACTIVATION_LINEAR, "LINEAR"},
    {NN_ACTIVATION_RELU, "RELU"},
    {NN_ACTIVATION_RELU6, "RELU6"},
    {NN_ACTIVATION_SIGMOID, "SIGMOID"},
    {NN_ACTIVATION_SIGMOID_FAST, "SIGMOID_FAST"},
    {NN_ACTIVATION_TANH, "TANH"},
};

} // namespace
} // namespace kestrune

int activation_code(const char* name)
{
    if (!name)
        return -1;
    // Matching ignores case but is whole-string, so "relu6" finds RELU6 and never RELU; NULL and
    // unknown names give -1.
    for (const auto& a : kestrune::activation_names)
        if (strcasecmp(name, a.name) == 0)
            return a.code;
    return -1;
}

int layer_activation(const layer_call* c, const TextParam& p, const char* what, int32_t* activation)
{
    *activation = NN_ACTIVATION_LINEAR;
    if (!p.present)
        return NN_SUCCESS;
    const char* name = p.text;
    if (!name)
        return layer_missing_data(c, "activation");
    int code = activation_code(name);
    if (code < 0) {
        fprintf(stderr, "unsupported activation for %s: %s\r\n", what, name);
        return NN_ERROR_INVALID_PARAMETER;
    }
    *activation = code;
    return NN_SUCCESS;
}

void layer_pad_array(const ListParam& head, const ListParam& tail, int32_t pad[8])
{
    // Head values go to even slots and tail values to odd ones: head {1,2} with tail {3} gives
    // {1,3,2,0,0,0,0,0}; entries past four are ignored.
    memset(pad, 0, 8 * sizeof pad[0]);
    const ListParam* sides[2] = {&head, &tail};
    for (int side = 0; side < 2; ++side) {
        const ListParam& l = *sides[side];
        for (size_t d = 0; d < 4 && d < l.count; ++d)
            pad[2 * d + (size_t)side] = param_list_at(l.list, d);
    }
}

nn_tensor* layer_tensor_at(const layer_call* c, int32_t index)
{
    const nn_context* ctx = c->ctx;
    // The index must be non-negative and below both the layer count and the tensor capacity, so it
    // names a layer and a slot that exists.
    if (index < 0 || (size_t)index >= ctx->layer_count || (size_t)index >= ctx->tensor_capacity)
        return NULL;
    return ctx->tensors[index];
}

int layer_data_input(const layer_call* c, const IntParam& alt_input, nn_tensor** data)
{
    // Without alt_input the data is the first regular input; present but valueless is refused as
    // missing data.
    if (!alt_input.present)
        return layer_inputs(c, 1, data);
    if (!alt_input.has)
        return layer_missing_data(c, "alt_input");
    const int16_t index = alt_input.value;
    nn_tensor* t = layer_tensor_at(c, index);
    if (!t) {
        printf("%s [%s] alt_input %d is not a layer of the model\r\n", c->label, layer_call_name(c),
               (int)index);
        return NN_ERROR_INVALID_PARAMETER;
    }
    *data = t;
    return NN_SUCCESS;
}
