// The builder's graph for tiny models: operations, operand ids, parameters,
// tensor attributes, the streams of its messages, and every refusal.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "layer_cases.h"
#include "ovx_fixtures.h"

namespace {

using namespace ovx_test;

// Prefix of the error-stream line written when a layer's node cannot be made; tests append the
// layer's type and name, e.g. kFailed + "concat, name:c\n".
const char kFailed[] = "[ERROR]Failed to create VX node of type:";

// Builds the part of a refusal line that names the layer: refusal("c") gives
// "korvel_CreateNeuralNode [c] ", which the Refused test looks for in the error stream.
std::string refusal(const std::string& layer) { return std::string("korvel_CreateNeuralNode [") + layer + "] "; }

// Runs once for each entry of layer_cases(); each case is an input followed by the layer under
// test.
class EachLayer : public testing::TestWithParam<LayerCase> {};

TEST_P(EachLayer, BuildsItsNode)
{
    const LayerCase& c = GetParam();
    Built b(placed(c.layers));
    ASSERT_NE(b.graph, nullptr) << b.streams.err << b.streams.out;
    EXPECT_EQ(b.streams.err, "");
    EXPECT_EQ(b.streams.out, "");
    // Every case has an input and at least one operator layer, so the index of the last layer is
    // at least 1.
    const size_t last = c.layers.size() - 1;
    // Without an outputs list, the only graph output is the last layer's tensor.
    ASSERT_EQ(b.graph->output_count, 1u);
    EXPECT_EQ(b.graph->output_ids[0], b.ids[last]);
    // The last layer's result is permuted back to NHWC when it is an NCHW image.
    const ovxlib_node* n = b.producer(b.ids[last]);
    ASSERT_NE(n, nullptr);
    // No case expects a permute itself, so a permute here is the conversion of an NCHW image
    // result back to NHWC with perm {2, 0, 1, 3}. The node under test is then the producer of that
    // permute's input.
    if (n->op == OVXLIB_OP_PERMUTE && c.op != OVXLIB_OP_PERMUTE) {
        EXPECT_EQ(std::vector<uint32_t>(n->param.permute.perm, n->param.permute.perm + 4),
                  (std::vector<uint32_t>{2, 0, 1, 3}));
        EXPECT_EQ(b.layer_attr(last).fmt, OVXLIB_FMT_NHWC);
        n = b.producer(n->inputs[0]);
        ASSERT_NE(n, nullptr);
    }
    EXPECT_EQ(n->op, c.op);
    // Runs the case's own expectations on the node found above.
    c.check(b, *n);
    // Every other node is set up and verified by the stand-in.
    Streams s = capture([&] {
        EXPECT_EQ(vsi_nn_SetupGraph(b.graph, 0), 0);
        EXPECT_EQ(vsi_nn_VerifyGraph(b.graph), 0);
    });
    EXPECT_EQ(s.err, "");
}

// Several cases share a name, such as "Eltwise" or "Unary", so the index is appended to keep each
// test name unique.
INSTANTIATE_TEST_SUITE_P(Builder, EachLayer, testing::ValuesIn(layer_cases()),
                         [](const testing::TestParamInfo<LayerCase>& i) {
                             return std::string(i.param.name) + std::to_string(i.index);
                         });

// ---- Input layers, outputs and types -------------------------------------

TEST(Inputs, ImageWithChannelsIsPermutedToNchw)
{
    // The default image is {1, 6, 5, 3}, an NHWC shape with three channels.
    Built b(placed({image(), op("r", NN_LAYER_RELU, {1, 6, 5, 3}, {0})}));
    ASSERT_NE(b.graph, nullptr);
    const uint32_t in = b.graph->input_ids[0];
    // Tensor sizes run in reverse of the model's NHWC shape, as W-first order C, W, H, N: {1, 6,
    // 5, 3} becomes {3, 5, 6, 1}.
    EXPECT_EQ(b.sizes(in), (std::vector<uint32_t>{3, 5, 6, 1}));
    EXPECT_EQ(b.attr(in).fmt, OVXLIB_FMT_NHWC);
    EXPECT_EQ(b.attr(in).is_virtual, 0);
    // The first node is the permute from the graph input, and layer 0's id is that permute's
    // output, not the graph input.
    const ovxlib_node& permute = b.node(0);
    EXPECT_EQ(permute.op, OVXLIB_OP_PERMUTE);
    EXPECT_EQ(permute.inputs[0], in);
    EXPECT_EQ(permute.outputs[0], b.ids[0]);
    // Entry i of the output takes input dimension perm[i]: sizes {3, 5, 6, 1} with perm {1, 2, 0,
    // 3} give {5, 6, 3, 1}, i.e. W, H, C, N.
    EXPECT_EQ(std::vector<uint32_t>(permute.param.permute.perm, permute.param.permute.perm + 4),
              (std::vector<uint32_t>{1, 2, 0, 3}));
    EXPECT_EQ(b.sizes(b.ids[0]), (std::vector<uint32_t>{5, 6, 3, 1}));
    EXPECT_EQ(b.attr(b.ids[0]).fmt, OVXLIB_FMT_NCHW);
}

TEST(Inputs, SingleChannelImageIsTakenAsNchw)
{
    // With a single channel the layout needs no change, so no permute is made and the graph input
    // is layer 0's own tensor.
    Built b(placed({image({1, 6, 5, 1}), op("r", NN_LAYER_RELU, {1, 6, 5, 1}, {0})}));
    ASSERT_NE(b.graph, nullptr);
    EXPECT_EQ(b.graph->input_ids[0], b.ids[0]);
    EXPECT_EQ(b.sizes(b.ids[0]), (std::vector<uint32_t>{5, 6, 1, 1}));
    EXPECT_EQ(b.attr(b.ids[0]).fmt, OVXLIB_FMT_NCHW);
    EXPECT_EQ(b.node(0).op, OVXLIB_OP_RELU);
}

TEST(Types, Int8InputIsShownAsUint8AndAnInt8ConstantKeepsItsType)
{
    // The int8 input is expected as uint8 with its zero point shifted by 128: -3 becomes 125. The
    // output's 4 likewise becomes 132 further down.
    Layer x = quantised(input("x", {1, 4}), NN_TYPE_I8, {0.5f}, {-3});
    Layer w = constant_q8("w", NN_TYPE_I8, {4, 2}, pattern_i8(8), {0.25f}, {-7});
    Layer bias = constant_q8("b", NN_TYPE_I8, {2}, {1, 2}, {0.125f}, {0});
    Layer d = quantised(op("d", NN_LAYER_DENSE, {1, 2}, {0, 1, 2}), NN_TYPE_I8, {0.75f}, {4});
    Built b(placed({x, w, bias, d}));
    ASSERT_NE(b.graph, nullptr) << b.streams.err;
    const ovxlib_tensor_attr& in = b.layer_attr(0);
    EXPECT_EQ(in.type, OVXLIB_TYPE_UINT8);
    EXPECT_EQ(in.quant.type, OVXLIB_QUANT_AFFINE);
    EXPECT_EQ(in.quant.zero_point, 125);
    EXPECT_EQ(in.quant.scale, 0.5f);
    const ovxlib_tensor_attr& wa = b.layer_attr(1);
    // The int8 weight constant keeps both its type and its zero point of -7.
    EXPECT_EQ(wa.type, OVXLIB_TYPE_INT8);
    EXPECT_EQ(wa.quant.zero_point, -7);
    EXPECT_EQ(wa.is_const, 1);
    EXPECT_EQ(b.layer_attr(3).type, OVXLIB_TYPE_UINT8);
    EXPECT_EQ(b.layer_attr(3).quant.zero_point, 132);
    // vx parameters of a quantised node.
    const ovxlib_node* fc = b.producer(b.ids[3]);
    ASSERT_NE(fc, nullptr);
    // These vx settings are expected on a node whose layers are quantised; the float test further
    // down expects overflow_policy 0 instead.
    EXPECT_EQ(fc->vx.overflow_policy, OVXLIB_OVERFLOW_SATURATE);
    EXPECT_EQ(fc->vx.rounding_policy, OVXLIB_ROUNDING_NEAREST_EVEN);
    EXPECT_EQ(fc->vx.accumulator_bits, 32u);
    EXPECT_EQ(fc->vx.accumulator_enable, 1u);
    EXPECT_EQ(fc->vx.down_scale_size_rounding, OVXLIB_DOWN_SCALE_FLOOR);
}

TEST(Types, PerChannelConstantTakesItsAxisOrTheDefaultDimension)
{
    // Each row gives a stored axis, the constant's name and the expected channel_dim. Axis 2 is
    // kept, while 5 and -1 fall outside the rank-4 shape and give 3 for "w". For "depthwise_w" the
    // out-of-range 7 gives 2.
    for (auto [axis, name, want] : {std::tuple{int8_t{2}, "w", 2}, {int8_t{5}, "w", 3}, {int8_t{-1}, "w", 3},
                                    {int8_t{7}, "depthwise_w", 2}}) {
        Layer x = quantised(input("x", {1, 3, 3, 2}), NN_TYPE_I8, {0.5f}, {0});
        Layer w = constant_q8(name, NN_TYPE_I8, {1, 1, 2, 3}, pattern_i8(6), {0.1f, 0.2f, 0.3f}, {0, 0, 0});
        w.axis = axis;
        Layer c = quantised(op("c", NN_LAYER_CONV2D, {1, 3, 3, 3}, {0, 1}, {list("strides", {1, 1, 1, 1})}),
                            NN_TYPE_I8, {0.5f}, {0});
        Built b(placed({x, w, c}));
        ASSERT_NE(b.graph, nullptr) << b.streams.err;
        const ovxlib_tensor_attr& a = b.layer_attr(1);
        EXPECT_EQ(a.quant.type, OVXLIB_QUANT_PER_CHANNEL);
        EXPECT_EQ(a.quant.scale_count, 3u);
        EXPECT_EQ(a.quant.zero_point_count, 3u);
        EXPECT_EQ(a.quant.channel_dim, want) << "axis " << int{axis} << " " << name;
        // Unlike an image, the per-channel constant's sizes stay in the model's order and its
        // format is NHWC.
        EXPECT_EQ(b.sizes(b.ids[1]), (std::vector<uint32_t>{1, 1, 2, 3}));
        EXPECT_EQ(a.fmt, OVXLIB_FMT_NHWC);
    }
}

TEST(Types, DatatypeZeroOrAbsentIsFloat32WithoutQuantisation)
{
    // false leaves datatype unset; true stores 0. Both must give float32 tensors with no
    // quantisation.
    for (bool stored : {false, true}) {
        Layer x = input("x", {1, 4});
        Layer r = op("r", NN_LAYER_RELU, {1, 4}, {0});
        if (stored)
            x.datatype = r.datatype = 0;
        Built b(placed({x, r}));
        ASSERT_NE(b.graph, nullptr) << b.streams.err;
        for (size_t l : {0, 1}) {
            EXPECT_EQ(b.layer_attr(l).type, OVXLIB_TYPE_FLOAT32);
            EXPECT_EQ(b.layer_attr(l).quant.type, OVXLIB_QUANT_NONE);
        }
        EXPECT_EQ(b.node(0).vx.overflow_policy, 0);
    }
}

TEST(Types, QuantisedLayerWithoutParametersTakesThePreviousLayers)
{
    // Layer r declares U8 but carries no scales or zero points, so it takes the 10 of layer 0.
    Layer x = quantised(input("x", {1, 4}), NN_TYPE_U8, {0.5f}, {10});
    Layer r = op("r", NN_LAYER_RELU, {1, 4}, {0});
    r.datatype = NN_TYPE_U8;
    Built b(placed({x, r}));
    ASSERT_NE(b.graph, nullptr);
    EXPECT_EQ(b.layer_attr(1).quant.zero_point, 10);
    // A first layer has no previous layer: refused (silently without debug).
    Layer bare_in = input("x", {1, 4});
    bare_in.datatype = NN_TYPE_U8;
    Built none(placed({bare_in, r}));
    EXPECT_EQ(none.graph, nullptr);
    EXPECT_EQ(none.streams.err, std::string(kFailed) + "input, name:x\n");
}

TEST(Reshape, OneByOneFlattenIsAReshapeAndAFeatureMapFlattenAPermute)
{
    // The flatten reads the relu's output, an NCHW tensor when the image has several channels, and
    // reshapes it to hw*hw*c values.
    auto flatten = [](int32_t hw, int32_t c) {
        return placed({image({1, hw, hw, c}), op("r", NN_LAYER_RELU, {1, hw, hw, c}, {0}),
                       op("f", NN_LAYER_RESHAPE, {1, hw * hw * c}, {1})});
    };
    // At 1x1 the NCHW and NHWC orders hold the same 64 values in the same order, so a plain
    // reshape is expected.
    Built one(flatten(1, 64));
    ASSERT_NE(one.graph, nullptr);
    const ovxlib_node* n = one.producer(one.ids[2]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->op, OVXLIB_OP_RESHAPE);
    EXPECT_EQ(one.sizes(one.ids[2]), (std::vector<uint32_t>{64, 1}));

    // At 7x7 the values must be put back in NHWC order, so a 4-dimension permute with perm {2, 0,
    // 1, 3} is expected. Its output is 7 * 7 * 64 = 3136 values, marked NHWC.
    Built map(flatten(7, 64));
    ASSERT_NE(map.graph, nullptr);
    n = map.producer(map.ids[2]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->op, OVXLIB_OP_PERMUTE);
    EXPECT_EQ(n->param.permute.dim_count, 4u);
    EXPECT_EQ(std::vector<uint32_t>(n->param.permute.perm, n->param.permute.perm + 4),
              (std::vector<uint32_t>{2, 0, 1, 3}));
    EXPECT_EQ(map.sizes(map.ids[2]), (std::vector<uint32_t>{3136, 1}));
    EXPECT_EQ(map.layer_attr(2).fmt, OVXLIB_FMT_NHWC);
}

TEST(Constants, DeconvolutionWeightsAreRearranged)
{
    // Data shape [s0, s1, s2, s3] = [2, 2, 2, 2]: byte (r, q, k, j) at
    // 8r + 4q + 2k + j moves to 8r + 4j + 2q + k, then each run of 4 is
    // reversed.  Bytes 0..15 in: worked by hand.
    std::vector<int8_t> bytes(16);
    for (int i = 0; i < 16; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<int8_t>(i);
    // Expected bytes after the move and the per-run reversal described above. For example, byte 1
    // (r=0, q=0, k=0, j=1) moves to 4, and the first run 0, 2, 4, 6 reverses to 6, 4, 2, 0.
    const std::vector<uint8_t> want = {6, 4, 2, 0, 7, 5, 3, 1, 14, 12, 10, 8, 15, 13, 11, 9};
    Layer x = quantised(input("x", {1, 2, 2, 2}), NN_TYPE_U8, {0.5f}, {0});
    Layer w = quantised(kfm::layer("w", NN_LAYER_CONSTANT, {2, 2, 2, 2}), NN_TYPE_U8, {0.5f}, {0});
    Parameter data = kfm::parameter("data");
    data.shape = std::vector<int32_t>{2, 2, 2, 2};
    data.data_raw = std::vector<uint8_t>(bytes.begin(), bytes.end());
    w.parameters = std::vector<Parameter>{data};
    Layer d = quantised(op("d", NN_LAYER_DECONV2D, {1, 4, 4, 2}, {0, 1}, {list("strides", {1, 2, 2, 1})}),
                        NN_TYPE_U8, {0.5f}, {0});
    Built b(placed({x, w, d}));
    ASSERT_NE(b.graph, nullptr) << b.streams.err;
    ASSERT_EQ(vsi_nn_SetupGraph(b.graph, 0), 0);
    ovxlib_tensor* t = vsi_nn_GetTensor(b.graph, b.ids[1]);
    EXPECT_EQ(t->attr.fmt, OVXLIB_FMT_NCHW);
    // The buffer returned here is released with vsi_nn_Free after the comparison.
    uint8_t* held = vsi_nn_ConvertTensorToData(b.graph, t);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(held, held + 16), want);
    vsi_nn_Free(held);
    // A quantised deconvolution pads by one on every side.
    const ovxlib_node* n = b.producer(b.layer_attr(2).is_virtual ? b.ids[2] : b.producer(b.ids[2])->inputs[0]);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::vector<uint32_t>(n->param.deconv.pad, n->param.deconv.pad + 4), (std::vector<uint32_t>{1, 1, 1, 1}));
}

