/*
 * Serializes an in-memory Model description into TensorFlow Lite flatbuffer bytes by writing
 * tables by hand with field numbers instead of generated schema code, and supplies the fixture
 * models the tests build on. write() drives the path: buffers and tensors first, then operators
 * with their options union and a deduplicated opcode list, then the single "main" subgraph and the
 * root table with identifier "TFL3". Because the builder works back to front, every child vector,
 * string and table is created before its parent's StartTable, and only one table is open at a
 * time. Optional overrides on Tensor and Operator (buffer, opcode index, raw options, builtin
 * code, opcode presence) let tests emit files that break the schema's rules.
 */
#include "tflite_writer.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

namespace tflite_test {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using Table = Offset<void>;

// The vtable slot of a table's field number n.
constexpr flatbuffers::voffset_t field(int n)
{
    // Vtable slots follow the 2-byte vtable size and 2-byte table size, so field 0 sits at offset
    // 4 and field 3 at offset 10.
    return static_cast<flatbuffers::voffset_t>(4 + 2 * n);
}

// Field numbers of the schema tables written here.
namespace model_f { constexpr int version = 0, operator_codes = 1, subgraphs = 2, description = 3, buffers = 4; }
namespace opcode_f { constexpr int deprecated_builtin_code = 0, custom_code = 1, version = 2, builtin_code = 3; }
namespace subgraph_f { constexpr int tensors = 0, inputs = 1, outputs = 2, operators = 3, name = 4; }
namespace tensor_f { constexpr int shape = 0, type = 1, buffer = 2, name = 3, quantization = 4, shape_signature = 7; }
namespace quant_f { constexpr int scale = 2, zero_point = 3, quantized_dimension = 6; }
namespace operator_f {
// Numbers 6 and 7 of the operator table are skipped; intermediates is field 8.
constexpr int opcode_index = 0, inputs = 1, outputs = 2, options_type = 3, options = 4, custom_options = 5,
              intermediates = 8;
}
namespace buffer_f { constexpr int data = 0; }
namespace pool_f { constexpr int padding = 0, stride_w = 1, stride_h = 2, filter_w = 3, filter_h = 4, activation = 5; }
namespace conv_f { constexpr int padding = 0, stride_w = 1, stride_h = 2, activation = 3, dilation_w = 4, dilation_h = 5; }
namespace softmax_f { constexpr int beta = 0; }

using options_type::none;
// Padding values.
constexpr int8_t padding_same = 0, padding_valid = 1;

Table end(FlatBufferBuilder& b, flatbuffers::uoffset_t start)
{
    return Table(b.EndTable(start));
}

Table write_quantization(FlatBufferBuilder& b, const Quantization& q)
{
    // Both vectors are built before StartTable, since the builder cannot create a vector while a
    // table is open.
    auto scale = b.CreateVector(q.scale);
    auto zero = b.CreateVector(q.zero_point);
    auto start = b.StartTable();
    b.AddOffset(field(quant_f::scale), scale);
    b.AddOffset(field(quant_f::zero_point), zero);
    // A quantized dimension equal to the default 0 is left out of the table; a reader gets 0 back
    // from the schema default.
    b.AddElement<int32_t>(field(quant_f::quantized_dimension), q.quantized_dimension, 0);
    return end(b, start);
}

Table write_tensor(FlatBufferBuilder& b, const Tensor& t, uint32_t buffer)
{
    auto shape = b.CreateVector(t.shape);
    auto name = b.CreateString(t.name);
    // Table() is a null offset, used when the tensor has no quantization.
    Table quant = t.quantization ? write_quantization(b, *t.quantization) : Table();
    auto signature = t.shape_signature.empty() ? Offset<flatbuffers::Vector<int32_t>>()
                                               : b.CreateVector(t.shape_signature);
    auto start = b.StartTable();
    b.AddOffset(field(tensor_f::shape), shape);
    b.AddElement<int8_t>(field(tensor_f::type), static_cast<int8_t>(t.type), 0);
    // An explicit t.buffer overrides the assigned index, which lets a tensor name any buffer, even
    // one that does not exist.
    b.AddElement<uint32_t>(field(tensor_f::buffer), t.buffer.value_or(buffer), 0);
    b.AddOffset(field(tensor_f::name), name);
    if (t.quantization)
        b.AddOffset(field(tensor_f::quantization), quant);
    if (!t.shape_signature.empty())
        b.AddOffset(field(tensor_f::shape_signature), signature);
    return end(b, start);
}

// (union type, options table) of an operator.
std::pair<uint8_t, Table> write_options(FlatBufferBuilder& b, const Operator& op)
{
    // Raw options take precedence over pool, softmax and add; with table false only the union type
    // is written, with no table behind it.
    if (op.options) {
        const RawOptions& o = *op.options;
        if (!o.table)
            return {o.type, Table()};
        auto start = b.StartTable();
        for (const RawOptions::Field& f : o.fields) {
            // The two-argument AddElement stores the value even when it is zero, so raw fields are
            // always present.
            if (f.bytes == 1)
                b.AddElement<int8_t>(field(f.id), static_cast<int8_t>(f.value));
            else
                b.AddElement<int32_t>(field(f.id), f.value);
        }
        return {o.type, end(b, start)};
    }
    if (op.pool) {
        const Pool2D& p = *op.pool;
        auto start = b.StartTable();
        // Padding is stored only when VALID, because SAME equals the default 0.
        b.AddElement<int8_t>(field(pool_f::padding), p.valid ? padding_valid : padding_same, 0);
        b.AddElement<int32_t>(field(pool_f::stride_w), p.stride_w, 0);
        b.AddElement<int32_t>(field(pool_f::stride_h), p.stride_h, 0);
        b.AddElement<int32_t>(field(pool_f::filter_w), p.filter_w, 0);
        b.AddElement<int32_t>(field(pool_f::filter_h), p.filter_h, 0);
        // Activation 0 equals its default, so the field is left out.
        b.AddElement<int8_t>(field(pool_f::activation), 0, 0);
        return {options_type::pool2d, end(b, start)};
    }
    if (op.softmax_beta) {
        auto start = b.StartTable();
        // A beta of exactly 0.0 would equal the default and not be stored.
        b.AddElement<float>(field(softmax_f::beta), *op.softmax_beta, 0.0f);
        return {options_type::softmax, end(b, start)};
    }
    if (op.op == BuiltinOp::add) {
        auto start = b.StartTable();  // fused activation NONE
        return {options_type::add, end(b, start)};
    }
    // Operators without options get the none type and a null table.
    return {none, Table()};
}

Table write_operator(FlatBufferBuilder& b, const Operator& op, uint32_t opcode_index)
{
    auto inputs = b.CreateVector(op.inputs);
    auto outputs = b.CreateVector(op.outputs);
    auto [type, options] = write_options(b, op);
    auto custom = op.custom_options.empty() ? Offset<flatbuffers::Vector<uint8_t>>()
                                            : b.CreateVector(op.custom_options);
    auto intermediates = op.intermediates.empty() ? Offset<flatbuffers::Vector<int32_t>>()
                                                  : b.CreateVector(op.intermediates);
    auto start = b.StartTable();
    // An explicit opcode_index overrides the deduplicated one and can point past the opcode list.
    b.AddElement<uint32_t>(field(operator_f::opcode_index), op.opcode_index.value_or(opcode_index), 0);
    b.AddOffset(field(operator_f::inputs), inputs);
    b.AddOffset(field(operator_f::outputs), outputs);
    b.AddElement<uint8_t>(field(operator_f::options_type), type, 0);
    // Null offsets are skipped so absent options, custom bytes and intermediates leave their
    // fields unset.
    if (!options.IsNull())
        b.AddOffset(field(operator_f::options), options);
    if (!custom.IsNull())
        b.AddOffset(field(operator_f::custom_options), custom);
    if (!intermediates.IsNull())
        b.AddOffset(field(operator_f::intermediates), intermediates);
    return end(b, start);
}

Table write_opcode(FlatBufferBuilder& b, BuiltinOp op, const std::string& custom_code,
                   const std::optional<int32_t>& wide_code)
{
    const auto code = static_cast<int32_t>(op);
    auto custom = custom_code.empty() ? Offset<flatbuffers::String>() : b.CreateString(custom_code);
    auto start = b.StartTable();
    if (!custom.IsNull())
        b.AddOffset(field(opcode_f::custom_code), custom);
    // The byte field holds codes below 127, the 32-bit field every code.
    b.AddElement<int8_t>(field(opcode_f::deprecated_builtin_code), static_cast<int8_t>(std::min(code, 127)), 0);
    // Version 1 equals the default 1, so it is not stored.
    b.AddElement<int32_t>(field(opcode_f::version), 1, 1);
    // Without a wide code the 32-bit builtin_code field is left unset.
    if (wide_code)
        b.AddElement<int32_t>(field(opcode_f::builtin_code), *wide_code);
    return end(b, start);
}

Table write_buffer(FlatBufferBuilder& b, const std::vector<uint8_t>& data)
{
    Offset<flatbuffers::Vector<uint8_t>> bytes;
    if (!data.empty()) {
        // Constant data is aligned to 16 bytes, with element size 1.
        b.ForceVectorAlignment(data.size(), 1, 16);  // constants 16-byte aligned
        bytes = b.CreateVector(data);
    }
    auto start = b.StartTable();
    if (!data.empty())
        b.AddOffset(field(buffer_f::data), bytes);
    return end(b, start);
}

}  // namespace

