/* What the builders of operator layers share: the layer being built, its
 * operands and output, and the builders of the windowed layers. */
#ifndef OVX_KFM_NODES_H
#define OVX_KFM_NODES_H

#include <stddef.h>
#include <stdint.h>

#include "builder.h"

namespace ovx {

// What every builder works on.
struct Build {
    ovxlib_graph* graph;
    LayerView& layer;
    uint32_t* ids;
    bool is_output;
    bool quantised;
};

/* "%s [%s] missing required parameter: <key>\r\n" on stdout; gives `result`. */
int missing(const LayerView& layer, const char* key, int result);
/* The tensor of layer `source` (an earlier layer with a tensor). */
int tensor_of(Build& b, uint32_t source, uint32_t* id);
/* The tensor of the layer's input k. */
int take_input(Build& b, size_t k, uint32_t* id);
const ovxlib_tensor_attr* attr_of(Build& b, uint32_t id);
/* take_input, and the tensor's attributes into *attr (refused when the
 * graph has no such tensor). */
int take_input_attr(Build& b, size_t k, uint32_t* id, const ovxlib_tensor_attr** attr);
/* A node with its inputs; vx parameters set for a quantised layer. */
ovxlib_node* add_node(Build& b, int32_t op, const uint32_t* inputs, uint32_t input_count);
uint32_t add_tensor(Build& b, const ovxlib_tensor_attr& attr);
/* The layer's result as the node's output (permuted back to NHWC for an
 * NCHW image that is a graph output). */
int emit_output(Build& b, ovxlib_node* node, ovxlib_tensor_attr attr);
ovxlib_tensor_attr nchw_attr(const Build& b);
/* conv2d and pool2d read their data from "alt_input" when the layer has it. */
int data_input(Build& b, uint32_t* id);
/* The "data" shape of a weights layer (input k), with at least `need` entries. */
int weight_shape(Build& b, size_t k, size_t need, Ints* w);
/* The "activation" parameter: its node's op, 0 for none, -1 refused. */
int activation_op(Build& b, int* op);
/* The main node's result, through the activation node when there is one. */
int emit_with_activation(Build& b, ovxlib_node* node, int activation, const ovxlib_tensor_attr& attr);

/* The windowed layers (window_nodes.cpp). */
int build_pad(Build& b);
int build_conv2d(Build& b);
int build_deconv2d(Build& b);
int build_pool2d(Build& b);

} // namespace ovx

#endif
