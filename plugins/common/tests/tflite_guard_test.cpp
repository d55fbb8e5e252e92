// The TensorFlow Lite model check over files from the test tree's writer:
// every hostile file refused with its reason, every valid fixture of the
// plug-in suites passed, and one fault at a time in an otherwise valid model.
#include "model_guard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "case_name.h"
#include "tflite_writer.h"

namespace {

using tflite_test::BuiltinOp;
using tflite_test::Model;
using tflite_test::Operator;
using tflite_test::Quantization;
using tflite_test::RawOptions;
using tflite_test::Tensor;
using tflite_test::TensorType;
namespace options_type = tflite_test::options_type;

// The check's answer for a byte string ("" when accepted).
std::string refusal(const std::vector<uint8_t>& bytes)
{
    // guard_tflite_model reports acceptance both by its return and by leaving reason empty. The
    // two must agree, and any reason must fit on one line.
    std::string reason;
    const bool ok = guard_tflite_model(bytes.data(), bytes.size(), reason);
    EXPECT_EQ(ok, reason.empty()) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line: " << reason;
    return ok ? "" : reason;
}

// Serialises the model with the test writer first, so each fault case states only the model.
std::string refusal(const Model& m)
{
    return refusal(tflite_test::write(m));
}

// ---- the hostile files -------------------------------------------------------

// What each hostile file must be refused for (a part of the reason).
const std::map<std::string, std::string>& hostile_reasons()
{
    // Maps each hostile file's name to a part of the reason it must give. Built once on first use.
    static const std::map<std::string, std::string> reasons = {
        {"operator_input_past_tensors", "operator 0 (AVERAGE_POOL_2D) reads tensor 7 of 2"},
        {"subgraph_output_past_tensors", "output tensor 9 of 2"},
        {"opcode_index_past_opcodes", "operator 0 names operator code 5 of 1"},
        {"no_opcodes", "no operator codes"},
        {"pool_options_missing", "operator 0 (AVERAGE_POOL_2D) has no Pool2DOptions"},
        {"pool_options_conv_type", "operator 0 (AVERAGE_POOL_2D) has Conv2DOptions options, it takes Pool2DOptions"},
        {"pool_options_none", "operator 0 (AVERAGE_POOL_2D) has no Pool2DOptions"},
        {"conv_options_missing", "operator 0 (CONV_2D) has no Conv2DOptions"},
        {"conv_stride_zero", "operator 0 (CONV_2D) has stride_w 0"},
        {"strided_slice_stride_zero", "operator 0 (STRIDED_SLICE) strides holds 0"},
        {"mean_axis_without_buffer", "operator 0 (MEAN) axis is not a constant"},
        {"detection_without_custom_options", "TFLite_Detection_PostProcess has no custom options"},
        {"negative_builtin_code", "operator code 0: builtin code -100 outside 0..128"},
        {"uint8_seven_scales_three_channels", "tensor 0 has 7 scales for 3 channels"},
        {"transpose_perm_one_element", "operator 0 (TRANSPOSE) permutation holds 1 values for an input of rank 4"},
        {"pad_paddings_one_value", "tensor 1 holds 4 bytes, its shape needs 32"},
        {"average_pool_stride_zero", "operator 0 (AVERAGE_POOL_2D) has stride_w 0"},
        {"tensor_shape_tens_of_gb", "tensor 0 needs more than 268435456 bytes"},
    };
    return reasons;
}

// The counts must match and every file must find an entry, so a hostile file added without an
// expected reason fails here.
TEST(TfliteGuard, RefusesEveryHostileFileWithItsReason)
{
    const auto files = tflite_test::hostile_models();
    EXPECT_EQ(files.size(), hostile_reasons().size());
    for (const tflite_test::HostileModel& m : files) {
        SCOPED_TRACE(m.name);
        auto expected = hostile_reasons().find(m.name);
        ASSERT_NE(expected, hostile_reasons().end()) << "no expected reason for " << m.name;
        // Only a substring is required, so a reason may carry more detail than the map gives.
        EXPECT_NE(refusal(m.bytes).find(expected->second), std::string::npos)
            << refusal(m.bytes) << "\nexpected: " << expected->second;
    }
}

// ---- valid models ------------------------------------------------------------

// A pool of int8 weights quantised per output channel (convolution filter).
Model per_channel_conv()
{
    // The filter is tensor 1 of the convolution model.
    Model m = tflite_test::conv_model();
    Tensor& filter = m.tensors[1];
    filter.type = TensorType::int8;
    // 2 x 3 x 3 x 3 = 54 int8 weights of value 1, one byte each.
    filter.data.assign(2 * 3 * 3 * 3, 1);
    // Two scales and two zero points for two output channels, quantised along dimension 0.
    filter.quantization = Quantization({0.5f, 0.25f}, {0, 0}, 0);
    return m;
}

TEST(TfliteGuard, PassesEveryValidFixtureOfTheSuites)
{
    using tflite_test::pool_model;
    // Every tensor gets one scale of 1/256 and a zero point of 0, the quantisation int16 tensors
    // are given here.
    Model int16 = pool_model(TensorType::int16);
    for (Tensor& t : int16.tensors)
        t.quantization = Quantization({1.0f / 256}, {0});
    Model batch_signature = pool_model(TensorType::float32);
    // A -1 batch in the shape signature must not be taken as a negative extent.
    batch_signature.tensors[0].shape_signature = {-1, 4, 4, 3};
    Model old_file = pool_model(TensorType::float32);
    old_file.operators[0].builtin_code = 0;  // only the byte field, as older writers had it
    // The five-argument form sets height, width, channels and the number of outputs.
    const std::vector<std::pair<std::string, Model>> models = {
        {"float32 pool", pool_model(TensorType::float32)},
        {"uint8 pool", pool_model(TensorType::uint8)},
        {"int8 pool", pool_model(TensorType::int8)},
        {"uint8 two outputs", pool_model(TensorType::uint8, 4, 4, 3, 2)},
        {"four outputs", pool_model(TensorType::float32, 4, 4, 3, 4)},
        {"five outputs", pool_model(TensorType::float32, 4, 4, 3, 5)},
        {"five channels", pool_model(TensorType::float32, 4, 4, 5)},
        {"one channel", pool_model(TensorType::float32, 4, 4, 1)},
        {"benchmark side", pool_model(TensorType::float32, 224, 224, 16)},
        {"int16 pool", int16},
        {"add", tflite_test::add_model()},
        {"softmax", tflite_test::softmax_model()},
        {"conv", tflite_test::conv_model()},
        {"per-channel int8 filter", per_channel_conv()},
        {"batch -1 in the shape signature", batch_signature},
        {"byte field only", old_file},
    };
    // Each model must be accepted with an empty reason.
    for (const auto& [name, model] : models)
        EXPECT_EQ(refusal(model), "") << name;
}

// 1 x 4096 x 4096 x 4 floats x 4 bytes = 268435456 bytes, the same number the outsized hostile
// file's reason names. So the bound is inclusive.
TEST(TfliteGuard, RefusesATensorAboveTheBound)
{
    // The Arm NN suite's outsized input: 8192 x 8192 x 2 float32 = 512 MiB.
    EXPECT_NE(refusal(tflite_test::pool_model(TensorType::float32, 8192, 8192, 2)).find("needs more than"),
              std::string::npos);
    // 256 MiB exactly is allowed: 1 x 4096 x 4096 x 4 float32.
    EXPECT_EQ(refusal(tflite_test::pool_model(TensorType::float32, 4096, 4096, 4)), "");
}

// ---- bytes that are not a model ----------------------------------------------

TEST(TfliteGuard, RefusesBytesThatAreNoTensorFlowLiteFlatbuffer)
{
    // A valid serialised pool model that the cases below damage.
    const std::vector<uint8_t> good = tflite_test::write(tflite_test::pool_model(TensorType::float32));
    std::string reason;
    // Null bytes of length 0 are refused, and the reason names the "TFL3" identifier.
    EXPECT_FALSE(guard_tflite_model(nullptr, 0, reason));
    EXPECT_NE(reason.find("TFL3"), std::string::npos);

    std::vector<uint8_t> other_id = good;
    // Byte 4 begins the flatbuffer file identifier, which follows the 4-byte root offset. Changing
    // it gives the identifier refusal.
    other_id[4] = 'X';
    EXPECT_NE(refusal(other_id).find("\"TFL3\""), std::string::npos);
    // 200 filler bytes carry no "TFL3" identifier.
    EXPECT_NE(refusal(std::vector<uint8_t>(200, 0x5A)).find("TFL3"), std::string::npos);

    // Half a file keeps the identifier but fails flatbuffer verification.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    EXPECT_NE(refusal(truncated).find("not a valid flatbuffer"), std::string::npos);

    std::vector<uint8_t> root_past_end = good;
    // Setting the low two bytes of the little-endian root offset makes it at least 0xFFF0, which
    // points past the end of this small model.
    root_past_end[0] = 0xF0;
    root_past_end[1] = 0xFF;
    EXPECT_NE(refusal(root_past_end).find("not a valid flatbuffer"), std::string::npos);

    // Bytes at an odd address are refused, not read misaligned.
    std::vector<uint8_t> shifted(good.size() + 1);
    // The copy starts one byte into the vector, so the model bytes sit at an address offset by one
    // from the vector's start.
    std::memcpy(shifted.data() + 1, good.data(), good.size());
    EXPECT_FALSE(guard_tflite_model(shifted.data() + 1, good.size(), reason));
    EXPECT_NE(reason.find("aligned"), std::string::npos);
}

// Every byte of a valid model set in turn to a few values: the check answers
// each one (under the sanitizers: without reading out of bounds).
TEST(TfliteGuard, AnswersEveryOneByteMutant)
{
    // Each byte of both models is set to each of 5 values, so there are 5 mutants per byte.
    for (const Model& model : {tflite_test::pool_model(TensorType::uint8), tflite_test::conv_model()}) {
        const std::vector<uint8_t> good = tflite_test::write(model);
        int refused = 0;
        for (size_t i = 0; i < good.size(); ++i)
            for (uint8_t value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
                std::vector<uint8_t> mutant = good;
                mutant[i] = value;
                std::string reason;
                // Only the count of refusals is kept. Any answer is acceptable for a single
                // mutant, as long as the check returns.
                refused += guard_tflite_model(mutant.data(), mutant.size(), reason) ? 0 : 1;
            }
        // At least one refusal shows the check does not accept every mutant.
        EXPECT_GT(refused, 0);
    }
}

// ---- one fault at a time -----------------------------------------------------

struct FaultCase {
    // Names the generated test instance.
    std::string label;
    // Builds the model when the test runs, not when the case list is made.
    std::function<Model()> model;
    std::string reason;  // "" when accepted
};

// Starts from the float32 pool model and applies one change to it.
Model pool_with(const std::function<void(Model&)>& change)
{
    Model m = tflite_test::pool_model(TensorType::float32);
    change(m);
    return m;
}

// An int32 tensor with no quantisation whose data is the given values, serialised by int32_bytes.
Tensor ints(const std::string& name, std::vector<int32_t> shape, const std::vector<int32_t>& values)
{
    return {name, std::move(shape), TensorType::int32, std::nullopt, tflite_test::int32_bytes(values)};
}

// input [1,4,4,3] -> op(input, extra...) -> output of `out` shape.
Model single(BuiltinOp code, std::optional<RawOptions> options, std::vector<Tensor> extra,
             std::vector<int32_t> out = {1, 4, 4, 3})
{
    // Tensor 0 is the [1,4,4,3] input, each extra tensor follows as inputs 1 onward, and the
    // output is the last tensor. The subgraph uses tensor 0 as its input and the output as its
    // output.
    Model m;
    m.tensors.push_back({"input", {1, 4, 4, 3}});
    Operator op;
    op.op = code;
    op.options = std::move(options);
    op.inputs = {0};
    for (Tensor& t : extra) {
        op.inputs.push_back(static_cast<int32_t>(m.tensors.size()));
        m.tensors.push_back(std::move(t));
    }
    op.outputs = {static_cast<int32_t>(m.tensors.size())};
    m.tensors.push_back({"output", std::move(out)});
    m.inputs = {0};
    m.outputs = op.outputs;
    m.operators = {op};
    return m;
}

// An options table of the given type with no fields.
RawOptions empty(uint8_t type)
{
    return {type, true, {}};
}

// Option types not named by the writer.
constexpr uint8_t depthwise_options = options_type::depthwise_conv2d, space_to_depth_options = 19,
                  split_options = 35, call_options = 16, transpose_conv_options = 49, space_to_batch_options = 25;

std::vector<FaultCase> fault_cases()
{
    // Turns a raw builtin code into BuiltinOp for codes the enum does not name.
    const auto op = [](int32_t code) { return static_cast<BuiltinOp>(code); };
    return {
        {"tensor names a buffer past the list",
         [] { return pool_with([](Model& m) { m.tensors[1].buffer = 9; }); }, "tensor 1 names buffer 9 of 1"},
        {"operator writes past the tensors",
         [] { return pool_with([](Model& m) { m.operators[0].outputs = {2}; }); }, "writes tensor 2 of 2"},
        {"operator reads no tensor (-1) but writes -1",
         [] { return pool_with([](Model& m) { m.operators[0].outputs = {-1}; }); }, "writes tensor -1 of 2"},
        {"intermediate past the tensors",
         [] { return pool_with([](Model& m) { m.operators[0].intermediates = {5}; }); },
         "has intermediate tensor 5 of 2"},
        {"subgraph input past the tensors", [] { return pool_with([](Model& m) { m.inputs = {-3}; }); },
         "input tensor -3 of 2"},
        {"builtin code past the schema",
         [] { return pool_with([](Model& m) { m.operators[0].builtin_code = 129; }); }, "builtin code 129 outside"},
        {"byte and 32-bit codes disagree",
         [] { return pool_with([](Model& m) { m.operators[0].builtin_code = 17; }); },
         "builtin codes 1 and 17 disagree"},
        {"custom operator without a name",
         [] { return pool_with([](Model& m) { m.operators[0].op = BuiltinOp::custom; }); },
         "custom operator without a name"},
        {"unknown tensor type",
         [] { return pool_with([](Model& m) { m.tensors[1].type = static_cast<TensorType>(12); }); },
         "tensor 1 has unknown type 12"},
        {"negative extent", [] { return pool_with([](Model& m) { m.tensors[0].shape[2] = -1; }); },
         "tensor 0 has extent -1 in dimension 2"},
        {"zero extent", [] { return pool_with([](Model& m) { m.tensors[1].shape[3] = 0; }); },
         "tensor 1 has extent 0 in dimension 3"},
        {"an empty int32 list is fine",
         [] { return pool_with([](Model& m) { m.tensors.push_back({"empty", {0}, TensorType::int32}); }); }, ""},
        {"constant smaller than its shape",
         [] {
             Model m = tflite_test::conv_model();
             // Cutting tensor 2's data to 4 bytes leaves it short of the 8 bytes its shape needs.
             m.tensors[2].data.resize(4);
             return m;
         },
         "tensor 2 holds 4 bytes, its shape needs 8"},
        {"scales and zero points differ",
         [] {
             Model m = tflite_test::pool_model(TensorType::uint8);
             // Three scales with one zero point are refused.
             m.tensors[0].quantization = Quantization({0.5f, 0.5f, 0.5f}, {0});
             return m;
         },
         "tensor 0 has 3 scales and 1 zero points"},
        {"quantised dimension past the rank",
         [] {
             Model m = per_channel_conv();
             // The filter has rank 4, so dimensions 0 to 3 are valid and 4 is past them.
             m.tensors[1].quantization->quantized_dimension = 4;
             return m;
         },
         "tensor 1 is quantised along dimension 4 of 4"},
        {"per-channel scales on uint8",
         [] {
             Model m = tflite_test::pool_model(TensorType::uint8);
             // Per-channel scales along dimension 3 are refused for a UINT8 tensor, though int8
             // with them is accepted.
             m.tensors[0].quantization = Quantization({0.5f, 0.5f, 0.5f}, {0, 0, 0}, 3);
             return m;
         },
         "tensor 0 of type UINT8 is quantised per channel"},
        {"options on an operator that takes none",
         [] {
             return pool_with([](Model& m) {
                 m.operators[0].op = BuiltinOp(14);  // LOGISTIC
                 m.operators[0].pool.reset();
                 m.operators[0].options = RawOptions{options_type::add, true, {}};
             });
         },
         "operator 0 (LOGISTIC) has AddOptions options, it takes none"},
        {"unknown options type",
         [] { return pool_with([](Model& m) { m.operators[0].options = RawOptions{200, false, {}}; }); },
         "has unknown options"},
        {"empty options may be left out",
         [op] { return single(op(39), std::nullopt, {ints("perm", {4}, {0, 2, 1, 3})}, {1, 4, 4, 3}); }, ""},
        {"depthwise dilation 0",
         [] {
             Model m = tflite_test::conv_model();
             m.operators[0].op = BuiltinOp::depthwise_conv_2d;
             // The fourth field is set to 0 and is refused as a dilation factor of 0.
             m.operators[0].options = RawOptions{depthwise_options, true, {{1, 4, 1}, {2, 4, 1}, {3, 4, 1}, {6, 4, 0}}};
             return m;
         },
         "(DEPTHWISE_CONV_2D) has dilation_h_factor 0"},
        {"stride past 16 bits",
         [] {
             Model m = tflite_test::conv_model();
             // 32768 is one past the largest 16-bit signed value; 32767 in the next case is
             // accepted.
             m.operators[0].options = tflite_test::conv2d_options(1, 32768);
             return m;
         },
         "(CONV_2D) has stride_h 32768"},
        {"stride at the 16-bit bound",
         [] {
             Model m = tflite_test::conv_model();
             m.operators[0].options = tflite_test::conv2d_options(32767, 1);
             return m;
         },
         ""},
        {"dilated filter past 16 bits",
         [] {
             Model m = tflite_test::conv_model();
             // A 3-wide filter dilated by 16384 spans 32769, one past the 16-bit range.
             m.operators[0].options = tflite_test::conv2d_options(1, 1, 16384, 1);  // (3 - 1) x 16384 + 1
             return m;
         },
         "(CONV_2D) has a dilated filter width of 32769"},
        {"padding not SAME or VALID",
         [] {
             Model m = tflite_test::conv_model();
             // The first options field is the padding; 2 is neither SAME nor VALID.
             m.operators[0].options->fields[0].value = 2;
             return m;
         },
         "(CONV_2D) has padding 2"},
        {"unknown fused activation",
         [] {
             return pool_with([](Model& m) {
                 m.operators[0].pool.reset();
                 // The fifth field is the fused activation; 6 is refused.
                 m.operators[0].options = RawOptions{options_type::pool2d, true,
                                                     {{1, 4, 1}, {2, 4, 1}, {3, 4, 4}, {4, 4, 4}, {5, 1, 6}}};
             });
         },
         "(AVERAGE_POOL_2D) has fused_activation_function 6"},
        {"max pool filter 0",
         [] {
             return pool_with([](Model& m) {
                 m.operators[0].op = BuiltinOp::max_pool_2d;
                 m.operators[0].pool->filter_h = 0;
             });
         },
         "(MAX_POOL_2D) has filter_height 0"},
        {"transpose conv stride absent",
         [op] {
             // Only the first field is set, so the strides read as 0 and are refused.
             return single(op(67), RawOptions{transpose_conv_options, true, {{1, 4, 1}}},
                           {ints("shape", {4}, {1, 4, 4, 3})});
         },
         "(TRANSPOSE_CONV) has stride_h 0"},
        {"space to depth block 0",
         [op] { return single(op(26), RawOptions{space_to_depth_options, true, {{0, 4, 0}}}, {}); },
         "(SPACE_TO_DEPTH) has block_size 0"},
        {"split into 0",
         [op] {
             // The split's axis tensor is added after the output (index 2) and placed first among
             // the inputs, ahead of the data.
             Model m = single(op(49), RawOptions{split_options, true, {{0, 4, 0}}}, {});
             m.tensors.push_back(ints("axis", {1}, {3}));
             m.operators[0].inputs = {2, 0};
             return m;
         },
         "(SPLIT) has num_splits 0"},
        {"pool of a rank 5 input",
         [] { return pool_with([](Model& m) { m.tensors[0].shape = {1, 4, 4, 3, 1}; }); },
         "(AVERAGE_POOL_2D) input 0 has rank 5, not 4"},
        {"convolution without its filter",
         [] {
             Model m = tflite_test::conv_model();
             // Dropping every input but the data tensor leaves the convolution without its filter.
             m.operators[0].inputs = {0};
             return m;
         },
         "(CONV_2D) lacks its input 1"},
        {"call of a subgraph past the list",
         [op] { return single(op(31), RawOptions{call_options, true, {{0, 4, 3}}}, {}); },
         "(CALL) calls subgraph 3 of 1"},
        {"permutation value past the rank",
         [op] { return single(op(39), empty(options_type::transpose), {ints("perm", {4}, {0, 1, 2, 4})}); },
         "(TRANSPOSE) permutation holds 4 (input of rank 4)"},
        {"paddings not pairs",
         [op] { return single(op(34), empty(options_type::pad), {ints("paddings", {8}, {0, 0, 0, 0, 0, 0, 0, 0})}); },
         "(PAD) paddings has rank 1, not [n,2]"},
        {"paddings of float",
         [op] {
             // 4 x 2 float32 values = 32 bytes, the right size but the wrong type.
             Tensor paddings{"paddings", {4, 2}, TensorType::float32, std::nullopt, std::vector<uint8_t>(32)};
             return single(op(34), empty(options_type::pad), {paddings});
         },
         "(PAD) paddings is of type FLOAT32, not INT32 or INT64"},
        {"pad without its paddings", [op] { return single(op(34), empty(options_type::pad), {}); },
         "(PAD) lacks its paddings"},
        {"valid pad",
         [op] {
             // One row and one column on each side of dimensions 1 and 2 turns 4 x 4 into 6 x 6.
             return single(op(34), empty(options_type::pad), {ints("paddings", {4, 2}, {0, 0, 1, 1, 1, 1, 0, 0})},
                           {1, 6, 6, 3});
         },
         ""},
        {"mean axis past the rank",
         [op] {
             // The input has rank 4, so axis 4 is past its dimensions 0 to 3.
             return single(op(40), RawOptions{options_type::reducer, true, {{0, 1, 1}}}, {ints("axis", {1}, {4})},
                           {1, 4, 4, 1});
         },
         "(MEAN) axis holds 4 (input of rank 4)"},
        {"valid mean",
         [op] {
             // Reducing axes 1 and 2 of [1,4,4,3] gives [1,1,1,3].
             return single(op(40), RawOptions{options_type::reducer, true, {{0, 1, 1}}}, {ints("axis", {2}, {1, 2})},
                           {1, 1, 1, 3});
         },
         ""},
        {"space to batch block 0",
         [op] {
             return single(op(38), empty(space_to_batch_options),
                           {ints("block", {2}, {2, 0}), ints("paddings", {2, 2}, {0, 0, 0, 0})});
         },
         "(SPACE_TO_BATCH_ND) block_shape holds 0"},
        {"strided slice begin of 3 values for rank 4",
         [op] {
             // begin has 3 values while end and strides have 4, matching the input's rank of 4.
             return single(op(45), empty(options_type::strided_slice),
                           {ints("begin", {3}, {0, 0, 0}), ints("end", {4}, {1, 4, 4, 3}),
                            ints("strides", {4}, {1, 1, 1, 1})});
         },
         "(STRIDED_SLICE) begin holds 3 values for an input of rank 4"},
        {"detection operator with its options",
         [] {
             Model m = pool_with([](Model& m) {
                 m.operators[0].op = BuiltinOp::custom;
                 m.operators[0].custom_code = "TFLite_Detection_PostProcess";
                 m.operators[0].pool.reset();
                 // With custom options present, the detection operator is accepted. Without them,
                 // the hostile file of that name is refused.
                 m.operators[0].custom_options = {1, 2, 3};
             });
             return m;
         },
         ""},
    };
}

class TfliteGuardFault : public ::testing::TestWithParam<FaultCase> {};

// An empty expected reason requires acceptance; otherwise the reason must contain the expected
// text.
TEST_P(TfliteGuardFault, AnswersAsExpected)
{
    const FaultCase& c = GetParam();
    const std::string reason = refusal(c.model());
    if (c.reason.empty())
        EXPECT_EQ(reason, "");
    else
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason << "\nexpected: " << c.reason;
}

// Each fault case becomes its own named test through case_name.
INSTANTIATE_TEST_SUITE_P(Cases, TfliteGuardFault, ::testing::ValuesIn(fault_cases()), case_name<FaultCase>);

}  // namespace