std::vector<uint8_t> write(const Model& model)
{
    FlatBufferBuilder b;
    // Buffer 0 is the empty one every activation tensor names.
    std::vector<Table> buffers{write_buffer(b, {})};
    std::vector<Table> tensors;
    for (const Tensor& t : model.tensors) {
        // Data-less tensors share buffer 0, and each tensor with data gets the next index: in
        // conv_model the filter gets 1 and the bias 2.
        uint32_t buffer = 0;
        if (!t.data.empty()) {
            buffer = static_cast<uint32_t>(buffers.size());
            buffers.push_back(write_buffer(b, t.data));
        }
        tensors.push_back(write_tensor(b, t, buffer));
    }
    // Operator codes, one per distinct (builtin, custom name, 32-bit field).
    using Code = std::tuple<BuiltinOp, std::string, std::optional<int32_t>>;
    std::vector<Code> codes;
    std::vector<Table> operators;
    for (const Operator& op : model.operators) {
        // Without a builtin_code override the 32-bit field repeats op.op; with one, it can
        // disagree with the byte field.
        const Code code{op.op, op.custom_code,
                        op.builtin_code ? *op.builtin_code : std::optional<int32_t>(static_cast<int32_t>(op.op))};
        // Linear search reuses the first matching code, so the four pool operators of a
        // four-output model all get opcode index 0.
        auto it = std::find(codes.begin(), codes.end(), code);
        if (it == codes.end())
            it = codes.insert(codes.end(), code);
        operators.push_back(write_operator(b, op, static_cast<uint32_t>(it - codes.begin())));
    }
    std::vector<Table> opcodes;
    // With opcodes false the vector is written empty, but the operators keep their indices.
    if (model.opcodes)
        for (const auto& [op, custom_code, wide_code] : codes)
            opcodes.push_back(write_opcode(b, op, custom_code, wide_code));

    // The subgraph's children must exist before its StartTable.
    auto tensor_vec = b.CreateVector(tensors);
    auto inputs = b.CreateVector(model.inputs);
    auto outputs = b.CreateVector(model.outputs);
    auto operator_vec = b.CreateVector(operators);
    auto name = b.CreateString("main");
    auto start = b.StartTable();
    b.AddOffset(field(subgraph_f::tensors), tensor_vec);
    b.AddOffset(field(subgraph_f::inputs), inputs);
    b.AddOffset(field(subgraph_f::outputs), outputs);
    b.AddOffset(field(subgraph_f::operators), operator_vec);
    b.AddOffset(field(subgraph_f::name), name);
    std::vector<Table> subgraphs{end(b, start)};

    auto opcode_vec = b.CreateVector(opcodes);
    auto subgraph_vec = b.CreateVector(subgraphs);
    auto description = b.CreateString(model.description);
    auto buffer_vec = b.CreateVector(buffers);
    start = b.StartTable();
    // Schema version 3 differs from the default 0, so it is stored.
    b.AddElement<uint32_t>(field(model_f::version), 3, 0);
    b.AddOffset(field(model_f::operator_codes), opcode_vec);
    b.AddOffset(field(model_f::subgraphs), subgraph_vec);
    b.AddOffset(field(model_f::description), description);
    b.AddOffset(field(model_f::buffers), buffer_vec);
    // "TFL3" becomes the file identifier in bytes 4 to 7 of the output.
    b.Finish(end(b, start), "TFL3");
    // The bytes are copied out because the builder owns its memory and frees it when it goes out
    // of scope.
    return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked too, since buffered data can fail to reach the file at close; a short
    // fwrite also returns false.
    return std::fclose(f) == 0 && ok;
}

