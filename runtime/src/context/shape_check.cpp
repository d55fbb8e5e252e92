/* Load-time shape rules, one per layer kind whose output follows from its
 * inputs and parameters, each no stricter than what the layer's handler and
 * operator accept when the layer runs: a shape refused here is one the step
 * would read or write past (an output smaller than what it writes, a view
 * past its base), one whose extra rows the operator would still compute (work
 * of a size the model chose), or one its operator refuses anyway.  An output
 * that holds more than its step writes at no cost in work (a reduction's)
 * loads: its memory counts against the bound on layer tensors outside the
 * pool, which is here too.  Reshape, copy and fill layers have no rule: they
 * are views of their input's bytes, whatever their shape, and the view
 * itself refuses one past those bytes. */
#include "context/shape_check.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "context/context_internal.h"
#include "context/layer_budget.h"
#include "kestrune/kfm_schema.h"
#include "layers/layer_common.h"
#include "layers/layer_kinds.h"
#include "model/model_internal.h"
#include "tensor/tensor_internal.h"

namespace kestrune {
namespace {

Extents of_tensor(const nn_tensor* t)
{
    Extents x;
    x.dims = nn_tensor_dims(t);
    const int32_t* s = nn_tensor_shape(t);
    for (int k = 0; k < 4; ++k)
        x.e[k] = s[k];
    x.volume = x.e[0] * x.e[1] * x.e[2] * x.e[3];
    return x;
}

/* The layer's declared shape; false when it is no tensor shape at all (the
 * tensor call refuses it with its own message). */
bool declared(const nn_context* ctx, size_t layer, Extents* x)
{
    size_t dims = 0;
    const int32_t* shape = nn_model_layer_shape(ctx->model, layer, &dims);
    if (dims > 4)
        return false;
    x->dims = (int)dims;
    for (size_t k = 0; k < dims; ++k) {
        int32_t v = kfm_load_i32(shape + k);
        if (v < 0)
            return false;
        x->e[k] = v;
    }
    /* Each extent is below 2^31: the product of four stays in 64 bits only
     * with a cap. */
    const int64_t cap = kestrune::kVolumeCap;
    x->volume = 1;
    for (int k = 0; k < 4; ++k)
        x->volume = x->e[k] != 0 && x->volume > cap / x->e[k] ? cap : x->volume * x->e[k];
    return true;
}

/* The tensor of an earlier layer by index, NULL for any other index. */
nn_tensor* earlier(const nn_context* ctx, size_t layer, int64_t index)
{
    if (index < 0 || (uint64_t)index >= layer || (size_t)index >= ctx->tensor_capacity)
        return nullptr;
    return ctx->tensors[index];
}

/* The tensor of input k, NULL when the layer has no such input or it names
 * no earlier layer. */
nn_tensor* input(const layer_call& c, size_t k)
{
    if (k >= layer_input_count(&c))
        return nullptr;
    return earlier(c.ctx, c.layer, layer_input_index(&c, k));
}

/* The data input of conv2d and pool2d: "alt_input" when present, else
 * input 0. */
nn_tensor* data_input(const layer_call& c, const IntParam& alt)
{
    if (!alt.present)
        return input(c, 0);
    return alt.has ? earlier(c.ctx, c.layer, alt.value) : nullptr;
}

/* Rows and columns whose matrix reading the dense operators accept: rows
 * from extent 0, columns from extent 1, every further extent 1. */
bool matrix(const Extents& x, int64_t* rows, int64_t* cols)
{
    if (x.dims < 1 || x.e[2] != 1 || x.e[3] != 1)
        return false;
    *rows = x.e[0];
    *cols = x.dims >= 2 ? x.e[1] : 1;
    return true;
}

int64_t nonneg(int32_t v) { return v > 0 ? v : 0; }

/* What the handlers refuse before they compute: an "activation" without a
 * known name, an integer parameter without its integer, a string parameter
 * without its string. */
bool activation_ok(const TextParam& p) { return !p.present || activation_code(p.text) >= 0; }

bool int_ok(const IntParam& p, bool required) { return p.present ? p.has : !required; }

/* A window that steps `stride` over `extent` padded by `pads` starts inside
 * the padded extent at every output position: (count - 1) * stride < room. */
bool windows_start_inside(int64_t count, int64_t stride, int64_t extent, int64_t pads)
{
    return count < 1 || (count - 1) * stride < extent + pads;
}

/* dense: input [M, K] times weights [K, N]; linear: weights [N, K]. */
const char* dense_like(const layer_call& c, const Extents& out, bool transposed)
{
    nn_tensor* a = input(c, 0);
    nn_tensor* w = input(c, 1);
    int64_t m, k, wr, wc;
    if (!a || !w || !activation_ok(c.params->matrix.activation) || !matrix(of_tensor(a), &m, &k) ||
        !matrix(of_tensor(w), &wr, &wc))
        return nullptr;
    /* Operands that do not fit each other are the operator's refusal. */
    if (k != (transposed ? wc : wr))
        return nullptr;
    const int64_t n = transposed ? wr : wc;
    if (out.volume != m * n)
        return "elements differ from the input's rows times the weights' columns";
    return nullptr;
}

/* A slice bound as the handler accepts it: absent, or a list of exactly n
 * entries, or without a list when n is 0. */
bool bound_ok(const ListParam& p, size_t n)
{
    if (!p.present)
        return true;
    return (p.list && p.count == n) || (!p.list && n == 0);
}

/* A pad layer that the next layer absorbs (its alt_input names the pad's
 * input) does not run: its own tensor keeps whatever shape it declares. */
bool absorbed(const layer_call& c)
{
    const IntParam& alt = c.params->pad.next_alt_input;
    if (layer_input_count(&c) < 1)
        return false;
    return alt.has && alt.value >= 0 && (uint32_t)alt.value == layer_input_index(&c, 0);
}

const char* text(const char* s) { return s ? s : ""; }

} // namespace

namespace shape_rules {

const char* conv2d(const layer_call& c, const Extents& out)
{
    const WindowParams& w = c.params->window;
    int32_t strides[4];
    nn_tensor* data = data_input(c, c.params->alt_input);
    nn_tensor* filter = input(c, 1);
    int32_t dilations[4];
    if (!list4(w.strides, KESTRUNE_NHWC_LIST_MIN, 1, strides) || strides[1] < 1 || strides[2] < 1 ||
        !data || !filter || !int_ok(w.groups, false) || !activation_ok(w.activation) ||
        (w.dilations.present && !list4(w.dilations, KESTRUNE_NHWC_LIST_MIN, 1, dilations)))
        return nullptr;
    int32_t pad[8];
    layer_pad_array(w.head, w.tail, pad);
    const Extents in = of_tensor(data), f = of_tensor(filter);
    if (out.e[0] != in.e[0])
        return "batch differs from the input's";
    if (out.e[3] != f.e[3])
        return "channels differ from the filter's output channels";
    if (!windows_start_inside(out.e[1], strides[1], in.e[1], nonneg(pad[2]) + nonneg(pad[3])) ||
        !windows_start_inside(out.e[2], strides[2], in.e[2], nonneg(pad[4]) + nonneg(pad[5])))
        return "more rows or columns than the strides take from the padded input";
    return nullptr;
}

const char* deconv2d(const layer_call& c, const Extents& out)
{
    const WindowParams& w = c.params->window;
    int32_t strides[4];
    nn_tensor* data = input(c, 0);
    nn_tensor* filter = input(c, 1);
    if (!list4(w.strides, KESTRUNE_NHWC_LIST_MIN, 1, strides) || strides[1] < 1 || strides[2] < 1 ||
        !data || !filter || !activation_ok(w.activation))
        return nullptr;
    const Extents in = of_tensor(data), f = of_tensor(filter);
    /* Each input position spreads the filter window from its stride
     * position: nothing lies beyond extent * stride + window. */
    const int64_t window = f.e[0] > f.e[1] ? f.e[0] : f.e[1];
    if (out.e[1] > in.e[1] * strides[1] + window || out.e[2] > in.e[2] * strides[2] + window)
        return "more rows or columns than the strides spread the input over";
    return nullptr;
}

const char* pool2d(const layer_call& c, const Extents& out)
{
    const WindowParams& w = c.params->window;
    int32_t ksize[4], strides[4];
    nn_tensor* data = data_input(c, c.params->alt_input);
    if (!list4(w.ksize, KESTRUNE_NHWC_LIST_MIN, 1, ksize) ||
        !list4(w.strides, KESTRUNE_NHWC_LIST_MIN, 1, strides) || strides[1] < 1 || strides[2] < 1 || !data)
        return nullptr;
    const char* pooling = w.pooling.text;
    if (!pooling || (strcmp(pooling, "MAXIMUM") != 0 && strcmp(pooling, "AVERAGE") != 0))
        return nullptr;
    int32_t pad[8];
    layer_pad_array(w.head, w.tail, pad);
    const Extents in = of_tensor(data);
    if (out.e[0] > in.e[0])
        return "more batches than the input";
    if (out.e[3] != in.e[3])
        return "channels differ from the input's";
    if (!windows_start_inside(out.e[1], strides[1], in.e[1], nonneg(pad[2]) + nonneg(pad[3])) ||
        !windows_start_inside(out.e[2], strides[2], in.e[2], nonneg(pad[4]) + nonneg(pad[5])))
        return "more rows or columns than the strides take from the padded input";
    return nullptr;
}

const char* dense(const layer_call& c, const Extents& out) { return dense_like(c, out, false); }
const char* linear(const layer_call& c, const Extents& out) { return dense_like(c, out, true); }

/* Transpose flags by presence, as the handler reads them. */
const char* matmul(const layer_call& c, const Extents& out)
{
    nn_tensor* a = input(c, 0);
    nn_tensor* b = input(c, 1);
    int64_t ar, ac, br, bc;
    if (!a || !b || !matrix(of_tensor(a), &ar, &ac) || !matrix(of_tensor(b), &br, &bc))
        return nullptr;
    const bool ta = c.params->matrix.transpose_a;
    const bool tb = c.params->matrix.transpose_b;
    if ((ta ? ar : ac) != (tb ? bc : br))
        return nullptr;
    const int64_t m = ta ? ac : ar;
    const int64_t n = tb ? br : bc;
    if (out.volume != m * n)
        return "elements differ from the product's rows times columns";
    return nullptr;
}

/* Every binary case writes at most the broadcast of the two operands
 * aligned at their last dimension. */
const char* binary(const layer_call& c, const Extents& out)
{
    nn_tensor* a = input(c, 0);
    nn_tensor* b = input(c, 1);
    if (!a || !b)
        return nullptr;
    const Extents x = of_tensor(a), y = of_tensor(b);
    int64_t pa[4] = {1, 1, 1, 1}, pb[4] = {1, 1, 1, 1};
    for (int i = 0; i < x.dims; ++i)
        pa[4 - x.dims + i] = x.e[i];
    for (int i = 0; i < y.dims; ++i)
        pb[4 - y.dims + i] = y.e[i];
    int64_t bound = 1;
    for (int k = 0; k < 4; ++k)
        bound *= pa[k] > pb[k] ? pa[k] : pb[k];
    if (out.volume > bound)
        return "more elements than the broadcast of its inputs";
    return nullptr;
}

/* Unary operators, activations, softmax and prelu write one element per
 * element of input 0. */
const char* unary(const layer_call& c, const Extents& out)
{
    nn_tensor* a = input(c, 0);
    if (a && out.volume > of_tensor(a).volume)
        return "more elements than its input";
    return nullptr;
}

/* swish: as the unary operators, once its handler's parameters are there. */
const char* swish(const layer_call& c, const Extents& out)
{
    if (!c.params->swish.beta || !c.params->swish.hard)
        return nullptr;
    return unary(c, out);
}

/* Slice: no more elements than its input. */
const char* slice(const layer_call& c, const Extents& out)
{
    const AxesParams& p = c.params->axes;
    nn_tensor* a = input(c, 0);
    const size_t n = p.axes.count;
    if (!p.axes.present || !bound_ok(p.head, n) || !bound_ok(p.tail, n))
        return nullptr;
    if (a && out.volume > of_tensor(a).volume)
        return "more elements than its input";
    return nullptr;
}

const char* concat(const layer_call& c, const Extents& out)
{
    size_t count = layer_input_count(&c);
    if (count == 0 || count > 16 || !int_ok(c.params->concat.axis, true))
        return nullptr;
    int64_t total = 0;
    for (size_t k = 0; k < count; ++k) {
        nn_tensor* t = input(c, k);
        if (!t)
            return nullptr;
        total += of_tensor(t).volume;
    }
    if (out.volume > total)
        return "more elements than its inputs together";
    return nullptr;
}

/* nn_tensor_pad: [N, head + H + tail, head + W + tail, C] exactly. */
const char* pad(const layer_call& c, const Extents& out)
{
    const PadParams& p = c.params->pad;
    int32_t head[4], tail[4];
    nn_tensor* a = input(c, 0);
    if (absorbed(c))
        return nullptr;
    if (!list4(p.head, KESTRUNE_NHWC_LIST_MIN, 0, head) || !list4(p.tail, KESTRUNE_NHWC_LIST_MIN, 0, tail) ||
        !a || head[1] < 0 ||
        head[2] < 0 || tail[1] < 0 || tail[2] < 0)
        return nullptr;
    const Extents in = of_tensor(a);
    if (out.e[0] != in.e[0] || out.e[3] != in.e[3] ||
        out.e[1] != (int64_t)head[1] + in.e[1] + tail[1] ||
        out.e[2] != (int64_t)head[2] + in.e[2] + tail[2])
        return "differs from its input with the head and tail padding";
    return nullptr;
}

/* nn_resize keeps batch and channels. */
const char* resize(const layer_call& c, const Extents& out)
{
    nn_tensor* a = input(c, 0);
    const ResizeParams& p = c.params->resize;
    if (!a || !int_ok(p.align_corners, false) || !int_ok(p.half_pixel_centers, false))
        return nullptr;
    const Extents in = of_tensor(a);
    if (out.e[0] != in.e[0] || out.e[3] != in.e[3])
        return "batch or channels differ from the input's";
    return nullptr;
}

/* A reduction over consecutive axes (all without a list) writes the
 * product of the extents outside them into the front of its output: a larger
 * output keeps the rest as it was. */
const char* reduction(const layer_call& c, const Extents& out)
{
    const ListParam& p = c.params->axes.axes;
    nn_tensor* a = input(c, 0);
    if (!p.present || !a)
        return nullptr;
    const Extents in = of_tensor(a);
    const size_t n = p.count;
    const int32_t* axes = p.list;
    int64_t kept = 1;
    if (axes && n > 0) {
        int32_t first = param_list_at(axes, 0), last = first;
        for (size_t i = 0; i < n; ++i) {
            int32_t ax = param_list_at(axes, i);
            if (ax < 0 || ax > in.dims || ax > 3 || (i > 0 && ax != last + 1))
                return nullptr;
            last = ax;
        }
        for (int k = 0; k < 4; ++k)
            if (k < first || k > last)
                kept *= in.e[k];
    }
    if (out.volume < kept)
        return "fewer elements than the input's extents outside the reduced axes";
    return nullptr;
}

} // namespace shape_rules

int check_layer_shape(nn_context* ctx, size_t layer)
{
    const LayerKind* kind = layer_kind(nn_model_layer_type_id(ctx->model, layer));
    ShapeRule rule = kind ? kind->shape : nullptr;
    Extents out;
    if (!rule || !declared(ctx, layer, &out))
        return NN_SUCCESS;
    layer_call c;
    layer_call_init(&c, ctx, layer, "load_layer");
    const char* reason = rule(c, out);
    if (!reason)
        return NN_SUCCESS;
    fprintf(stderr, "[ERROR] impossible shape for layer %s [%s]: %s\r\n", layer_call_name(&c),
            text(nn_model_layer_type(ctx->model, layer)), reason);
    return NN_ERROR_INVALID_SHAPE;
}

int count_unpooled_tensor(nn_context* ctx, size_t layer, const int32_t* shape, size_t dims)
{
    int32_t extents[4];
    if (dims > 4 || nn_tensor_check_shape(NN_TYPE_F32, (int)dims, shape, extents) != NN_SUCCESS)
        return NN_SUCCESS;
    LayerBudget budget{ctx->mempool ? nn_tensor_size(ctx->mempool) : kUnpooledLimitWithoutPool,
                       ctx->unpooled_bytes};
    const int status = charge_layer(budget, ctx->model, layer, layer_tensor_bytes(extents, 4, sizeof(float), 1));
    ctx->unpooled_bytes = budget.used;
    return status;
}

} // namespace kestrune
