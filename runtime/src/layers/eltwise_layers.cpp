/* Element-wise and activation layers: the operator on the layer's inputs,
 * with the few parameters some of them read. */
#include "layers/layer_common.h"
#include "layers/layers.h"

// Each do_* entry runs one element-wise or activation operator for a layer: it binds a layer_call
// to the context, layer index and its own label, fetches the layer's inputs through layer_inputs,
// and passes them with the step's output tensor to the matching nn_* function, returning that
// function's status or the input refusal. unary and binary adapt plain operator pointers, while
// on_one_input takes any callable that also gets the layer_call, so rsqrt and leaky relu can read
// their real parameter. Swish alone checks parameters before its input.
typedef int (*unary_fn)(nn_tensor*, nn_tensor*);
typedef int (*binary_fn)(nn_tensor*, nn_tensor*, nn_tensor*);

/* `op(call, out, in)` on the layer's first input. */
template <typename Op>
static int on_one_input(nn_context* ctx, size_t layer, const char* label, Op op)
{
    // layer_call_init has to come first: layer_inputs and the refusal messages read ctx, layer and
    // label from c.
    layer_call c;
    layer_call_init(&c, ctx, layer, label);
    nn_tensor* in[1];
    int status = layer_inputs(&c, 1, in);
    // The output tensor is only fetched once the input succeeded; otherwise the caller gets
    // layer_inputs' refusal code unchanged.
    return status != NN_SUCCESS ? status : op(c, step_output(ctx, layer), in[0]);
}

static int unary(nn_context* ctx, size_t layer, const char* label, unary_fn fn)
{
    // Plain unary operators read no parameters, so the lambda ignores the layer_call that
    // on_one_input hands it.
    auto op = [fn](const layer_call&, nn_tensor* out, nn_tensor* in) { return fn(out, in); };
    return on_one_input(ctx, layer, label, op);
}

// Kept apart from on_one_input because two inputs are fetched; in[0] is the left operand and in[1]
// the right.
static int binary(nn_context* ctx, size_t layer, const char* label, binary_fn fn)
{
    layer_call c;
    layer_call_init(&c, ctx, layer, label);
    nn_tensor* in[2];
    int status = layer_inputs(&c, 2, in);
    return status != NN_SUCCESS ? status : fn(step_output(ctx, layer), in[0], in[1]);
}

int do_add(nn_context* ctx, size_t layer) { return binary(ctx, layer, "do_add", nn_add); }
int do_subtract(nn_context* ctx, size_t layer)
{
    return binary(ctx, layer, "do_subtract", nn_subtract);
}
int do_multiply(nn_context* ctx, size_t layer)
{
    return binary(ctx, layer, "do_multiply", nn_multiply);
}
int do_divide(nn_context* ctx, size_t layer) { return binary(ctx, layer, "do_divide", nn_divide); }
int do_prelu(nn_context* ctx, size_t layer) { return binary(ctx, layer, "do_prelu", nn_prelu); }

int do_abs(nn_context* ctx, size_t layer) { return unary(ctx, layer, "do_abs", nn_abs); }
int do_sqrt(nn_context* ctx, size_t layer) { return unary(ctx, layer, "do_sqrt", nn_sqrt); }
int do_log(nn_context* ctx, size_t layer) { return unary(ctx, layer, "do_log", nn_log); }
int do_exp(nn_context* ctx, size_t layer) { return unary(ctx, layer, "do_exp", nn_exp); }
int do_sigmoid(nn_context* ctx, size_t layer)
{
    return unary(ctx, layer, "do_sigmoid", nn_sigmoid);
}
int do_tanh(nn_context* ctx, size_t layer) { return unary(ctx, layer, "do_tanh", nn_tanh); }
int do_relu(nn_context* ctx, size_t layer) { return unary(ctx, layer, "do_relu", nn_relu); }
int do_relu6(nn_context* ctx, size_t layer) { return unary(ctx, layer, "do_relu6", nn_relu6); }
int do_softmax(nn_context* ctx, size_t layer)
{
    return unary(ctx, layer, "do_softmax", nn_softmax);
}

/* The epsilon's address is passed in every case: a layer without the
 * parameter computes with 0.0. */
int do_rsqrt(nn_context* ctx, size_t layer)
{
    auto op = [](const layer_call& c, nn_tensor* out, nn_tensor* in) {
        const RealParam& e = c.params->real.value;
        // The epsilon is copied into a local so its address stays valid for the whole nn_rsqrt
        // call, whether or not the layer carries the parameter.
        float epsilon = e.has ? e.value : 0.0f;
        return nn_rsqrt(out, in, &epsilon);
    };
    return on_one_input(ctx, layer, "do_rsqrt", op);
}

int do_leaky_relu(nn_context* ctx, size_t layer)
{
    auto op = [](const layer_call& c, nn_tensor* out, nn_tensor* in) {
        const RealParam& alpha = c.params->real.value;
        // A missing alpha is not refused: the operator is called with 0.0f.
        return nn_leaky_relu(out, in, alpha.has ? alpha.value : 0.0f);
    };
    return on_one_input(ctx, layer, "do_leaky_relu", op);
}

/* "beta" and "hard" must be present; their values are not used. */
int do_swish(nn_context* ctx, size_t layer)
{
    layer_call c;
    layer_call_init(&c, ctx, layer, "do_swish");
    // Both flags are checked before the inputs, so a missing parameter is reported even when the
    // input is missing too.
    if (!c.params->swish.beta)
        return layer_missing(&c, "beta");
    if (!c.params->swish.hard)
        return layer_missing(&c, "hard");
    nn_tensor* in[1];
    int status = layer_inputs(&c, 1, in);
    return status != NN_SUCCESS ? status : nn_swish(step_output(ctx, layer), in[0]);
}
