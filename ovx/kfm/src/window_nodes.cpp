/* Windowed layers: conv2d, deconv2d and pool2d, and the pad layer, with the
 * lists they read by NHWC position. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "layers/layer_params.h"
#include "nodes.h"

namespace ovx {
namespace {

using Nhwc = std::array<int32_t, 4>;

// A list parameter read by NHWC position, as the runtime reads it: entries 1
// (H) and 2 (W) are read, so KESTRUNE_NHWC_LIST_MIN entries at least; a
// missing fourth (C) is `fill`.
int nhwc_list(Build& b, const void* param, const char* key, int32_t fill, Nhwc* out)
{
    // Missing entries take `fill`: strides {1, 2, 2} with fill 1 give {1, 2, 2, 1}.
    const Ints v = param_list(param);
    if (v.size < KESTRUNE_NHWC_LIST_MIN)
        return refuse(b.layer, "parameter %s has %zu entries, needs %d", key, v.size, KESTRUNE_NHWC_LIST_MIN);
    for (size_t i = 0; i < out->size(); ++i)
        (*out)[i] = v.at(i).value_or(fill);
    return 0;
}

// "head" and "tail" interleaved by NHWC dimension, as the runtime's pad
// array: entries a list does not have, and a missing key, leave 0.
int read_pad_params(Build& b, std::array<int32_t, 8>& pad)
{
    pad.fill(0);
    const char* keys[2] = {"head", "tail"};
    for (int side = 0; side < 2; ++side) {
        const Ints v = param_list(layer_param(b.layer.model, b.layer.index, keys[side]));
        for (size_t d = 0; d < 4 && d < v.size; ++d) {
            if (v[d] < 0)
                return refuse(b.layer, "parameter %s has a negative entry", keys[side]);
            // Side 0 (head) lands on even slots and side 1 (tail) on odd slots: head {0, 1, 2, 0}
            // and tail {0, 3, 4, 0} give {0, 0, 1, 3, 2, 4, 0, 0}, so H sits in slots 2 and 3 and
            // W in slots 4 and 5.
            pad[2 * d + static_cast<size_t>(side)] = v[d];
        }
    }
    return 0;
}

// "groups": 1 when absent; present without an integer skips the layer (6).
int read_groups(Build& b, int* groups)
{
    *groups = 1;
    const void* p = layer_param(b.layer.model, b.layer.index, "groups");
    if (!p)
        return 0;
    // A "groups" key with no integer value prints its line and returns 6 instead of the -1 used
    // for refusals.
    std::optional<int> v = param_int(p);
    if (!v) {
        fprintf(stderr, "missing data from groups paramter\r\n");
        return 6;
    }
    *groups = *v;
    return 0;
}

// Operands of conv2d and deconv2d: data, weights, bias when there are three.
int conv_operands(Build& b, bool alt, std::array<uint32_t, 3>& in, uint32_t* count)
{
    // Only conv2d (alt true) may take its data from "alt_input"; deconv2d always uses input 0.
    if ((alt ? data_input(b, &in[0]) : take_input(b, 0, &in[0])) != 0 || take_input(b, 1, &in[1]) != 0)
        return -1;
    *count = 2;
    // A third input is taken as the bias, and count tells add_node whether it is there.
    if (b.layer.inputs.size > 2) {
        if (take_input(b, 2, &in[2]) != 0)
            return -1;
        *count = 3;
    }
    return 0;
}

// What conv2d and deconv2d read before their node: strides, (conv2d only)
// dilations, groups, activation, weight shape, (conv2d only) pads, operands.
struct ConvSetup {
    Nhwc strides{};
    // Stored W first, then H, as the node's dilation pair expects; stays {1, 1} when no dilations
    // are given.
    std::array<uint32_t, 2> dilation = {1, 1};
    int groups = 1;
    int activation = 0;
    Ints w;
    // Interleaved head/tail pairs from read_pad_params; deconv2d leaves them all 0.
    std::array<int32_t, 8> pad{};
    std::array<uint32_t, 3> in{};
    uint32_t count = 0;
};

// Values are read in a fixed order, so the first failing parameter decides the refusal; `conv`
// switches dilations, pads and the alt input on or off.
int conv_setup(Build& b, bool conv, ConvSetup& s)
{
    const LayerView& l = b.layer;
    const void* strides_p = layer_param(l.model, l.index, "strides");
    if (!strides_p)
        return missing(l, "strides", -1);
    if (nhwc_list(b, strides_p, "strides", 1, &s.strides) != 0)
        return -1;
    if (s.strides[1] <= 0 || s.strides[2] <= 0)
        return refuse(l, "parameter strides has an entry below 1");
    // deconv2d never looks up "dilations", so any value the model gives for it is ignored.
    if (const void* p = conv ? layer_param(l.model, l.index, "dilations") : nullptr) {
        Nhwc d;
        if (nhwc_list(b, p, "dilations", 1, &d) != 0)
            return -1;
        if (d[1] <= 0 || d[2] <= 0)
            return refuse(l, "parameter dilations has an entry below 1");
        s.dilation = {static_cast<uint32_t>(d[2]), static_cast<uint32_t>(d[1])};
        debug("Dilation_h = %d, dilation_w = %d\n", d[1], d[2]);
    }
    // The status from read_groups (6) is passed on unchanged, not turned into -1.
    if (int status = read_groups(b, &s.groups))
        return status;
    // weight_shape guarantees at least four entries, so s.w[0] to s.w[3] are valid in both
    // builders.
    if (activation_op(b, &s.activation) != 0 || weight_shape(b, 1, 4, &s.w) != 0)
        return -1;
    if (conv && read_pad_params(b, s.pad) != 0)
        return -1;
    return conv_operands(b, conv, s.in, &s.count);
}


} // namespace

int build_conv2d(Build& b)
{
    ConvSetup s;
    if (int status = conv_setup(b, true, s))
        return status;
    ovxlib_node* node = add_node(b, OVXLIB_OP_CONV2D, s.in.data(), s.count);
    if (!node)
        return -1;
    ovxlib_conv_param& c = node->param.conv;
    c.ksize[0] = static_cast<uint32_t>(s.w[1]);
    c.ksize[1] = static_cast<uint32_t>(s.w[0]);
    // Each node pair takes W first, so index 0 reads NHWC entry 2 and index 1 reads entry 1.
    c.stride[0] = static_cast<uint32_t>(s.strides[2]);
    c.stride[1] = static_cast<uint32_t>(s.strides[1]);
    // From the interleaved pad array: W head (4), W tail (5), H head (2), H tail (3).
    c.pad[0] = static_cast<uint32_t>(s.pad[4]);
    c.pad[1] = static_cast<uint32_t>(s.pad[5]);
    c.pad[2] = static_cast<uint32_t>(s.pad[2]);
    c.pad[3] = static_cast<uint32_t>(s.pad[3]);
    debug("Conv2d Pad size: [%d %d %d %d]\n", s.pad[4], s.pad[5], s.pad[2], s.pad[3]);
    c.pad_type = OVXLIB_PAD_EXPLICIT;
    c.weights = static_cast<uint32_t>(s.w[3]);
    // The group count is always 1 here; "groups" only changes multiplier and weights.
    c.group = 1;
    c.dilation[0] = s.dilation[0];
    c.dilation[1] = s.dilation[1];
    // When groups equals the layer's fourth shape entry (groups 3 with shape {1, 4, 3, 3}), the
    // node gets multiplier 1 and weights w[2] × w[3]; groups of 1, or any other value, keep
    // weights at w[3].
    if (s.groups > 1 && s.groups == b.layer.shape.at(3).value_or(0)) {
        c.multiplier = 1;
        c.weights = static_cast<uint32_t>(s.w[2]) * static_cast<uint32_t>(s.w[3]);
    }
    return emit_with_activation(b, node, s.activation, nchw_attr(b));
}


int build_deconv2d(Build& b)
{
    ConvSetup s;
    if (int status = conv_setup(b, false, s))
        return status;
    ovxlib_node* node = add_node(b, OVXLIB_OP_DECONVOLUTION, s.in.data(), s.count);
    if (!node)
        return -1;
    ovxlib_conv_param& c = node->param.deconv;
    // Unlike conv2d, deconv2d takes ksize from weight entries 0 then 1.
    c.ksize[0] = static_cast<uint32_t>(s.w[0]);
    c.ksize[1] = static_cast<uint32_t>(s.w[1]);
    c.weights = static_cast<uint32_t>(s.w[3]);
    c.stride[0] = static_cast<uint32_t>(s.strides[2]);
    c.stride[1] = static_cast<uint32_t>(s.strides[1]);
    c.pad_type = OVXLIB_PAD_SAME;
    // Padding is SAME, with 1 on every side for a quantised layer and 0 otherwise.
    const uint32_t p = b.quantised ? 1 : 0;
    c.pad[0] = c.pad[1] = c.pad[2] = c.pad[3] = p;
    c.group = 1;
    debug("Deconv2d params: ksize[0] %d\r\n ksize[1] %d\r\n weights %d\r\n stride[0] %d\r\n"
          " stride[1] %d\r\n pad_type %d\r\n pad %d %d %d %d\r\n group %d\r\n",
          c.ksize[0], c.ksize[1], c.weights, c.stride[0], c.stride[1], c.pad_type, c.pad[0], c.pad[1],
          c.pad[2], c.pad[3], c.group);
    return emit_with_activation(b, node, s.activation, nchw_attr(b));
}


int build_pool2d(Build& b)
{
    const LayerView& l = b.layer;
    const void* ksize_p = layer_param(l.model, l.index, "ksize");
    // The required keys are checked in the order ksize, strides, pooling, and each missing one
    // returns -1.
    if (!ksize_p)
        return missing(l, "ksize", -1);
    const void* strides_p = layer_param(l.model, l.index, "strides");
    if (!strides_p)
        return missing(l, "strides", -1);
    const void* pooling_p = layer_param(l.model, l.index, "pooling");
    if (!pooling_p)
        return missing(l, "pooling", -1);
    Nhwc ksize, strides;
    if (nhwc_list(b, ksize_p, "ksize", 1, &ksize) != 0 || nhwc_list(b, strides_p, "strides", 1, &strides) != 0)
        return -1;
    // Only the H and W entries (1 and 2) are checked; N and C are read but never used.
    if (ksize[1] <= 0 || ksize[2] <= 0 || strides[1] <= 0 || strides[2] <= 0)
        return refuse(l, "parameters ksize and strides need entries of 1 or more");
    const char* pooling = param_text(pooling_p);
    if (!pooling)
        return refuse(l, "parameter pooling carries no name");
    std::array<int32_t, 8> pad;
    if (read_pad_params(b, pad) != 0)
        return -1;
    uint32_t in = 0;
    if (data_input(b, &in) != 0)
        return -1;
    ovxlib_node* node = add_node(b, OVXLIB_OP_POOL, &in, 1);
    if (!node)
        return -1;
    ovxlib_pool_param& p = node->param.pool;
    p.ksize[0] = static_cast<uint32_t>(ksize[2]);
    p.ksize[1] = static_cast<uint32_t>(ksize[1]);
    p.stride[0] = static_cast<uint32_t>(strides[2]);
    p.stride[1] = static_cast<uint32_t>(strides[1]);
    p.pad[0] = static_cast<uint32_t>(pad[4]);
    p.pad[1] = static_cast<uint32_t>(pad[5]);
    p.pad[2] = static_cast<uint32_t>(pad[2]);
    p.pad[3] = static_cast<uint32_t>(pad[3]);
    p.pad_type = OVXLIB_PAD_EXPLICIT;
    // Only a 1×1 kernel sets round_type, to floor; other kernels keep the value add_node left.
    if (ksize[1] == 1 && ksize[2] == 1)
        p.round_type = OVXLIB_ROUND_FLOOR;
    const bool unpadded = p.pad[0] == 0 && p.pad[1] == 0 && p.pad[2] == 0 && p.pad[3] == 0;
    // Only the exact name "MAXIMUM" selects max pooling; any other name gives average pooling,
    // which excludes padding when any pad is non-zero.
    if (strcmp(pooling, "MAXIMUM") == 0)
        p.type = OVXLIB_POOL_MAX;
    else
        p.type = unpadded ? OVXLIB_POOL_AVG : OVXLIB_POOL_AVG_EXCLUDE_PAD;
    debug("Pool kernel size: [%d %d] Strides: [%d %d]", p.ksize[0], p.ksize[1], p.stride[0], p.stride[1]);
    debug("Pad size: [%d %d %d %d]\n", p.pad[0], p.pad[1], p.pad[2], p.pad[3]);
    return emit_output(b, node, nchw_attr(b));
}


int build_pad(Build& b)
{
    const LayerView& l = b.layer;
    const void* head_p = layer_param(l.model, l.index, "head");
    // A missing head or tail returns 6, not the -1 used by the pooling builder.
    if (!head_p)
        return missing(l, "head", 6);
    const void* tail_p = layer_param(l.model, l.index, "tail");
    if (!tail_p)
        return missing(l, "tail", 6);
    Nhwc head, tail;
    // With fill 0, a list of three entries pads nothing in C; only the H and W entries are used
    // below.
    if (nhwc_list(b, head_p, "head", 0, &head) != 0 || nhwc_list(b, tail_p, "tail", 0, &tail) != 0)
        return -1;
    if (head[1] < 0 || head[2] < 0 || tail[1] < 0 || tail[2] < 0)
        return refuse(l, "pads by a negative amount");
    uint32_t in = 0;
    if (take_input(b, 0, &in) != 0)
        return -1;
    ovxlib_node* node = add_node(b, OVXLIB_OP_PAD, &in, 1);
    if (!node)
        return -1;
    ovxlib_pad_param& p = node->param.pad;
    // Owned by the node from here: freed with the graph's other node arrays.
    p.front_size = static_cast<uint32_t*>(calloc(4, sizeof(uint32_t)));
    p.back_size = static_cast<uint32_t*>(calloc(4, sizeof(uint32_t)));
    if (!p.front_size || !p.back_size)
        return refuse(l, "out of memory");
    // Only two of the four slots are set, W then H; slots 2 and 3 keep the zeros from calloc.
    p.front_size[0] = static_cast<uint32_t>(head[2]);
    p.front_size[1] = static_cast<uint32_t>(head[1]);
    p.back_size[0] = static_cast<uint32_t>(tail[2]);
    p.back_size[1] = static_cast<uint32_t>(tail[1]);
    p.dim_count = 4;
    p.const_value = 0.0f;
    p.mode = OVXLIB_PAD_MODE_CONSTANT;
    debug("Pad params: head: %d %d, tail: %d %d\r\n", head[1], head[2], tail[1], tail[2]);
    return emit_output(b, node, nchw_attr(b));
}

} // namespace ovx
