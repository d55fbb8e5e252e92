/* Internals of the graph builder shared by its files and reached by the
 * tests through the static library. */
#ifndef OVX_KFM_BUILDER_H
#define OVX_KFM_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include "kfm_view.h"
#include "ovx/ovx_kfm.h"

/* Builds layer `layer`: 0 built (or skipped: no consumer, or padding the next
 * layer absorbs), 6 skipped for a missing parameter, -1 failure.  Its name is
 * the label of its messages. */
int korvel_CreateNeuralNode(ovxlib_graph* graph, size_t layer, const void* model,
                            uint32_t* tensor_ids, int is_output);

namespace ovx {

/* Process-wide state of the builder (one graph is built at a time). */
struct BuildState {
    bool debug = false;
    bool int8_as_uint8 = false;  // the layer being built was switched to UINT8
    uint32_t input_slots = 0;    // reserved by SetGraphInputs
    uint32_t output_slots = 0;
    uint32_t inputs_registered = 0;
    uint32_t outputs_registered = 0;
    // While model2graph builds `model`: each layer's first consumer (0 for
    // none), found in one pass so the build stays linear in the model.
    const void* model = nullptr;
    const uint32_t* consumers = nullptr;
    size_t layer_count = 0;
};
extern BuildState g_build;

constexpr const char* kBuilder = "korvel_CreateNeuralNode";

void debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* One stderr line naming the builder, the layer and the reason; gives -1. */
int refuse(const LayerView& layer, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Index of the first later layer whose inputs name `layer`, 0 for none. */
size_t find_consumer_layer(const void* model, size_t layer, size_t count);

/* KFM data type code -> OpenVX type. */
int32_t vx_type_of(int datatype);
bool is_quantised(int datatype);
/* OpenVX element size (1 for any type the table does not name). */
uint32_t vx_element_size(int32_t type);
/* KFM 4-D axis -> size-order dimension of an NCHW tensor (above 3: 0). */
uint32_t map_concat_axis(int axis);

/* The zero points and scales a layer is built with (its own or, when it has
 * neither, the previous layer's); false when none can be found. */
bool resolve_quant(LayerView& layer);
void set_tensor_quant(ovxlib_tensor_attr& attr, const LayerView& layer, bool add_128);

enum class Order { reversed, reversed_nchw };
/* The layer's sizes in the given order (rank n <= 4 already checked). */
void layer_sizes(const LayerView& layer, Order order, ovxlib_tensor_attr& attr);
/* The attribute of a non-constant layer's tensor: sizes in that order, the
 * format, the OpenVX type (INT8 shown as UINT8) and the quantisation. */
ovxlib_tensor_attr layer_attr(const LayerView& layer, Order order, int32_t fmt);

struct Build;
using NodeBuilder = int (*)(Build& b);

/* What the graph makes of a layer kind. */
enum class NodeRole : uint8_t {
    refused,  /* "[ERROR]Unsupported KFM operation" */
    input,    /* a graph input tensor */
    constant, /* a constant tensor of the model's data (none when unused) */
    node,     /* its builder's node(s) */
};

/* The graph's row of a layer kind, by the runtime's type code (one row per
 * kind of the runtime's registry, layers/layer_kinds.h). */
struct NodeKind {
    int code;
    NodeRole role;
    NodeBuilder build;        /* role node */
    bool fused_activation;    /* an "activation" adds a node and its tensor */
    bool absorbed_by_next;    /* skipped when the next layer reads its input through "alt_input" */
    bool broadcast_constants; /* a per-channel constant operand broadcasts over an image */
    bool nchw_constants;      /* its constant operands are NCHW (deconvolution weights) */
};

/* The row of a type code, NULL for a code the runtime does not name. */
const NodeKind* node_kind(int code);
const NodeKind* node_kinds(size_t* count);

/* Constant layers (type 2), input layers (type 1) and operator layers. */
int build_constant(ovxlib_graph* graph, LayerView& layer, const NodeKind* consumer, uint32_t* tensor_ids,
                   bool is_output);
int build_operator(ovxlib_graph* graph, LayerView& layer, uint32_t* tensor_ids, bool is_output);
/* Registers the layer's id in the graph's output list (refused when full). */
int register_output(ovxlib_graph* graph, const LayerView& layer, uint32_t id);

/* The deconvolution weight byte order: data shape [s0, s1, s2, s3], byte
 * (r, q, k, j) to r*S + j*s0*s1 + q*s1 + k (S = s0*s1*s2), then every run of
 * s0*s1 bytes reversed. */
void rearrange_deconv_weights(const uint8_t* in, uint8_t* out, const uint32_t shape[4]);

/* Tensors the builder gives a layer: none for a constant (a view of the
 * model bytes), else its own plus a layout copy (a 4-D input of several
 * channels, a 4-D output of several channels) and the input of a fused
 * activation. */
uint32_t layer_tensor_count(const void* model, const LayerView& layer, bool is_output);

/* The bytes of every tensor the graph will hold for the model's layers
 * (layers without a consumer that are no output are skipped), counted
 * against the bound the runtime puts on layer tensors outside a memory pool
 * (context/layer_budget.h): 0, or 3 with the layer named on stderr.
 * `consumers` and `marks` (NULL when the model lists at most one output) as
 * model2graph finds them. */
int charge_graph_tensors(const void* model, size_t layers, const uint32_t* consumers, const uint8_t* marks);

/* vsi_nn_tensor_load_image with the runtime's statuses: 6 no data or tensor,
 * or 2^31 bytes or more; 9 a tensor that is no single picture of 1-4
 * channels within the runtime's picture limits (core/input_limits.h), found
 * before anything is decoded; 16 a type other than UINT8, INT8, FLOAT32; 5
 * flags for an 8-bit tensor; 1 no picture stb_image reads (or one the
 * picture checks refuse) and a failed copy; 3 out of memory. */
int load_image(ovxlib_graph* graph, ovxlib_tensor* tensor, const uint8_t* data, size_t length, int flags);

/* Weight buffers of rearranged deconvolution constants: reachable for the
 * life of the library, freed when it is unloaded. */
bool keep_weight_buffer(void* buffer);

} // namespace ovx

#endif