TEST(Constants, PerChannelOperandOfAnImageBroadcastsOverWidthAndHeight)
{
    // A 4-value constant added to a 4-channel image is laid out as sizes {1, 1, 4, 1}, its values
    // along C with width and height 1, so it broadcasts per channel.
    Built b(placed({image({1, 3, 2, 4}), constant_f32("b", {4}, {1, 2, 3, 4}), op("a", NN_LAYER_ADD, {1, 3, 2, 4}, {0, 1})}));
    ASSERT_NE(b.graph, nullptr);
    EXPECT_EQ(b.sizes(b.ids[1]), (std::vector<uint32_t>{1, 1, 4, 1}));
    EXPECT_EQ(b.layer_attr(1).fmt, OVXLIB_FMT_NCHW);
}

TEST(Constants, UnconsumedConstantCreatesNoTensor)
{
    // The relu reads only layer 0, so constant k gets no id. The two tensors are the input and the
    // relu's result.
    Built b(placed({image({1, 4}), constant_f32("k", {2}, {1, 2}), op("r", NN_LAYER_RELU, {1, 4}, {0})}));
    ASSERT_NE(b.graph, nullptr);
    EXPECT_EQ(b.ids[1], kNone);
    EXPECT_EQ(b.graph->tensor_count, 2u);
}