RawOptions conv2d_options(int32_t stride_w, int32_t stride_h, int32_t dilation_w, int32_t dilation_h)
{
    // VALID padding and activation 0 are fixed; the field widths 1 and 4 match the schema's int8
    // and int32 fields.
    return {options_type::conv2d,
            true,
            {{conv_f::padding, 1, padding_valid},
             {conv_f::stride_w, 4, stride_w},
             {conv_f::stride_h, 4, stride_h},
             {conv_f::activation, 1, 0},
             {conv_f::dilation_w, 4, dilation_w},
             {conv_f::dilation_h, 4, dilation_h}}};
}

std::vector<uint8_t> int32_bytes(const std::vector<int32_t>& values)
{
    std::vector<uint8_t> bytes(values.size() * 4);
    for (size_t i = 0; i < values.size(); ++i)
        for (int k = 0; k < 4; ++k)
            bytes[i * 4 + k] = static_cast<uint8_t>(static_cast<uint32_t>(values[i]) >> (8 * k));
    return bytes;
}

// ---- fixtures --------------------------------------------------------------

std::optional<Quantization> byte_quantization(TensorType type)
{
    // Both byte types use scale 1/255; uint8 has zero point 0 and int8 has zero point -128.
    if (type == TensorType::uint8)
        return Quantization{{1.0f / 255.0f}, {0}};
    if (type == TensorType::int8)
        return Quantization{{1.0f / 255.0f}, {-128}};
    return std::nullopt;
}

