/* Operator layers: one builder per KFM layer type, each adding its node(s)
 * and the layer's output tensor, chosen through the table of node kinds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <array>
#include <iterator>

#include "nodes.h"

namespace ovx {
namespace {

// Permutation handed to every PERMUTE node built here. It is read through a pointer kept in the
// node parameters, so it needs static storage, and it has four entries for four-dimensional
// tensors.
constexpr std::array<uint32_t, 4> kToNhwc = {2, 0, 1, 3};
// Upper bound on concat inputs. It also fixes the size of the stack array that concat fills with
// input tensor ids.
constexpr uint32_t kMaxConcatInputs = 16;
// Upper bound on how many axes one reduce_mean layer may list; the lower bound is one.
constexpr size_t kMaxReduceAxes = 4;

// Applied only to nodes of quantised layers. It fixes saturation, round-to-nearest-even and a
// 32-bit accumulator for every op. ADD, MULTIPLY, POOL and REDUCE keep whatever down-scale
// rounding the node already had; every other op gets floor rounding.
void set_node_vx_params(ovxlib_node* node)
{
    node->vx.overflow_policy = OVXLIB_OVERFLOW_SATURATE;
    node->vx.rounding_policy = OVXLIB_ROUNDING_NEAREST_EVEN;
    node->vx.accumulator_bits = 32;
    node->vx.accumulator_enable = 1;
    switch (node->op) {
    case OVXLIB_OP_ADD:
    case OVXLIB_OP_MULTIPLY:
    case OVXLIB_OP_POOL:
    case OVXLIB_OP_REDUCE:
        break;
    default:
        node->vx.down_scale_size_rounding = OVXLIB_DOWN_SCALE_FLOOR;
        break;
    }
}

} // namespace

// Prints the layer and key, then returns the caller's chosen code unchanged, so a builder can
// write `return missing(...)` in one step.
int missing(const LayerView& layer, const char* key, int result)
{
    printf("%s [%s] missing required parameter: %s\r\n", kBuilder, layer.name, key);
    return result;
}

// The tensor of layer `source` as an operand of the layer being built.
int tensor_of(Build& b, uint32_t source, uint32_t* id)
{
    // Layers are built in index order, and emit_output fills ids[index] only when a layer's output
    // exists. A source at or after the current index therefore has no usable id yet, and is
    // refused before ids is read.
    if (source >= b.layer.index)
        return refuse(b.layer, "reads layer %u, which is not an earlier layer", source);
    // An earlier layer can still lack a tensor, for example when it made no node of its own, so
    // the stored id is checked too.
    if (b.ids[source] == OVXLIB_NO_TENSOR)
        return refuse(b.layer, "reads layer %u, which has no tensor", source);
    *id = b.ids[source];
    return 0;
}

// Resolves the k-th listed input of the layer. With one input and k = 1, the message reads "has 1
// inputs, needs at least 2".
int take_input(Build& b, size_t k, uint32_t* id)
{
    if (k >= b.layer.inputs.size)
        return refuse(b.layer, "has %zu inputs, needs at least %zu", b.layer.inputs.size, k + 1);
    return tensor_of(b, b.layer.inputs[k], id);
}

// Null when the graph holds no tensor with this id. Callers must check before reading fields.
const ovxlib_tensor_attr* attr_of(Build& b, uint32_t id)
{
    const ovxlib_tensor* t = vsi_nn_GetTensor(b.graph, id);
    return t ? &t->attr : nullptr;
}

// Both the id and the attributes come back together. Any failure returns nonzero, and refuse has
// already reported it.
int take_input_attr(Build& b, size_t k, uint32_t* id, const ovxlib_tensor_attr** attr)
{
    if (take_input(b, k, id) != 0)
        return -1;
    *attr = attr_of(b, *id);
    return *attr ? 0 : refuse(b.layer, "input tensor %u not found", *id);
}

// A node with its inputs; vx parameters set for a quantised layer.
ovxlib_node* add_node(Build& b, int32_t op, const uint32_t* inputs, uint32_t input_count)
{
    // Each node gets exactly one output slot. That slot stays empty until emit_output or
    // emit_with_activation wires a tensor into it.
    ovxlib_node* node = vsi_nn_AddNode(b.graph, op, input_count, 1, nullptr);
    if (!node) {
        refuse(b.layer, "node of operation %d not added", op);
        return nullptr;
    }
    for (uint32_t k = 0; k < input_count; ++k)
        node->inputs[k] = inputs[k];
    // Float layers keep the library's default vx parameters; only quantised ones get
    // set_node_vx_params.
    if (b.quantised)
        set_node_vx_params(node);
    return node;
}

// The graph chooses the id. On failure the error is reported here, but OVXLIB_NO_TENSOR is still
// returned, so every caller must compare against it and return -1.
uint32_t add_tensor(Build& b, const ovxlib_tensor_attr& attr)
{
    uint32_t id = vsi_nn_AddTensor(b.graph, OVXLIB_AUTO_ID, &attr, nullptr);
    if (id == OVXLIB_NO_TENSOR)
        refuse(b.layer, "output tensor not added");
    return id;
}

// The layer's result as the node's output: virtual inside the graph, a
// host tensor for an output, permuted back to NHWC when it is an NCHW image.
int emit_output(Build& b, ovxlib_node* node, ovxlib_tensor_attr attr)
{
    const LayerView& l = b.layer;
    // An intermediate layer gets a virtual tensor. Its id is stored at ids[index] so that later
    // layers can read it through tensor_of.
    if (!b.is_output) {
        attr.is_virtual = 1;
        uint32_t id = add_tensor(b, attr);
        if (id == OVXLIB_NO_TENSOR)
            return -1;
        node->outputs[0] = id;
        b.ids[l.index] = id;
        return 0;
    }
    // A graph output is used as-is when it is not 4-D, the layer shape is not rank 4, the last
    // shape entry is below 2, or the tensor is already NHWC. For example, shape {1,7,7,1} stays as
    // it is, while {1,7,7,3} in NCHW takes the permute path below.
    if (attr.dim_count != 4 || l.shape.size != 4 || l.shape[3] < 2 || attr.fmt == OVXLIB_FMT_NHWC) {
        uint32_t id = add_tensor(b, attr);
        if (id == OVXLIB_NO_TENSOR)
            return -1;
        node->outputs[0] = id;
        b.ids[l.index] = id;
        return register_output(b.graph, l, id);
    }
    debug("Permute output layer to NHWC\n");
    attr.is_virtual = 1;
    // Permute path. The operator writes a virtual NCHW tensor, and a PERMUTE node copies it into a
    // host NHWC tensor whose sizes come from the layer shape in reversed order.
    uint32_t inner = add_tensor(b, attr);
    if (inner == OVXLIB_NO_TENSOR)
        return -1;
    node->outputs[0] = inner;
    ovxlib_tensor_attr nhwc = attr;
    nhwc.is_virtual = 0;
    layer_sizes(l, Order::reversed, nhwc);
    nhwc.fmt = OVXLIB_FMT_NHWC;
    uint32_t id = add_tensor(b, nhwc);
    if (id == OVXLIB_NO_TENSOR)
        return -1;
    // Added directly rather than through add_node, so this PERMUTE never receives the quantised vx
    // parameters.
    ovxlib_node* permute = vsi_nn_AddNode(b.graph, OVXLIB_OP_PERMUTE, 1, 1, nullptr);
    if (!permute)
        return refuse(l, "permute node not added");
    permute->inputs[0] = inner;
    permute->outputs[0] = id;
    permute->param.permute.perm = kToNhwc.data();
    permute->param.permute.dim_count = attr.dim_count;
    // Later readers and register_output both see the NHWC host tensor, not the virtual one.
    b.ids[l.index] = id;
    return register_output(b.graph, l, id);
}

// Default output attributes for most builders: layer sizes in reversed_nchw order, marked NCHW.
ovxlib_tensor_attr nchw_attr(const Build& b) { return layer_attr(b.layer, Order::reversed_nchw, OVXLIB_FMT_NCHW); }

// conv2d and pool2d read their data from "alt_input" when the layer has it.
int data_input(Build& b, uint32_t* id)
{
    // When alt_input is present, it replaces input 0. Its value is a layer index, which must be
    // non-negative here and an earlier layer per tensor_of.
    const void* alt = layer_param(b.layer.model, b.layer.index, "alt_input");
    if (!alt)
        return take_input(b, 0, id);
    std::optional<int> source = param_int(alt);
    if (!source || *source < 0)
        return refuse(b.layer, "parameter alt_input names no layer");
    return tensor_of(b, static_cast<uint32_t>(*source), id);
}

// The "data" shape of a weights layer, with at least `need` entries.
int weight_shape(Build& b, size_t k, size_t need, Ints* w)
{
    // k indexes the layer's inputs. The "data" parameter is looked up on that input layer, not on
    // the layer being built.
    if (k >= b.layer.inputs.size)
        return refuse(b.layer, "has %zu inputs, needs at least %zu", b.layer.inputs.size, k + 1);
    const void* data = layer_param(b.layer.model, b.layer.inputs[k], "data");
    if (!data)
        return refuse(b.layer, "weights layer %u has no data", b.layer.inputs[k]);
    *w = param_list(data);
    // For example, with need 2, data {128, 10} passes, {128} is refused for too few entries, and
    // {128, 0} is refused for a non-positive size.
    if (w->size < need)
        return refuse(b.layer, "weights have %zu dimensions, need %zu", w->size, need);
    for (size_t i = 0; i < w->size; ++i)
        if ((*w)[i] <= 0)
            return refuse(b.layer, "weights have a dimension of %d", (*w)[i]);
    return 0;
}

// The "activation" parameter: its node's op, 0 for none, -1 refused.
int activation_op(Build& b, int* op)
{
    *op = 0;
    // No activation parameter means no activation node; op stays 0.
    const void* p = layer_param(b.layer.model, b.layer.index, "activation");
    if (!p)
        return 0;
    const char* name = param_text(p);
    if (!name)
        return refuse(b.layer, "parameter activation carries no name");
    struct Entry {
        const char* name;
        int op;
    };
    // Matching is case-insensitive. LINEAR maps to 0, which means no extra node. SIGMOID_FAST
    // builds the same node as SIGMOID.
    static constexpr Entry kActivations[] = {{"LINEAR", 0},        {"RELU", OVXLIB_OP_RELU},
                                             {"RELU6", OVXLIB_OP_RELU6}, {"SIGMOID", OVXLIB_OP_SIGMOID},
                                             {"SIGMOID_FAST", OVXLIB_OP_SIGMOID}, {"TANH", OVXLIB_OP_TANH}};
    for (const Entry& e : kActivations)
        if (strcasecmp(name, e.name) == 0) {
            *op = e.op;
            return 0;
        }
    // An unknown name is reported on stderr rather than through refuse, and the builder fails with
    // -1.
    fprintf(stderr, "unsupported activation for conv: %s\r\n", name);
    return -1;
}

// The main node's result, through the activation node when there is one.
int emit_with_activation(Build& b, ovxlib_node* node, int activation, const ovxlib_tensor_attr& attr)
{
    // With no activation, the main node produces the layer's output directly.
    if (activation == 0)
        return emit_output(b, node, attr);
    // Otherwise the main node writes a virtual tensor with the same attributes. The activation
    // node reads it and becomes the layer's output, so the host and NHWC handling in emit_output
    // applies to the activation node.
    ovxlib_tensor_attr inner = attr;
    inner.is_virtual = 1;
    uint32_t id = add_tensor(b, inner);
    if (id == OVXLIB_NO_TENSOR)
        return -1;
    node->outputs[0] = id;
    ovxlib_node* act = add_node(b, activation, &id, 1);
    if (!act)
        return -1;
    // TANH nodes get both scales set to 1, the same as the standalone tanh layer in unary.
    if (activation == OVXLIB_OP_TANH) {
        act->param.tanh_scale.scale_a = 1.0f;
        act->param.tanh_scale.scale_b = 1.0f;
    }
    return emit_output(b, act, attr);
}

namespace {

int concat(Build& b)
{
    const LayerView& l = b.layer;
    const size_t count = l.inputs.size;
    // The limit is checked before anything else, because the input ids are gathered into a fixed
    // array of kMaxConcatInputs entries.
    if (count > kMaxConcatInputs) {
        printf("%s [%s] requested %d tensors to concatenate but maximum is %d\n", kBuilder, l.name,
               static_cast<int>(count), static_cast<int>(kMaxConcatInputs));
        return -1;
    }
    const void* axis_p = layer_param(l.model, l.index, "axis");
    if (!axis_p)
        return missing(l, "axis", -1);
    std::optional<int> axis = param_int(axis_p);
    if (!axis || *axis < 0)
        return refuse(l, "parameter axis carries no axis of 0 or more");
    // Zero inputs would leave in[0] unset for the format check below, so they are refused here.
    if (count == 0)
        return refuse(l, "has no inputs");
    std::array<uint32_t, kMaxConcatInputs> in{};
    for (size_t k = 0; k < count; ++k)
        if (take_input(b, k, &in[k]) != 0)
            return -1;
    const ovxlib_tensor_attr* first = attr_of(b, in[0]);
    // Only the first input's format decides the axis mapping and the output layout; other inputs
    // are not examined.
    const bool nhwc = first && first->fmt == OVXLIB_FMT_NHWC;
    const int n = static_cast<int>(l.shape.size);
    uint32_t node_axis = 0;
    if (nhwc) {
        if (*axis >= n)
            return refuse(l, "concatenates along axis %d of a rank %d tensor", *axis, n);
        // NHWC inputs count axes from the other end. For rank 4, KFM axis 3 becomes node axis 0,
        // and axis 1 becomes node axis 2.
        node_axis = static_cast<uint32_t>(n - *axis - 1);
    } else {
        node_axis = map_concat_axis(*axis);
    }
    debug("original concat kfm axis: %d ; npu_axis: %d\r\n", *axis, static_cast<int>(node_axis));
    ovxlib_node* node = add_node(b, OVXLIB_OP_CONCAT, in.data(), static_cast<uint32_t>(count));
    if (!node)
        return -1;
    node->param.concat.axis = node_axis;
    // An NHWC concat keeps NHWC, with sizes in reversed order. Otherwise the layer uses the usual
    // NCHW attributes.
    return emit_output(b, node, nhwc ? layer_attr(l, Order::reversed, OVXLIB_FMT_NHWC) : nchw_attr(b));
}

int slice(Build& b)
{
    const LayerView& l = b.layer;
    debug("op_slice registration\r");
    const void* axes_p = layer_param(l.model, l.index, "axes");
    if (!axes_p)
        return missing(l, "axes", -1);
    const void* head_p = layer_param(l.model, l.index, "head");
    if (!head_p)
        return missing(l, "head", -1);
    const void* tail_p = layer_param(l.model, l.index, "tail");
    if (!tail_p)
        return missing(l, "tail", -1);
    uint32_t in = 0;
    if (take_input(b, 0, &in) != 0)
        return -1;
    const ovxlib_tensor_attr* src = attr_of(b, in);
    const size_t n = l.shape.size;
    // Slicing never changes rank, so the source must have as many dimensions as the layer's shape.
    if (!src || src->dim_count != n)
        return refuse(l, "slices a tensor of another rank");
    Ints axes = param_list(axes_p), head = param_list(head_p), tail = param_list(tail_p);
    bool in_order = axes.size == n;
    for (size_t i = 0; in_order && i < n; ++i)
        in_order = axes[i] == static_cast<int32_t>(i);
    // The layer must list axes 0, 1, …, n-1 in that order, with one head and one tail per axis.
    // This lets head[k] and tail[k] be indexed by axis number below.
    if (!in_order || head.size != n || tail.size != n)
        return refuse(l, "needs axes 0 to %zu in order with a head and a tail entry each", n - 1);
    // Size dimension i holds KFM axis 4-D {W, H, C, N}, else the reverse.
    static constexpr std::array<size_t, 4> kNchwAxis = {2, 1, 3, 0};
    // Only a 4-D tensor that is not NHWC uses the kNchwAxis mapping. Every other tensor is read in
    // plain reversed order.
    const bool nchw = n == 4 && src->fmt != OVXLIB_FMT_NHWC;
    std::array<int32_t, 4> start{}, length{};
    for (size_t i = 0; i < n; ++i) {
        // For a 4-D NCHW source, size dimension 0 takes KFM axis 2, 1 takes 1, 2 takes 3, and 3
        // takes 0. Otherwise, for rank 3, size dimension 0 takes axis 2.
        const size_t k = nchw ? kNchwAxis[i] : n - 1 - i;
        const int64_t extent = src->sizes[i];
        int64_t s = head[k], e = tail[k];
        // A negative head counts from the end, and a tail of 0 or less does too, so tail 0 means
        // through the last element. With extent 10, head -3 and tail 0, the slice runs from 7 to
        // 10 with length 3.
        if (s < 0)
            s += extent;
        if (e <= 0)
            e += extent;
        // Empty or out-of-range slices are refused. Head 2 with tail 2 fails the s >= e test.
        if (s < 0 || e > extent || s >= e)
            return refuse(l, "slices axis %zu from %d to %d of %lld", k, head[k], tail[k],
                          static_cast<long long>(extent));
        start[i] = static_cast<int32_t>(s);
        length[i] = static_cast<int32_t>(e - s);
    }
    ovxlib_node* node = add_node(b, OVXLIB_OP_SLICE, &in, 1);
    if (!node)
        return -1;
    ovxlib_slice_param& p = node->param.slice;
    // The node parameters take heap arrays of n entries, filled from the checked start and length
    // values.
    p.start = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
    p.length = static_cast<int32_t*>(calloc(n, sizeof(int32_t)));
    if (!p.start || !p.length)
        return refuse(l, "out of memory");
    p.dim_count = static_cast<uint32_t>(n);
    debug("n_axes %d\r\n", static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
        p.start[i] = start[i];
        p.length[i] = length[i];
        debug("%d head %d, length %d\r\n", static_cast<int>(i), start[i], length[i]);
    }
    // The output layout mirrors the source: NCHW attributes for the mapped 4-D case, otherwise
    // reversed order in the source's own format.
    return emit_output(b, node, nchw ? nchw_attr(b) : layer_attr(l, Order::reversed, src->fmt));
}

int resize(Build& b)
{
    const LayerView& l = b.layer;
    debug("op_resize registration\r");
    if (l.shape.size != 4)
        return refuse(l, "resizes a tensor of rank %zu", l.shape.size);
    uint32_t in = 0;
    if (take_input(b, 0, &in) != 0)
        return -1;
    // A parameter that is absent or not an integer reads as 0. The flags default off and mode
    // defaults to 0.
    auto flag = [&](const char* key) {
        return param_int(layer_param(l.model, l.index, key)).value_or(0);
    };
    const int mode = flag("mode");
    ovxlib_node* node = add_node(b, OVXLIB_OP_RESIZE, &in, 1);
    if (!node)
        return -1;
    ovxlib_resize_param& p = node->param.resize;
    // Mode values other than 0 and 1 leave the node's existing resize type untouched.
    if (mode == 0 || mode == 1)
        p.type = mode;
    // The target size comes from shape entries 1 and 2 of the layer's own shape, not from
    // parameters.
    p.size[0] = static_cast<uint32_t>(l.shape[1]);
    p.size[1] = static_cast<uint32_t>(l.shape[2]);
    p.align_corners = flag("align_corners") != 0;
    p.half_pixel_centers = flag("half_pixel_centers") != 0;
    debug("op_resize align_corners %d\r\n, half_pixel_centers %d\r\n, mode %d\r\n Oh %d\r\n Ow %d\r\n",
          p.align_corners, p.half_pixel_centers, mode, l.shape[1], l.shape[2]);
    return emit_output(b, node, nchw_attr(b));
}

int eltwise(Build& b, int32_t op)
{
    std::array<uint32_t, 2> in{};
    // Exactly inputs 0 and 1 are used. A layer with fewer is refused by take_input.
    if (take_input(b, 0, &in[0]) != 0 || take_input(b, 1, &in[1]) != 0)
        return -1;
    ovxlib_node* node = add_node(b, op, in.data(), 2);
    if (!node)
        return -1;
    // Only MULTIPLY and DIVIDE nodes get a scale, fixed at 1.
    if (op == OVXLIB_OP_MULTIPLY || op == OVXLIB_OP_DIVIDE)
        node->param.eltwise.scale = 1.0f;
    return emit_output(b, node, nchw_attr(b));
}

int unary(Build& b, int32_t op)
{
    const LayerView& l = b.layer;
    // swish takes neither value, but a layer without them is no swish the
    // runtime runs.
    if (op == OVXLIB_OP_SWISH) {
        if (!layer_param(l.model, l.index, "beta"))
            return missing(l, "beta", -1);
        if (!layer_param(l.model, l.index, "hard"))
            return missing(l, "hard", -1);
    }
    uint32_t in = 0;
    if (take_input(b, 0, &in) != 0)
        return -1;
    ovxlib_node* node = add_node(b, op, &in, 1);
    if (!node)
        return -1;
    switch (op) {
    case OVXLIB_OP_TANH:
        node->param.tanh_scale.scale_a = 1.0f;
        node->param.tanh_scale.scale_b = 1.0f;
        break;
    case OVXLIB_OP_LEAKY_RELU:
        // A missing or non-real alpha gives a ratio of 0.
        node->param.leaky_relu.ratio = param_real(layer_param(l.model, l.index, "alpha")).value_or(0.0f);
        debug("leaky_ReLu ratio = %f\r\n", static_cast<double>(node->param.leaky_relu.ratio));
        break;
    case OVXLIB_OP_SWISH:
        node->param.swish.beta = 1.0f;
        node->param.swish.kind = 1;
        break;
    case OVXLIB_OP_SOFTMAX:
        // Softmax alone uses plain reversed order, marked NCHW, instead of the reversed_nchw
        // attributes the other unary layers get.
        return emit_output(b, node, layer_attr(l, Order::reversed, OVXLIB_FMT_NCHW));
    default:
        break;
    }
    return emit_output(b, node, nchw_attr(b));
}

// quant, dequant and reshape: a RESHAPE where the bytes keep their order,
// else a PERMUTE of an NCHW image back to NHWC, carrying the layer's type.
int reshape(Build& b)
{
    const LayerView& l = b.layer;
    uint32_t in = 0;
    const ovxlib_tensor_attr* t = nullptr;
    if (take_input_attr(b, 0, &in, &t) != 0)
        return -1;
    const uint32_t n = static_cast<uint32_t>(l.shape.size);
    ovxlib_tensor_attr nchw = nchw_attr(b);
    // True when the input has the layer's rank and every size matches the NCHW attributes the
    // layer would get.
    bool same_sizes = t->dim_count == n;
    for (uint32_t i = 0; same_sizes && i < n; ++i)
        same_sizes = t->sizes[i] == nchw.sizes[i];
    // A RESHAPE is used in four cases: a 4-D input whose first two sizes are 1 feeding a layer of
    // rank below 3; a rank-4 layer with shape entries 1 and 2 equal to 1, fed by a lower-rank
    // input; matching sizes; or an NHWC input. For example, input sizes {1,1,512,1} into layer
    // shape {1,512} is a RESHAPE.
    const bool reshaped = (t->dim_count == 4 && t->sizes[0] == 1 && t->sizes[1] == 1 && n < 3) ||
                          (n == 4 && l.shape[1] == 1 && l.shape[2] == 1 && t->dim_count < 4) ||
                          same_sizes || t->fmt == OVXLIB_FMT_NHWC;
    if (reshaped) {
        ovxlib_node* node = add_node(b, OVXLIB_OP_RESHAPE, &in, 1);
        if (!node)
            return -1;
        // An NHWC input keeps NHWC through the reshape.
        if (t->fmt == OVXLIB_FMT_NHWC)
            return emit_output(b, node, layer_attr(l, Order::reversed, OVXLIB_FMT_NHWC));
        return emit_output(b, node, nchw);
    }
    // Every other case permutes with kToNhwc over the input's own rank and yields an NHWC tensor.
    const uint32_t dims = t->dim_count;
    ovxlib_node* node = add_node(b, OVXLIB_OP_PERMUTE, &in, 1);
    if (!node)
        return -1;
    node->param.permute.perm = kToNhwc.data();
    node->param.permute.dim_count = dims;
    debug("Adding transpose node for next dense/matmul/concat layer\n");
    return emit_output(b, node, layer_attr(l, Order::reversed, OVXLIB_FMT_NHWC));
}

// matmul (FCL) and dense (FCL2): the weights become N rows of K first.
int fully_connected(Build& b, int32_t op)
{
    const LayerView& l = b.layer;
    // Only dense reads an activation. For matmul, the mere presence of either transpose parameter
    // is refused, whatever its value.
    const bool dense = op == OVXLIB_OP_FCL2;
    int activation = 0;
    if (dense) {
        if (activation_op(b, &activation) != 0)
            return -1;
    } else if (layer_param(l.model, l.index, "transpose_a") || layer_param(l.model, l.index, "transpose_b")) {
        return refuse(l, "transposed matmul operands are not supported");
    }
    Ints w;
    // Input 1 must be a weights layer whose data lists at least two positive sizes.
    if (weight_shape(b, 1, 2, &w) != 0)
        return -1;
    std::array<uint32_t, 3> in{};
    // Dense reads three inputs and matmul reads two. Unused slots of in stay 0 and are not passed
    // to the node.
    const uint32_t count = dense ? 3 : 2;
    for (uint32_t k = 0; k < count; ++k)
        if (take_input(b, k, &in[k]) != 0)
            return -1;
    ovxlib_tensor* weights = vsi_nn_GetTensor(b.graph, in[1]);
    if (!weights)
        return refuse(l, "weights tensor %u not found", in[1]);
    // NHWC weights are transposed in place with sizes w[0] and w[1], then re-marked NCHW. Another
    // layer that shares the same weights tensor will find it NCHW and will not transpose it again.
    if (weights->attr.fmt == OVXLIB_FMT_NHWC) {
        static constexpr std::array<uint32_t, 2> kTranspose = {1, 0};
        const std::array<uint32_t, 2> sizes = {static_cast<uint32_t>(w[0]), static_cast<uint32_t>(w[1])};
        if (vsi_nn_TransposeTensor(b.graph, weights, kTranspose.data(), 2, sizes.data()) != 0)
            return refuse(l, "weights not transposed");
        weights->attr.fmt = OVXLIB_FMT_NCHW;
        debug(dense ? "Transposed weights into dense layer\n" : "Transposed weights into matmul layer\n");
    }
    ovxlib_node* node = add_node(b, op, in.data(), count);
    if (!node)
        return -1;
    // The node's weights count is the second entry of the data shape; data {128, 10} gives 10.
    node->param.fcl.weights = static_cast<uint32_t>(w[1]);
    node->param.fcl.axis = 0;
    return emit_with_activation(b, node, activation, layer_attr(l, Order::reversed, OVXLIB_FMT_NCHW));
}

int reduce_mean(Build& b)
{
    const LayerView& l = b.layer;
    const void* axes_p = layer_param(l.model, l.index, "axes");
    if (!axes_p)
        return missing(l, "axes", 6);
    Ints axes = param_list(axes_p);
    // Between one and kMaxReduceAxes axes, each non-negative, are accepted. The calloc below sizes
    // its array from this count.
    if (axes.empty() || axes.size > kMaxReduceAxes)
        return refuse(l, "reduces %zu axes (1 to %zu supported)", axes.size, kMaxReduceAxes);
    for (size_t k = 0; k < axes.size; ++k)
        if (axes[k] < 0)
            return refuse(l, "reduces axis %d", axes[k]);
    uint32_t in = 0;
    const ovxlib_tensor_attr* t = nullptr;
    if (take_input_attr(b, 0, &in, &t) != 0)
        return -1;
    const uint32_t input_dims = t->dim_count;
    ovxlib_node* node = add_node(b, OVXLIB_OP_REDUCE, &in, 1);
    if (!node)
        return -1;
    ovxlib_reduce_param& p = node->param.reduce;
    // Each KFM axis is translated with the same mapping concat uses for non-NHWC inputs.
    p.axis = static_cast<int32_t*>(calloc(axes.size, sizeof(int32_t)));
    if (!p.axis)
        return refuse(l, "out of memory");
    for (size_t k = 0; k < axes.size; ++k)
        p.axis[k] = static_cast<int32_t>(map_concat_axis(axes[k]));
    p.axis_count = static_cast<uint32_t>(axes.size);
    p.type = OVXLIB_REDUCE_MEAN;
    // Dimensions are kept when the reduction leaves the rank unchanged. For example, a 4-D input
    // with a 4-D layer shape keeps them, while a 4-D input with a 2-D layer shape drops them.
    p.keep_dim = input_dims == l.shape.size;
    debug("Reduce_mean axes: [%d %d] num_axes: %d  keep_dim: %d\n", p.axis[0],
          axes.size > 1 ? p.axis[1] : 0, static_cast<int>(p.axis_count), p.keep_dim);
    return emit_output(b, node, nchw_attr(b));
}


// The op becomes part of the function itself, so a table row can hold it as a builder that takes
// only the Build.
template <int32_t Op>
int eltwise_node(Build& b)
{
    return eltwise(b, Op);
}

template <int32_t Op>
int unary_node(Build& b)
{
    return unary(b, Op);
}

template <int32_t Op>
int fully_connected_node(Build& b)
{
    return fully_connected(b, Op);
}

using R = NodeRole;

// A row that build_operator rejects: no builder, and all four flags false.
constexpr NodeKind refused(int code) { return {code, R::refused, nullptr, false, false, false, false}; }
// A row built by the given function, with all four flags false.
constexpr NodeKind node(int code, NodeBuilder build) { return {code, R::node, build, false, false, false, false}; }

/* One row per layer kind of the runtime's registry (a test holds the two
 * tables to the same codes): what the graph makes of it. */