// ---- Outputs ---------------------------------------------------------------

TEST(Outputs, WithoutListOrWithOneEntryTheLastLayerIsTheOnlyOutput)
{
    // Variant 0 has no outputs list, 1 lists only layer 1 and 2 lists nothing. In every variant
    // only the last layer is an output, and layer 1 stays virtual.
    for (int variant = 0; variant < 3; ++variant) {
        kfm::Model m = placed({image({1, 4}), op("a", NN_LAYER_RELU, {1, 4}, {0}), op("b", NN_LAYER_SIGMOID, {1, 4}, {1})});
        if (variant == 1)
            m.outputs = std::vector<uint32_t>{1};
        if (variant == 2)
            m.outputs = std::vector<uint32_t>{};
        Built b(m);
        ASSERT_NE(b.graph, nullptr) << b.streams.err;
        ASSERT_EQ(b.graph->output_count, 1u);
        EXPECT_EQ(b.graph->output_ids[0], b.ids[2]);
        EXPECT_EQ(b.layer_attr(1).is_virtual, 1);
        EXPECT_EQ(b.layer_attr(2).is_virtual, 0);
    }
}

TEST(Outputs, ListedLayersAreRegisteredInOrder)
{
    kfm::Model m = placed({image(), op("a", NN_LAYER_RELU, {1, 6, 5, 3}, {0}), op("b", NN_LAYER_SIGMOID, {1, 6, 5, 3}, {1})});
    // With two entries both listed layers become outputs in list order. Layer 1, an NCHW image, is
    // handed out permuted back to NHWC sizes {3, 5, 6, 1}.
    m.outputs = std::vector<uint32_t>{1, 2};
    Built b(m);
    ASSERT_NE(b.graph, nullptr) << b.streams.err;
    ASSERT_EQ(b.graph->output_count, 2u);
    EXPECT_EQ(b.graph->output_ids[0], b.ids[1]);
    EXPECT_EQ(b.graph->output_ids[1], b.ids[2]);
    EXPECT_EQ(b.layer_attr(1).fmt, OVXLIB_FMT_NHWC);
    EXPECT_EQ(b.sizes(b.ids[1]), (std::vector<uint32_t>{3, 5, 6, 1}));
}

