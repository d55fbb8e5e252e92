// Hostile TensorFlow Lite files: each one a valid model but for one fault
// that crashes, hangs or exhausts a library that trusts the file.
#include <cstring>
#include <functional>

#include "tflite_writer.h"

namespace tflite_test {
namespace {

using OptionsType = uint8_t;

RawOptions empty_options(OptionsType type)
{
    // A present but empty table of the given union type, so a reader gets every field's schema
    // default.
    return {type, true, {}};
}

// The pool fixture with its one operator changed.
Model pool_with(const std::function<void(Operator&)>& change)
{
    // The change applies to operator 0, the only operator of a single-output pool model.
    Model m = pool_model(TensorType::float32);
    change(m.operators[0]);
    return m;
}

Model conv_with(const std::function<void(Operator&)>& change)
{
    Model m = conv_model();
    change(m.operators[0]);
    return m;
}

Tensor float_tensor(const std::string& name, std::vector<int32_t> shape)
{
    // Type, quantization and data come from Tensor's default members.
    return {name, std::move(shape)};
}

Tensor int32_tensor(const std::string& name, std::vector<int32_t> shape, const std::vector<int32_t>& values)
{
    // An empty values list gives no data, so the writer points the tensor at the shared empty
    // buffer 0.
    return {name, std::move(shape), TensorType::int32, std::nullopt, int32_bytes(values)};
}

// input -> op(input, constants...) -> output, float32.
Model single_op(BuiltinOp code, RawOptions options, std::vector<int32_t> input_shape,
                std::vector<Tensor> constants, std::vector<int32_t> output_shape)
{
    // Tensor indices follow push order: input 0, constants 1..k, output k+1; with three constants
    // the output is tensor 4.
    Model m;
    m.tensors.push_back(float_tensor("input", std::move(input_shape)));
    Operator op;
    op.op = code;
    op.options = std::move(options);
    op.inputs = {0};
    for (Tensor& t : constants) {
        op.inputs.push_back(static_cast<int32_t>(m.tensors.size()));
        m.tensors.push_back(std::move(t));
    }
    op.outputs = {static_cast<int32_t>(m.tensors.size())};
    m.tensors.push_back(float_tensor("output", std::move(output_shape)));
    m.inputs = {0};
    m.outputs = op.outputs;
    m.operators = {op};
    return m;
}

Model strided_slice_stride_zero()
{
    // The second stride is 0 while begin, end and shapes are otherwise consistent.
    return single_op(BuiltinOp::strided_slice, empty_options(options_type::strided_slice), {1, 4, 4, 3},
                     {int32_tensor("begin", {4}, {0, 0, 0, 0}), int32_tensor("end", {4}, {1, 4, 4, 3}),
                      int32_tensor("strides", {4}, {1, 0, 1, 1})},
                     {1, 4, 4, 3});
}

Model mean_axis_without_buffer()
{
    // ReducerOptions: keep_dims (field 0) true.
    Tensor axis = int32_tensor("axis", {2}, {});
    // The one raw field is id 0, 1 byte wide, value 1.
    return single_op(BuiltinOp::mean, RawOptions{options_type::reducer, true, {{0, 1, 1}}}, {1, 4, 4, 3},
                     {axis}, {1, 1, 1, 3});
}

Model transpose_perm_one_element()
{
    // perm holds one entry for a rank-4 input.
    return single_op(BuiltinOp::transpose, empty_options(options_type::transpose), {1, 2, 3, 4},
                     {int32_tensor("perm", {1}, {0})}, {4, 3, 2, 1});
}

Model pad_paddings_one_value()
{
    // Shape [4,2] asks for 8 int32 values (32 bytes), but only one value (4 bytes) is stored.
    return single_op(BuiltinOp::pad, empty_options(options_type::pad), {1, 2, 2, 3},
                     {int32_tensor("paddings", {4, 2}, {0})}, {1, 2, 2, 3});
}

Model detection_without_custom_options()
{
    Model m;
    // Anchor values cycle through 0.125 * (i % 8), e.g. i = 9 gives 0.125.
    std::vector<float> anchors(6 * 4);
    for (size_t i = 0; i < anchors.size(); ++i)
        anchors[i] = 0.125f * static_cast<float>(i % 8);
    Tensor anchor_tensor = float_tensor("anchors", {6, 4});
    anchor_tensor.data.resize(anchors.size() * sizeof(float));
    std::memcpy(anchor_tensor.data.data(), anchors.data(), anchor_tensor.data.size());
    m.tensors = {float_tensor("boxes", {1, 6, 4}),
                 float_tensor("scores", {1, 6, 3}),
                 anchor_tensor,
                 float_tensor("detection_boxes", {1, 10, 4}),
                 float_tensor("detection_classes", {1, 10}),
                 float_tensor("detection_scores", {1, 10}),
                 float_tensor("num_detections", {1})};
    // The custom operator carries no custom_options bytes at all.
    Operator op;
    op.op = BuiltinOp::custom;
    op.custom_code = "TFLite_Detection_PostProcess";
    op.inputs = {0, 1, 2};
    op.outputs = {3, 4, 5, 6};
    m.operators = {op};
    m.inputs = {0, 1};
    m.outputs = {3, 4, 5, 6};
    return m;
}

Model uint8_seven_scales_three_channels()
{
    Model m = pool_model(TensorType::uint8);
    // Seven scales and zero points are declared against quantized dimension 3.
    m.tensors[0].quantization = Quantization{std::vector<float>(7, 1.0f / 255.0f), std::vector<int64_t>(7, 0), 3};
    return m;
}

Model tensor_shape_tens_of_gb()
{
    // 40000 x 40000 x 4 float32 values: 25.6 GB, pooled to [1,1,1,4].
    return pool_model(TensorType::float32, 40000, 40000, 4);
}

}  // namespace

std::vector<HostileModel> hostile_models()
{
    // Each case is a fully valid model except for the one change its name describes.
    const std::vector<std::pair<std::string, Model>> models = {
        {"operator_input_past_tensors", pool_with([](Operator& op) { op.inputs = {7}; })},
        {"subgraph_output_past_tensors",
         [] {
             Model m = pool_model(TensorType::float32);
             // Tensor 9 is past the end of the pool model's tensor list.
             m.outputs = {9};
             return m;
         }()},
        {"opcode_index_past_opcodes", pool_with([](Operator& op) { op.opcode_index = 5; })},
        {"no_opcodes",
         [] {
             Model m = pool_model(TensorType::float32);
             // The writer then emits an empty operator_codes vector while the operator still names
             // index 0.
             m.opcodes = false;
             return m;
         }()},
        {"pool_options_missing",
         pool_with([](Operator& op) { op.options = RawOptions{options_type::pool2d, false, {}}; })},
        {"pool_options_conv_type", pool_with([](Operator& op) { op.options = conv2d_options(1, 1); })},
        {"pool_options_none", pool_with([](Operator& op) { op.options = RawOptions{options_type::none, false, {}}; })},
        {"conv_options_missing",
         conv_with([](Operator& op) { op.options = RawOptions{options_type::none, false, {}}; })},
        {"conv_stride_zero", conv_with([](Operator& op) { op.options = conv2d_options(0, 0); })},
        {"strided_slice_stride_zero", strided_slice_stride_zero()},
        {"mean_axis_without_buffer", mean_axis_without_buffer()},
        {"detection_without_custom_options", detection_without_custom_options()},
        {"negative_builtin_code", pool_with([](Operator& op) { op.op = static_cast<BuiltinOp>(-100); })},
        {"uint8_seven_scales_three_channels", uint8_seven_scales_three_channels()},
        {"transpose_perm_one_element", transpose_perm_one_element()},
        {"pad_paddings_one_value", pad_paddings_one_value()},
        {"average_pool_stride_zero",
         pool_with([](Operator& op) {
             // pool is set by pool_model, so its strides can be zeroed in place.
             op.pool->stride_w = 0;
             op.pool->stride_h = 0;
         })},
        {"tensor_shape_tens_of_gb", tensor_shape_tens_of_gb()},
    };
    std::vector<HostileModel> out;
    // Serialized here, so callers get bytes and names only.
    for (const auto& [name, model] : models)
        out.push_back({name, write(model)});
    return out;
}

std::vector<uint8_t> hostile_model(const std::string& name)
{
    // Rebuilds every model on each call and returns the first name match; an unknown name gives an
    // empty vector.
    for (const HostileModel& m : hostile_models())
        if (m.name == name)
            return m.bytes;
    return {};
}

}  // namespace tflite_test