constexpr NodeKind kNodeKinds[] = {
    refused(NN_LAYER_NONE),
    {NN_LAYER_INPUT, R::input, nullptr, false, false, false, false},
    {NN_LAYER_CONSTANT, R::constant, nullptr, false, false, false, false},
    refused(NN_LAYER_VARIABLE),
    {NN_LAYER_PAD, R::node, build_pad, false, true, false, false},
    node(NN_LAYER_CONCAT, concat),
    node(NN_LAYER_SLICE, slice),
    refused(NN_LAYER_SHUFFLE),
    refused(NN_LAYER_COPY),
    refused(NN_LAYER_FILL),
    node(NN_LAYER_QUANT, reshape),
    node(NN_LAYER_DEQUANT, reshape),
    node(NN_LAYER_RESIZE, resize),
    {NN_LAYER_ADD, R::node, eltwise_node<OVXLIB_OP_ADD>, false, false, true, false},
    {NN_LAYER_SUBTRACT, R::node, eltwise_node<OVXLIB_OP_SUBTRACT>, false, false, true, false},
    {NN_LAYER_MULTIPLY, R::node, eltwise_node<OVXLIB_OP_MULTIPLY>, false, false, true, false},
    {NN_LAYER_DIVIDE, R::node, eltwise_node<OVXLIB_OP_DIVIDE>, false, false, true, false},
    refused(NN_LAYER_ABS),
    refused(NN_LAYER_SQRT),
    refused(NN_LAYER_RSQRT),
    refused(NN_LAYER_LOG),
    refused(NN_LAYER_EXP),
    refused(NN_LAYER_POW),
    node(NN_LAYER_SIGMOID, unary_node<OVXLIB_OP_SIGMOID>),
    node(NN_LAYER_TANH, unary_node<OVXLIB_OP_TANH>),
    node(NN_LAYER_RELU, unary_node<OVXLIB_OP_RELU>),
    node(NN_LAYER_RELU6, unary_node<OVXLIB_OP_RELU6>),
    node(NN_LAYER_SOFTMAX, unary_node<OVXLIB_OP_SOFTMAX>),
    refused(NN_LAYER_PRELU),
    node(NN_LAYER_LEAKY_RELU, unary_node<OVXLIB_OP_LEAKY_RELU>),
    refused(NN_LAYER_ELU),
    node(NN_LAYER_SWISH, unary_node<OVXLIB_OP_SWISH>),
    refused(NN_LAYER_MISH),
    node(NN_LAYER_MATMUL, fully_connected_node<OVXLIB_OP_FCL>),
    {NN_LAYER_DENSE, R::node, fully_connected_node<OVXLIB_OP_FCL2>, true, false, false, false},
    refused(NN_LAYER_LINEAR),
    {NN_LAYER_CONV2D, R::node, build_conv2d, true, false, false, false},
    node(NN_LAYER_POOL2D, build_pool2d),
    {NN_LAYER_DECONV2D, R::node, build_deconv2d, true, false, false, true},
    refused(NN_LAYER_REDUCE_SUM),
    refused(NN_LAYER_REDUCE_MIN),
    refused(NN_LAYER_REDUCE_MAX),
    node(NN_LAYER_REDUCE_MEAN, reduce_mean),
    refused(NN_LAYER_REDUCE_PRODUCT),
    refused(NN_LAYER_GRU),
    node(NN_LAYER_RESHAPE, reshape),
    refused(NN_LAYER_BATCHNORM),
    refused(NN_LAYER_SOFTPLUS),
    refused(NN_LAYER_NMS),
    refused(NN_LAYER_IMAGE_STANDARDIZE),
    refused(NN_LAYER_SVM),
    refused(NN_LAYER_SVM_UPDATE_KERNEL),
    refused(NN_LAYER_SVM_DECISION_STATS),
    refused(NN_LAYER_SVM_SOFT_PROBABILITY),
    refused(NN_LAYER_DECODE),
    refused(NN_LAYER_DECODE_SSD),
    refused(NN_LAYER_DECODE_CENTERNET),
    refused(NN_LAYER_DECODE_YOLO),
    refused(NN_LAYER_USER_OP),
    refused(NN_LAYER_FINAL),
};