// ---- Messages and refusals -------------------------------------------------

TEST(Messages, NullArgumentsAndWrongIdentifier)
{
    // A one-layer model serialised to bytes, the form model2graph reads.
    kfm::Buffer buf = kfm::write(placed({image({1, 4})}));
    ovxlib_context* ctx = vsi_nn_CreateContext();
    uint32_t ids[2];
    ovxlib_graph* g = nullptr;
    // Each null argument is reported by its own line, and no graph is returned.
    Streams s = capture([&] { g = model2graph(buf.data(), nullptr, ids); });
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(s.err, "[ERROR]NULL VX context in model2graph\n");
    s = capture([&] { g = model2graph(nullptr, ctx, ids); });
    EXPECT_EQ(s.err, "[ERROR]NULL KFM model in model2graph\n");
    s = capture([&] { g = model2graph(buf.data(), ctx, nullptr); });
    EXPECT_EQ(s.err, "[ERROR]NULL VSI Tensor ID array in model2graph\n");
    kfm::Buffer bad = buf.copy();
    // With byte 7 of a copy altered, model2graph returns null and writes to neither stream.
    bad.data()[7] = 'y';
    s = capture([&] { g = model2graph(bad.data(), ctx, ids); });
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(s.err + s.out, "");
    // None of the refused calls above leaves a graph alive.
    EXPECT_EQ(ovxlib_test_live_graphs(), 0u);
    vsi_nn_ReleaseContext(&ctx);
}