// Each output gets its own average pool with a w-by-h filter and stride 1, so [1,h,w,c] pools to
// [1,1,1,c]. With outputs 5 the tensors are output0..output4 at indices 1..5.
Model pool_model(TensorType type, int h, int w, int c, int outputs)
{
    Model m;
    const auto quant = byte_quantization(type);
    m.tensors.push_back({"input", {1, h, w, c}, type, quant, {}});
    m.inputs = {0};
    for (int i = 0; i < outputs; ++i) {
        const std::string name = outputs == 1 ? "output" : "output" + std::to_string(i);
        m.tensors.push_back({name, {1, 1, 1, c}, type, quant, {}});
        const int32_t index = static_cast<int32_t>(m.tensors.size() - 1);
        Operator op;
        op.op = BuiltinOp::average_pool_2d;
        op.inputs = {0};
        op.outputs = {index};
        // Field order is valid, stride_w, stride_h, filter_w, filter_h, as write_options reads
        // them.
        op.pool = Pool2D{true, 1, 1, w, h};
        m.operators.push_back(op);
        m.outputs.push_back(index);
    }
    return m;
}

Model add_model()
{
    Model m;
    // Two separate graph inputs feed one add, with same-shape operands.
    m.tensors = {{"input_a", {1, 2, 2, 3}, TensorType::float32, std::nullopt, {}},
                 {"input_b", {1, 2, 2, 3}, TensorType::float32, std::nullopt, {}},
                 {"output", {1, 2, 2, 3}, TensorType::float32, std::nullopt, {}}};
    m.inputs = {0, 1};
    m.outputs = {2};
    Operator op;
    op.op = BuiltinOp::add;
    op.inputs = {0, 1};
    op.outputs = {2};
    m.operators = {op};
    return m;
}

Model softmax_model(int n)
{
    Model m;
    m.tensors = {{"input", {1, n}, TensorType::float32, std::nullopt, {}},
                 {"output", {1, n}, TensorType::float32, std::nullopt, {}}};
    m.inputs = {0};
    m.outputs = {1};
    Operator op;
    op.op = BuiltinOp::softmax;
    op.inputs = {0};
    op.outputs = {1};
    // Setting softmax_beta makes write_options emit a softmax options table with beta 1.
    op.softmax_beta = 1.0f;
    m.operators = {op};
    return m;
}

Model conv_model()
{
    Model m;
    std::vector<float> weights(2 * 3 * 3 * 3);
    for (size_t i = 0; i < weights.size(); ++i)
        weights[i] = static_cast<float>(i % 5) * 0.25f - 0.5f;
    const std::vector<float> bias{0.5f, -0.5f};
    auto float_bytes = [](const std::vector<float>& v) {
        std::vector<uint8_t> bytes(v.size() * sizeof(float));
        std::memcpy(bytes.data(), v.data(), bytes.size());
        return bytes;
    };
    m.tensors = {{"input", {1, 4, 4, 3}, TensorType::float32, std::nullopt, {}},
                 {"filter", {2, 3, 3, 3}, TensorType::float32, std::nullopt, float_bytes(weights)},
                 {"bias", {2}, TensorType::float32, std::nullopt, float_bytes(bias)},
                 {"output", {1, 2, 2, 2}, TensorType::float32, std::nullopt, {}}};
    m.inputs = {0};
    m.outputs = {3};
    Operator op;
    op.op = BuiltinOp::conv_2d;
    op.inputs = {0, 1, 2};
    op.outputs = {3};
    op.options = conv2d_options(1, 1);
    m.operators = {op};
    return m;
}

}  // namespace tflite_test