// Codes must rise strictly and start at zero or above. Since this is checked at compile time, a
// duplicate or misplaced row stops the build, and node_kind can never match two rows.
constexpr bool ascending_codes()
{
    for (size_t i = 1; i < std::size(kNodeKinds); ++i)
        if (kNodeKinds[i - 1].code >= kNodeKinds[i].code)
            return false;
    return kNodeKinds[0].code >= 0;
}
static_assert(ascending_codes(), "one row per code");

} // namespace

// Linear search over the table. An unlisted code gives null.
const NodeKind* node_kind(int code)
{
    for (const NodeKind& k : kNodeKinds)
        if (k.code == code)
            return &k;
    return nullptr;
}

// Hands out the whole table along with its row count.
const NodeKind* node_kinds(size_t* count)
{
    *count = std::size(kNodeKinds);
    return kNodeKinds;
}

int build_operator(ovxlib_graph* graph, LayerView& layer, uint32_t* tensor_ids, bool is_output)
{
    // Quantisation is decided once from the layer's data type. It then controls whether add_node
    // applies the vx parameters.
    Build b{graph, layer, tensor_ids, is_output, is_quantised(layer.datatype)};
    const NodeKind* kind = node_kind(layer.type);
    // Unknown codes are rejected, and so are input, constant and refused rows. Each row with the
    // node role in the table carries a builder, so the call below has a function to run.
    if (!kind || kind->role != NodeRole::node) {
        fprintf(stderr, "[ERROR]Unsupported KFM operation\n");
        return -1;
    }
    return kind->build(b);
}

} // namespace ovx