TEST(Messages, UnsupportedLayerGivesBothLines)
{
    Built b(placed({image({1, 4}), op("g", NN_LAYER_GRU, {1, 4}, {0})}));
    EXPECT_EQ(b.graph, nullptr);
    // An unsupported layer type gives a general line and then the node-failure line naming the
    // type and layer.
    EXPECT_EQ(b.streams.err, "[ERROR]Unsupported KFM operation\n[ERROR]Failed to create VX node of type:gru, name:g\n");
    EXPECT_EQ(ovxlib_test_live_graphs(), 0u);
}

TEST(Messages, SeventeenInputConcatFailsTheGraph)
{
    // Seventeen inputs, all layer 0, exceed the limit of 16 named in the message on the output
    // stream.
    std::vector<uint32_t> ins(17, 0);
    Built b(placed({image({1, 4}), op("c", NN_LAYER_CONCAT, {1, 68}, ins, {integer("axis", 1)})}));
    EXPECT_EQ(b.graph, nullptr);
    EXPECT_EQ(b.streams.out, "korvel_CreateNeuralNode [c] requested 17 tensors to concatenate but maximum is 16\n");
    EXPECT_EQ(b.streams.err, std::string(kFailed) + "concat, name:c\n");
}

TEST(Messages, MissingParametersSkipOrFail)
{
    // built tells whether a graph results, and out and err are the exact expected stream contents.
    // These messages end in "\r\n", while the node-failure line ends in "\n".
    struct Row {
        Layer layer;
        bool built;
        const char* out;
        const char* err;
    };
    // A reduce-mean or pad lacking a list is skipped and the graph is still built. A bare "groups"
    // also skips the convolution, with only an error line. A missing strides, ksize, pooling or
    // axis, or an unknown activation, fails the whole graph.
    const std::vector<Row> rows = {
        {op("r", NN_LAYER_REDUCE_MEAN, {1, 1}, {0}), true, "korvel_CreateNeuralNode [r] missing required parameter: axes\r\n", ""},
        {op("p", NN_LAYER_PAD, {1, 4}, {0}, {list("tail", {0, 0, 0, 0})}), true,
         "korvel_CreateNeuralNode [p] missing required parameter: head\r\n", ""},
        {op("p", NN_LAYER_PAD, {1, 4}, {0}, {list("head", {0, 0, 0, 0})}), true,
         "korvel_CreateNeuralNode [p] missing required parameter: tail\r\n", ""},
        {op("c", NN_LAYER_CONV2D, {1, 4}, {0, 0}), false, "korvel_CreateNeuralNode [c] missing required parameter: strides\r\n",
         "[ERROR]Failed to create VX node of type:conv2d, name:c\n"},
        {op("c", NN_LAYER_CONV2D, {1, 4}, {0, 0}, {list("strides", {1, 1, 1, 1}), bare("groups")}), true, "",
         "missing data from groups paramter\r\n"},
        {op("c", NN_LAYER_CONV2D, {1, 4}, {0, 0}, {list("strides", {1, 1, 1, 1}), text("activation", "GELU")}), false, "",
         "unsupported activation for conv: GELU\r\n[ERROR]Failed to create VX node of type:conv2d, name:c\n"},
        {op("p", NN_LAYER_POOL2D, {1, 4}, {0}, {list("strides", {1, 1, 1, 1})}), false,
         "korvel_CreateNeuralNode [p] missing required parameter: ksize\r\n", "[ERROR]Failed to create VX node of type:pool2d, name:p\n"},
        {op("p", NN_LAYER_POOL2D, {1, 4}, {0}, {list("ksize", {1, 1, 1, 1})}), false,
         "korvel_CreateNeuralNode [p] missing required parameter: strides\r\n", "[ERROR]Failed to create VX node of type:pool2d, name:p\n"},
        {op("p", NN_LAYER_POOL2D, {1, 4}, {0}, {list("ksize", {1, 1, 1, 1}), list("strides", {1, 1, 1, 1})}), false,
         "korvel_CreateNeuralNode [p] missing required parameter: pooling\r\n", "[ERROR]Failed to create VX node of type:pool2d, name:p\n"},
        {op("c", NN_LAYER_CONCAT, {1, 4}, {0}), false, "korvel_CreateNeuralNode [c] missing required parameter: axis\r\n",
         "[ERROR]Failed to create VX node of type:concat, name:c\n"},
    };
    for (const Row& r : rows) {
        kfm::Model m = placed({image({1, 4}), r.layer});
        m.outputs = std::vector<uint32_t>{0, 1};  // the skipped layer's slot stays empty
        Built b(m);
        EXPECT_EQ(b.graph != nullptr, r.built) << *r.layer.name << " " << b.streams.err;
        EXPECT_EQ(b.streams.out, r.out);
        EXPECT_EQ(b.streams.err, r.err);
        if (r.built) {
            // A skipped layer gets no tensor, and as an output it leaves its slot without an id.
            EXPECT_EQ(b.ids[1], kNone);
        }
    }
}

