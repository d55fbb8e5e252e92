// The layer fixtures of the graph library's suites: one operator layer of
// every kind the builder makes a node for, after an input, with the check of
// what the builder made of it.  The builder's suite checks the nodes; the
// agreement suite runs the same models through both engines' acceptance.
#ifndef OVX_KFM_TESTS_LAYER_CASES_H
#define OVX_KFM_TESTS_LAYER_CASES_H

#include <functional>
#include <string>
#include <vector>

#include "ovx_fixtures.h"

namespace ovx_test {

// ---- One layer after an input: op, operands and parameters ---------------

struct LayerCase {
    // Used as the prefix of the test name; several cases share one.
    const char* name;
    // Starts with the input layer; the last layer is the one under test.
    std::vector<Layer> layers;
    // After any permute back to NHWC has been stepped over.
    int32_t op;  // the node producing the last layer's tensor
    // Extra expectations, given the built graph and the node found for op.
    std::function<void(const Built&, const ovxlib_node&)> check;
};

// Named "x", the name the RankAboveFour refusal expects. The default is three channels, which the
// builder permutes to NCHW.
inline Layer image(std::vector<int32_t> shape = {1, 6, 5, 3}) { return input("x", std::move(shape)); }

inline std::vector<LayerCase> layer_cases()
{
    std::vector<LayerCase> c;
    // Pads arrive in W, H, C, N order. W takes NHWC entry 2 and H takes entry 1, so head {0, 1, 3,
    // 0} gives front {3, 1, 0, 0} and tail {0, 2, 1, 0} gives back {1, 2, 0, 0}.
    c.push_back({"Pad",
                 {image(), op("p", NN_LAYER_PAD, {1, 9, 9, 3}, {0}, {list("head", {0, 1, 3, 0}), list("tail", {0, 2, 1, 0})})},
                 OVXLIB_OP_PAD, [](const Built& b, const ovxlib_node& n) {
                     EXPECT_EQ(n.param.pad.dim_count, 4u);
                     EXPECT_EQ(std::vector<uint32_t>(n.param.pad.front_size, n.param.pad.front_size + 4),
                               (std::vector<uint32_t>{3, 1, 0, 0}));
                     EXPECT_EQ(std::vector<uint32_t>(n.param.pad.back_size, n.param.pad.back_size + 4),
                               (std::vector<uint32_t>{1, 2, 0, 0}));
                     // The pad reads layer 0's tensor, the permuted NCHW image.
                     EXPECT_EQ(n.inputs[0], b.ids[0]);
                 }});
    // NHWC axis 3, the channels, is index 2 in W, H, C, N sizes.
    c.push_back({"ConcatOfNchwImages",
                 {image(), op("r", NN_LAYER_RELU, {1, 6, 5, 3}, {0}),
                  op("c", NN_LAYER_CONCAT, {1, 6, 5, 6}, {0, 1}, {integer("axis", 3)})},
                 OVXLIB_OP_CONCAT, [](const Built& b, const ovxlib_node& n) {
                     EXPECT_EQ(n.param.concat.axis, 2u);
                     EXPECT_EQ(n.inputs[0], b.ids[0]);
                     EXPECT_EQ(n.inputs[1], b.ids[1]);
                 }});
    // For a rank-2 NHWC tensor, axis 1 becomes 2 - 1 - 1 = 0, and the result stays NHWC.
    c.push_back({"ConcatOfNhwcRows",
                 {image({2, 4}), op("r", NN_LAYER_RELU, {2, 4}, {0}),
                  op("c", NN_LAYER_CONCAT, {2, 8}, {0, 0}, {integer("axis", 1)})},
                 OVXLIB_OP_CONCAT, [](const Built& b, const ovxlib_node& n) {
                     EXPECT_EQ(n.param.concat.axis, 0u);  // n - axis - 1
                     EXPECT_EQ(b.attr(n.outputs[0]).fmt, OVXLIB_FMT_NHWC);
                 }});
    // Start takes head in W, H, C, N order, {2, 1, 1, 0}. Length is tail minus head: W 4 - 2 = 2,
    // H 4 - 1 = 3, C 3 - 1 = 2 and N 1 - 0 = 1.
    c.push_back({"SliceTakesEachKfmAxis",
                 {image(), op("s", NN_LAYER_SLICE, {1, 3, 2, 2}, {0},
                              {list("axes", {0, 1, 2, 3}), list("head", {0, 1, 2, 1}), list("tail", {1, 4, 4, 3})})},
                 OVXLIB_OP_SLICE, [](const Built&, const ovxlib_node& n) {
                     ASSERT_EQ(n.param.slice.dim_count, 4u);
                     // size order W, H, C, N
                     EXPECT_EQ(std::vector<int32_t>(n.param.slice.start, n.param.slice.start + 4),
                               (std::vector<int32_t>{2, 1, 1, 0}));
                     EXPECT_EQ(std::vector<int32_t>(n.param.slice.length, n.param.slice.length + 4),
                               (std::vector<int32_t>{2, 3, 2, 1}));
                 }});
    // The output shape {1, 12, 10, 3} gives size[0] = 12 from H and size[1] = 10 from W. Mode 1 is
    // passed through as type 1.
    c.push_back({"Resize",
                 {image(), op("z", NN_LAYER_RESIZE, {1, 12, 10, 3}, {0}, {integer("mode", 1), integer("align_corners", 1)})},
                 OVXLIB_OP_RESIZE, [](const Built&, const ovxlib_node& n) {
                     EXPECT_EQ(n.param.resize.type, 1);
                     EXPECT_EQ(n.param.resize.size[0], 12u);
                     EXPECT_EQ(n.param.resize.size[1], 10u);
                     EXPECT_EQ(n.param.resize.align_corners, 1);
                     EXPECT_EQ(n.param.resize.half_pixel_centers, 0);
                 }});
    // Each operator reads {1, 0}, so the node must keep that operand order: the relu first, the
    // image second.
    for (auto [type, code] : {std::pair{NN_LAYER_ADD, OVXLIB_OP_ADD}, {NN_LAYER_SUBTRACT, OVXLIB_OP_SUBTRACT},
                              {NN_LAYER_MULTIPLY, OVXLIB_OP_MULTIPLY}, {NN_LAYER_DIVIDE, OVXLIB_OP_DIVIDE}}) {
        c.push_back({"Eltwise",
                     {image(), op("r", NN_LAYER_RELU, {1, 6, 5, 3}, {0}), op("e", type, {1, 6, 5, 3}, {1, 0})},
                     code, [code = static_cast<int32_t>(code)](const Built& b, const ovxlib_node& n) {
                         EXPECT_EQ(n.inputs[0], b.ids[1]);
                         EXPECT_EQ(n.inputs[1], b.ids[0]);
                         if (code == OVXLIB_OP_MULTIPLY || code == OVXLIB_OP_DIVIDE) {
                             EXPECT_EQ(n.param.eltwise.scale, 1.0f);
                         }
                     }});
    }
    // Only the swish carries parameters: beta 1.0 and a bare "hard", expected as kind 1.
    for (auto [type, code] : {std::pair{NN_LAYER_SIGMOID, OVXLIB_OP_SIGMOID}, {NN_LAYER_RELU, OVXLIB_OP_RELU},
                              {NN_LAYER_RELU6, OVXLIB_OP_RELU6}, {NN_LAYER_SWISH, OVXLIB_OP_SWISH}}) {
        std::vector<Parameter> params;
        if (type == NN_LAYER_SWISH)
            params = {real("beta", 1.0f), bare("hard")};
        c.push_back({"Unary", {image(), op("u", type, {1, 6, 5, 3}, {0}, params)}, code,
                     [code = static_cast<int32_t>(code)](const Built&, const ovxlib_node& n) {
                         if (code == OVXLIB_OP_SWISH) {
                             EXPECT_EQ(n.param.swish.beta, 1.0f);
                             EXPECT_EQ(n.param.swish.kind, 1);
                         }
                     }});
    }
    c.push_back({"Tanh", {image(), op("t", NN_LAYER_TANH, {1, 6, 5, 3}, {0})}, OVXLIB_OP_TANH,
                 [](const Built&, const ovxlib_node& n) {
                     EXPECT_EQ(n.param.tanh_scale.scale_a, 1.0f);
                     EXPECT_EQ(n.param.tanh_scale.scale_b, 1.0f);
                 }});
    // The layer's alpha becomes the node's ratio.
    c.push_back({"LeakyRelu", {image(), op("l", NN_LAYER_LEAKY_RELU, {1, 6, 5, 3}, {0}, {real("alpha", 0.125f)})},
                 OVXLIB_OP_LEAKY_RELU,
                 [](const Built&, const ovxlib_node& n) { EXPECT_EQ(n.param.leaky_relu.ratio, 0.125f); }});
    // A rank-2 softmax keeps sizes {10, 1} and NCHW format, with no permute after it.
    c.push_back({"Softmax", {image({1, 10}), op("s", NN_LAYER_SOFTMAX, {1, 10}, {0})}, OVXLIB_OP_SOFTMAX,
                 [](const Built& b, const ovxlib_node& n) {
                     EXPECT_EQ(b.sizes(n.outputs[0]), (std::vector<uint32_t>{10, 1}));
                     EXPECT_EQ(b.attr(n.outputs[0]).fmt, OVXLIB_FMT_NCHW);
                 }});
    // A {2, 6} by {6, 3} matmul becomes a fully connected node with 3 outputs on axis 0. Its
    // weights tensor is marked NCHW, and its result has sizes {3, 2}.
    c.push_back({"MatmulTransposesItsWeights",
                 {image({2, 6}), constant_f32("w", {6, 3}, pattern(18)), op("m", NN_LAYER_MATMUL, {2, 3}, {0, 1})},
                 OVXLIB_OP_FCL, [](const Built& b, const ovxlib_node& n) {
                     EXPECT_EQ(n.param.fcl.weights, 3u);
                     EXPECT_EQ(n.param.fcl.axis, 0);
                     EXPECT_EQ(n.inputs[1], b.ids[1]);
                     EXPECT_EQ(b.attr(b.ids[1]).fmt, OVXLIB_FMT_NCHW);  // transposed
                     EXPECT_EQ(b.sizes(n.outputs[0]), (std::vector<uint32_t>{3, 2}));
                 }});
    // The activation becomes its own RELU6 node. It reads the virtual result of an FCL2 node whose
    // third input is the bias constant.
    c.push_back({"DenseWithActivation",
                 {image({1, 6}), constant_f32("w", {6, 3}, pattern(18)), constant_f32("b", {3}, {1, 2, 3}),
                  op("d", NN_LAYER_DENSE, {1, 3}, {0, 1, 2}, {text("activation", "Relu6")})},
                 OVXLIB_OP_RELU6, [](const Built& b, const ovxlib_node& n) {
                     const ovxlib_node* fc = b.producer(n.inputs[0]);
                     ASSERT_NE(fc, nullptr);
                     EXPECT_EQ(fc->op, OVXLIB_OP_FCL2);
                     EXPECT_EQ(fc->input_count, 3u);
                     EXPECT_EQ(fc->inputs[2], b.ids[2]);
                     EXPECT_EQ(b.attr(n.inputs[0]).is_virtual, 1);
                 }});
    // Weight shape {3, 2, 3, 4} gives ksize {2, 3}, entry 1 then entry 0, and 4 output channels
    // from entry 3.
    c.push_back({"Conv",
                 {image(), constant_f32("w", {3, 2, 3, 4}, pattern(72)),
                  op("c", NN_LAYER_CONV2D, {1, 3, 5, 4}, {0, 1},
                     {list("strides", {1, 2, 1, 1}), list("dilations", {1, 1, 2, 1}), list("head", {0, 1, 1, 0}),
                      list("tail", {0, 0, 1, 0})})},
                 OVXLIB_OP_CONV2D, [](const Built&, const ovxlib_node& n) {
                     const ovxlib_conv_param& p = n.param.conv;
                     EXPECT_EQ(std::vector<uint32_t>(p.ksize, p.ksize + 2), (std::vector<uint32_t>{2, 3}));
                     // Stride and dilation take NHWC entries 2 then 1: strides {1, 2, 1, 1} give
                     // {1, 2}, and dilations {1, 1, 2, 1} give {2, 1}.
                     EXPECT_EQ(std::vector<uint32_t>(p.stride, p.stride + 2), (std::vector<uint32_t>{1, 2}));
                     EXPECT_EQ(std::vector<uint32_t>(p.dilation, p.dilation + 2), (std::vector<uint32_t>{2, 1}));
                     // Pads are W head, W tail, H head, H tail. Head {0, 1, 1, 0} and tail {0, 0,
                     // 1, 0} give {1, 1, 1, 0}.
                     EXPECT_EQ(std::vector<uint32_t>(p.pad, p.pad + 4), (std::vector<uint32_t>{1, 1, 1, 0}));
                     EXPECT_EQ(p.weights, 4u);
                     EXPECT_EQ(p.group, 1u);
                     EXPECT_EQ(p.multiplier, 0u);
                     EXPECT_EQ(n.input_count, 2u);
                 }});
    // groups 3 on a 3-channel image with weight shape {3, 3, 1, 3} is expected as multiplier 1, 3
    // weights and the bias as a third input.
    c.push_back({"Depthwise",
                 {image(), constant_f32("w", {3, 3, 1, 3}, pattern(27)), constant_f32("b", {3}, {1, 2, 3}),
                  op("c", NN_LAYER_CONV2D, {1, 4, 3, 3}, {0, 1, 2}, {list("strides", {1, 1, 1, 1}), integer("groups", 3)})},
                 OVXLIB_OP_CONV2D, [](const Built&, const ovxlib_node& n) {
                     EXPECT_EQ(n.param.conv.multiplier, 1u);
                     EXPECT_EQ(n.param.conv.weights, 3u);
                     EXPECT_EQ(n.input_count, 3u);
                 }});
    // Here ksize {2, 3} is the weight shape's first two entries as given, whereas the Conv case
    // reverses them. The unquantised deconvolution uses SAME padding with zero pads, and its tanh
    // activation follows as a separate node.
    c.push_back({"Deconv",
                 {image(), constant_f32("w", {2, 3, 3, 4}, pattern(72)),
                  op("d", NN_LAYER_DECONV2D, {1, 12, 10, 4}, {0, 1}, {list("strides", {1, 2, 2, 1}), text("activation", "tanh")})},
                 OVXLIB_OP_TANH, [](const Built& b, const ovxlib_node& n) {
                     const ovxlib_node* d = b.producer(n.inputs[0]);
                     ASSERT_NE(d, nullptr);
                     EXPECT_EQ(d->op, OVXLIB_OP_DECONVOLUTION);
                     const ovxlib_conv_param& p = d->param.deconv;
                     EXPECT_EQ(std::vector<uint32_t>(p.ksize, p.ksize + 2), (std::vector<uint32_t>{2, 3}));
                     EXPECT_EQ(p.weights, 4u);
                     EXPECT_EQ(p.pad_type, OVXLIB_PAD_SAME);
                     EXPECT_EQ(std::vector<uint32_t>(p.pad, p.pad + 4), (std::vector<uint32_t>{0, 0, 0, 0}));
                     EXPECT_EQ(b.attr(b.ids[1]).fmt, OVXLIB_FMT_NCHW);
                 }});
    // ksize {1, 2, 3, 1} gives W 3 and H 2, and strides give {2, 2}.
    c.push_back({"MaxPool",
                 {image(), op("p", NN_LAYER_POOL2D, {1, 3, 2, 3}, {0},
                              {list("ksize", {1, 2, 3, 1}), list("strides", {1, 2, 2, 1}), text("pooling", "MAXIMUM")})},
                 OVXLIB_OP_POOL, [](const Built&, const ovxlib_node& n) {
                     const ovxlib_pool_param& p = n.param.pool;
                     EXPECT_EQ(p.type, OVXLIB_POOL_MAX);
                     EXPECT_EQ(std::vector<uint32_t>(p.ksize, p.ksize + 2), (std::vector<uint32_t>{3, 2}));
                     EXPECT_EQ(std::vector<uint32_t>(p.stride, p.stride + 2), (std::vector<uint32_t>{2, 2}));
                     EXPECT_EQ(p.pad_type, OVXLIB_PAD_EXPLICIT);
                 }});
    c.push_back({"AveragePoolUnpadded",
                 {image(), op("p", NN_LAYER_POOL2D, {1, 3, 2, 3}, {0},
                              {list("ksize", {1, 2, 2, 1}), list("strides", {1, 2, 2, 1}), text("pooling", "AVERAGE")})},
                 OVXLIB_OP_POOL, [](const Built&, const ovxlib_node& n) { EXPECT_EQ(n.param.pool.type, OVXLIB_POOL_AVG); }});
    // Any head padding on an average pool changes its type to AVG_EXCLUDE_PAD. Head {0, 0, 1, 0}
    // puts 1 on the W head, pad {1, 0, 0, 0}.
    c.push_back({"AveragePoolPadded",
                 {image(), op("p", NN_LAYER_POOL2D, {1, 3, 3, 3}, {0},
                              {list("ksize", {1, 2, 2, 1}), list("strides", {1, 2, 2, 1}), text("pooling", "AVERAGE"),
                               list("head", {0, 0, 1, 0})})},
                 OVXLIB_OP_POOL, [](const Built&, const ovxlib_node& n) {
                     EXPECT_EQ(n.param.pool.type, OVXLIB_POOL_AVG_EXCLUDE_PAD);
                     EXPECT_EQ(std::vector<uint32_t>(n.param.pool.pad, n.param.pool.pad + 4),
                               (std::vector<uint32_t>{1, 0, 0, 0}));
                 }});
    // Lists read by NHWC position need entries 1 and 2 only, as the runtime
    // reads them; a pooling's or convolution's pads take what "head" and
    // "tail" give and 0 for the rest.
    c.push_back({"PoolWithThreeEntryListsAndShortHead",
                 {image(), op("p", NN_LAYER_POOL2D, {1, 3, 2, 3}, {0},
                              {list("ksize", {1, 2, 2}), list("strides", {1, 2, 2}), text("pooling", "MAXIMUM"),
                               list("head", {0, 1})})},
                 OVXLIB_OP_POOL, [](const Built&, const ovxlib_node& n) {
                     // The three-entry lists give the same ksize and strides as four entries
                     // would. Head {0, 1} gives 1 to the H head, pad {0, 0, 1, 0}.
                     const ovxlib_pool_param& p = n.param.pool;
                     EXPECT_EQ(std::vector<uint32_t>(p.ksize, p.ksize + 2), (std::vector<uint32_t>{2, 2}));
                     EXPECT_EQ(std::vector<uint32_t>(p.stride, p.stride + 2), (std::vector<uint32_t>{2, 2}));
                     EXPECT_EQ(std::vector<uint32_t>(p.pad, p.pad + 4), (std::vector<uint32_t>{0, 0, 1, 0}));
                 }});
    // strides {1, 2, 1} give {1, 2} and dilations {1, 1, 2} give {2, 1}, entries 2 then 1 as in
    // the Conv case.
    c.push_back({"ConvWithThreeEntryStridesAndDilations",
                 {image(), constant_f32("w", {3, 2, 3, 4}, pattern(72)),
                  op("c", NN_LAYER_CONV2D, {1, 2, 3, 4}, {0, 1}, {list("strides", {1, 2, 1}), list("dilations", {1, 1, 2})})},
                 OVXLIB_OP_CONV2D, [](const Built&, const ovxlib_node& n) {
                     const ovxlib_conv_param& p = n.param.conv;
                     EXPECT_EQ(std::vector<uint32_t>(p.stride, p.stride + 2), (std::vector<uint32_t>{1, 2}));
                     EXPECT_EQ(std::vector<uint32_t>(p.dilation, p.dilation + 2), (std::vector<uint32_t>{2, 1}));
                 }});
    // The three-entry head and tail must give the same pads as the four-entry Pad case.
    c.push_back({"PadWithThreeEntryLists",
                 {image(), op("p", NN_LAYER_PAD, {1, 9, 9, 3}, {0}, {list("head", {0, 1, 3}), list("tail", {0, 2, 1})})},
                 OVXLIB_OP_PAD, [](const Built&, const ovxlib_node& n) {
                     EXPECT_EQ(std::vector<uint32_t>(n.param.pad.front_size, n.param.pad.front_size + 4),
                               (std::vector<uint32_t>{3, 1, 0, 0}));
                     EXPECT_EQ(std::vector<uint32_t>(n.param.pad.back_size, n.param.pad.back_size + 4),
                               (std::vector<uint32_t>{1, 2, 0, 0}));
                 }});
    // NHWC axes 1 (H) and 2 (W) become 1 and 0 in W, H, C, N order. The kept rank of {1, 1, 1, 3}
    // is expected as keep_dim 1.
    c.push_back({"ReduceMean",
                 {image(), op("r", NN_LAYER_REDUCE_MEAN, {1, 1, 1, 3}, {0}, {list("axes", {1, 2})})},
                 OVXLIB_OP_REDUCE, [](const Built&, const ovxlib_node& n) {
                     const ovxlib_reduce_param& p = n.param.reduce;
                     EXPECT_EQ(p.type, OVXLIB_REDUCE_MEAN);
                     ASSERT_EQ(p.axis_count, 2u);
                     EXPECT_EQ(p.axis[0], 1);
                     EXPECT_EQ(p.axis[1], 0);
                     EXPECT_EQ(p.keep_dim, 1);
                 }});
    return c;
}

}  // namespace ovx_test

#endif