TEST(Messages, ConstantWithoutDataOrShape)
{
    // no_data has no parameters at all; no_shape has float data but no shape on it.
    Layer no_data = kfm::layer("k", NN_LAYER_CONSTANT, {2});
    Layer no_shape = kfm::layer("k", NN_LAYER_CONSTANT, {2});
    Parameter p = kfm::parameter("data");
    p.data_f32 = std::vector<float>{1, 2};
    no_shape.parameters = std::vector<Parameter>{p};
    // Each fault prints its own line first, followed by the node-failure line for the constant.
    for (auto [layer, line] : {std::pair{no_data, "[ERROR] constant k missing required data parameter\r\n"},
                               {no_shape, "[ERROR] constant k missing data shape attribute\r\n"}}) {
        Built b(placed({image({1, 2}), layer, op("a", NN_LAYER_ADD, {1, 2}, {0, 1})}));
        EXPECT_EQ(b.graph, nullptr);
        EXPECT_EQ(b.streams.err, std::string(line) + kFailed + "constant, name:k\n");
    }
}

// Faults of the model that would make the graph read past a list, read a
// tensor that does not exist or compute something else: each is refused
// with one line naming the layer.
struct Refusal {
    // Suffix of the test name.
    const char* name;
    // Each test calls this to build its model afresh.
    std::function<kfm::Model()> model;
    // Name expected inside the "korvel_CreateNeuralNode [...]" part of the refusal line.
    const char* layer;
    const char* reason;  // part of the refusal line
};

// Float weights of shape {4, 2} with 8 values, shared by the dense and matmul refusals.
Layer dense_w() { return constant_f32("w", {4, 2}, pattern(8)); }

std::vector<Refusal> refusals()
{
    std::vector<Refusal> r;
    // Two input layers, but the inputs list has one entry, so the second input finds no slot.
    r.push_back({"SecondInputLayerWithOneSlot",
                 [] {
                     kfm::Model m = placed({image({1, 4}), input("y", {1, 4}), op("a", NN_LAYER_ADD, {1, 4}, {0, 1})});
                     m.inputs = std::vector<uint32_t>{0};
                     return m;
                 },
                 "y", "graph reserves 1 inputs"});
    // An empty inputs list reserves one slot, as a one-entry list does.
    r.push_back({"EmptyInputsListCountsAsOne",
                 [] {
                     kfm::Model m = placed({image({1, 4}), input("y", {1, 4}), op("a", NN_LAYER_ADD, {1, 4}, {0, 1})});
                     m.inputs = std::vector<uint32_t>{};
                     return m;
                 },
                 "y", "graph reserves 1 inputs"});
    // The pad carries neither head nor tail, so it is skipped as in MissingParametersSkipOrFail,
    // and the relu reads a layer with no tensor.
    r.push_back({"ConsumerOfASkippedLayer",
                 [] {
                     return placed({image({1, 4}), op("p", NN_LAYER_PAD, {1, 4}, {0}), op("r", NN_LAYER_RELU, {1, 4}, {1})});
                 },
                 "r", "reads layer 1, which has no tensor"});
    // Layer 1 is the add itself, so its second operand is not an earlier layer.
    r.push_back({"InputNotAnEarlierLayer",
                 [] { return placed({image({1, 4}), op("a", NN_LAYER_ADD, {1, 4}, {0, 1})}); }, "a",
                 "reads layer 1, which is not an earlier layer"});
    // A dense layer needs a bias as its third input.
    r.push_back({"DenseWithoutBias",
                 [] { return placed({image({1, 4}), dense_w(), op("d", NN_LAYER_DENSE, {1, 2}, {0, 1})}); }, "d",
                 "has 2 inputs, needs at least 3"});
    r.push_back({"MatmulTransposeFlag",
                 [] {
                     return placed({image({1, 4}), dense_w(), op("m", NN_LAYER_MATMUL, {1, 2}, {0, 1}, {bare("transpose_b")})});
                 },
                 "m", "transposed matmul operands"});
    // The weights come from a relu rather than a constant, so there is no data to build them from.
    r.push_back({"WeightsWithoutData",
                 [] {
                     return placed({image({1, 4}), op("w", NN_LAYER_RELU, {4, 2}, {0}), op("m", NN_LAYER_MATMUL, {1, 2}, {0, 1})});
                 },
                 "m", "weights layer 1 has no data"});
    r.push_back({"ConvWeightsOfThreeDimensions",
                 [] {
                     return placed({image({1, 3, 3, 2}), constant_f32("w", {1, 2, 4}, pattern(8)),
                                    op("c", NN_LAYER_CONV2D, {1, 3, 3, 4}, {0, 1}, {list("strides", {1, 1, 1, 1})})});
                 },
                 "c", "weights have 3 dimensions, need 4"});
    // Lists read by NHWC position need entries 1 and 2, so two entries are too few.
    r.push_back({"ShortStrides",
                 [] {
                     return placed({image({1, 3, 3, 2}), constant_f32("w", {1, 1, 2, 4}, pattern(8)),
                                    op("c", NN_LAYER_CONV2D, {1, 3, 3, 4}, {0, 1}, {list("strides", {1, 1})})});
                 },
                 "c", "parameter strides has 2 entries, needs 3"});
    r.push_back({"ShortPadHead",
                 [] {
                     return placed({image({1, 3, 3, 2}), op("p", NN_LAYER_PAD, {1, 4, 3, 2}, {0},
                                                             {list("head", {0, 1}), list("tail", {0, 0, 0, 0})})});
                 },
                 "p", "parameter head has 2 entries, needs 3"});
    // The slice lists four axes but a head of two entries. The expected reason speaks of the axes.
    r.push_back({"ShortSliceHead",
                 [] {
                     return placed({image({1, 4, 4, 2}), op("s", NN_LAYER_SLICE, {1, 2, 4, 2}, {0},
                                                             {list("axes", {0, 1, 2, 3}), list("head", {0, 1}),
                                                              list("tail", {1, 3, 4, 2})})});
                 },
                 "s", "needs axes 0 to 3 in order"});
    r.push_back({"FewerScalesThanZeroPoints",
                 [] {
                     return placed({quantised(input("x", {1, 4}), NN_TYPE_U8, {0.5f}, {1, 2}), op("r", NN_LAYER_RELU, {1, 4}, {0})});
                 },
                 "x", "has 1 scales for 2 zero points"});
    // Shape {2, 3} needs 6 floats, 24 bytes, but only 3 floats, 12 bytes, are given.
    r.push_back({"ConstantDataShorterThanItsShape",
                 [] {
                     Layer k = constant_f32("k", {2, 3}, {1, 2, 3});
                     return placed({image({1, 4}), k, op("m", NN_LAYER_MATMUL, {1, 3}, {0, 1})});
                 },
                 "k", "has 12 bytes of data for 24"});
    // Any nonzero panel_size on a constant is refused.
    r.push_back({"PanelPackedConstant",
                 [] {
                     Layer k = dense_w();
                     k.panel_size = 4;
                     return placed({image({1, 4}), k, op("m", NN_LAYER_MATMUL, {1, 2}, {0, 1})});
                 },
                 "w", "packed in panels"});
    // Tensors are limited to four dimensions, so the rank-5 input x is refused.
    r.push_back({"RankAboveFour",
                 [] { return placed({image({1, 1, 2, 2, 2}), op("r", NN_LAYER_RELU, {1, 1, 2, 2, 2}, {0})}); }, "x",
                 "has rank 5"});
    r.push_back({"NegativeConcatAxis",
                 [] { return placed({image({1, 4}), op("c", NN_LAYER_CONCAT, {1, 8}, {0, 0}, {integer("axis", -1)})}); },
                 "c", "parameter axis"});
    // For a rank-2 NHWC input only axes 0 and 1 exist.
    r.push_back({"ConcatAxisBeyondRankOfNhwcInput",
                 [] { return placed({image({1, 4}), op("c", NN_LAYER_CONCAT, {1, 8}, {0, 0}, {integer("axis", 2)})}); },
                 "c", "concatenates along axis 2 of a rank 2 tensor"});
    r.push_back({"NegativeReduceAxis",
                 [] { return placed({image(), op("r", NN_LAYER_REDUCE_MEAN, {1, 6, 5, 1}, {0}, {list("axes", {-1})})}); },
                 "r", "reduces axis -1"});
    return r;
}

class Refused : public testing::TestWithParam<Refusal> {};

TEST_P(Refused, OneLineNamingTheLayerAndNoGraph)
{
    const Refusal& r = GetParam();
    // The count is taken before and compared after, so the check holds whatever earlier tests left
    // alive.
    const uint32_t live = ovxlib_test_live_graphs();
    Built b(r.model());
    EXPECT_EQ(b.graph, nullptr);
    EXPECT_NE(b.streams.err.find(refusal(r.layer)), std::string::npos) << b.streams.err;
    EXPECT_NE(b.streams.err.find(r.reason), std::string::npos) << b.streams.err;
    EXPECT_NE(b.streams.err.find(kFailed), std::string::npos);
    EXPECT_EQ(ovxlib_test_live_graphs(), live);
}

INSTANTIATE_TEST_SUITE_P(Builder, Refused, testing::ValuesIn(refusals()),
                         [](const testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(Skipping, PadAbsorbedByTheNextLayerIsNotBuilt)
{
    // The convolution reads the pad's result as its input and repeats the pad's head and tail
    // itself, with alt_input 0.
    Layer c = op("c", NN_LAYER_CONV2D, {1, 4, 4, 2}, {2, 1},
                 {list("strides", {1, 1, 1, 1}), list("head", {0, 1, 1, 0}), list("tail", {0, 1, 1, 0}), integer("alt_input", 0)});
    Built b(placed({image({1, 4, 4, 2}), constant_f32("w", {3, 3, 2, 2}, pattern(36)),
                    op("p", NN_LAYER_PAD, {1, 6, 6, 2}, {0}, {list("head", {0, 1, 1, 0}), list("tail", {0, 1, 1, 0})}), c}));
    ASSERT_NE(b.graph, nullptr) << b.streams.err;
    // The pad gets no tensor and no PAD node, and the convolution reads the graph input directly
    // with pads {1, 1, 1, 1}. Its output is permuted back, so it is found as the producer of that
    // permute's input.
    EXPECT_EQ(b.ids[2], kNone);
    for (uint32_t i = 0; i < b.node_count(); ++i)
        EXPECT_NE(b.node(i).op, OVXLIB_OP_PAD);
    const ovxlib_node* conv = b.producer(b.producer(b.ids[3])->inputs[0]);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->op, OVXLIB_OP_CONV2D);
    EXPECT_EQ(conv->inputs[0], b.ids[0]);
    EXPECT_EQ(std::vector<uint32_t>(conv->param.conv.pad, conv->param.conv.pad + 4), (std::vector<uint32_t>{1, 1, 1, 1}));
}

TEST(Failures, EveryFailingStandInCallLeavesNoGraph)
{
    // A chain of pad, slice and reduce-mean makes several tensors and nodes, giving each failing
    // call several places to fail.
    kfm::Model m = placed({image({1, 4, 4, 2}), op("p", NN_LAYER_PAD, {1, 6, 6, 2}, {0}, {list("head", {0, 1, 1, 0}), list("tail", {0, 1, 1, 0})}),
                           op("s", NN_LAYER_SLICE, {1, 2, 2, 2}, {1}, {list("axes", {0, 1, 2, 3}), list("head", {0, 1, 1, 0}), list("tail", {1, 3, 3, 2})}),
                           op("r", NN_LAYER_REDUCE_MEAN, {1, 1, 1, 2}, {2}, {list("axes", {1, 2})})});
    for (ovxlib_test_call call : {OVXLIB_CALL_CREATE_GRAPH, OVXLIB_CALL_ADD_TENSOR, OVXLIB_CALL_ADD_NODE}) {
        // The chosen call fails on its nth use, for n from 1 to 8. The state is reset before each
        // build and after it, so the failure touches only that one build.
        for (uint32_t n = 1; n <= 8; ++n) {
            ovxlib_test_reset();
            ovxlib_test_fail_call(call, n);
            Built b(m);
            ovxlib_test_reset();
            if (b.graph)
                continue;  // fewer calls than n
            // A build cut short must say why and must release every graph it made.
            EXPECT_NE(b.streams.err, "");
            EXPECT_EQ(ovxlib_test_live_graphs(), 0u);
        }
    }
}

}  // namespace
