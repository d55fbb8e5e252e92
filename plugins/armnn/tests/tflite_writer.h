// A small TensorFlow Lite model writer for test fixtures: tensors, buffers,
// operators and one subgraph, written as raw flatbuffer tables with the
// field numbers of the public TensorFlow Lite schema ("TFL3" identifier).
// Operator codes are written both in the old byte field and in the 32-bit
// field, so older and newer readers find them.
#ifndef TFLITE_TEST_WRITER_H
#define TFLITE_TEST_WRITER_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tflite_test {

// Tensor element types, by their schema values.
enum class TensorType : int8_t {
    float32 = 0,
    float16 = 1,
    int32 = 2,
    uint8 = 3,
    int64 = 4,
    string = 5,
    boolean = 6,
    int16 = 7,
    complex64 = 8,
    int8 = 9,
};

// Built-in operators, by their schema values (the ones the fixtures use).
enum class BuiltinOp : int32_t {
    add = 0,
    average_pool_2d = 1,
    conv_2d = 3,
    depthwise_conv_2d = 4,
    max_pool_2d = 17,
    reshape = 22,
    softmax = 25,
    custom = 32,
    pad = 34,
    transpose = 39,
    mean = 40,
    strided_slice = 45,
};

// BuiltinOptions union members, by their schema values (0 is NONE).
namespace options_type {
constexpr uint8_t none = 0, conv2d = 1, depthwise_conv2d = 2, pool2d = 5, softmax = 9, add = 11, pad = 22,
                  transpose = 26, reducer = 27, strided_slice = 32;
}

struct Quantization {
    Quantization() = default;
    Quantization(std::vector<float> s, std::vector<int64_t> z, int32_t dimension = 0)
        : scale(std::move(s)), zero_point(std::move(z)), quantized_dimension(dimension)
    {
    }
    std::vector<float> scale;
    std::vector<int64_t> zero_point;
    int32_t quantized_dimension = 0;
};

struct Tensor {
    Tensor() = default;
    Tensor(std::string n, std::vector<int32_t> s, TensorType t = TensorType::float32,
           std::optional<Quantization> q = std::nullopt, std::vector<uint8_t> d = {})
        : name(std::move(n)), shape(std::move(s)), type(t), quantization(std::move(q)), data(std::move(d))
    {
    }
    std::string name;
    std::vector<int32_t> shape;
    TensorType type = TensorType::float32;
    std::optional<Quantization> quantization;
    std::vector<uint8_t> data;  // constant contents; empty for activations
    std::vector<int32_t> shape_signature;  // written when not empty
    std::optional<uint32_t> buffer;        // buffer index written in place of the one chosen
};

// Builtin options written as given: a union type and a table of scalar
// fields by field number (bytes 1 or 4), or the type with no table at all.
struct RawOptions {
    struct Field {
        int id;
        int bytes;
        int32_t value;
    };
    uint8_t type = options_type::none;
    bool table = true;
    std::vector<Field> fields;
};

// Pool2DOptions: padding VALID (or SAME), strides and window.
struct Pool2D {
    bool valid = true;
    int32_t stride_w = 1, stride_h = 1;
    int32_t filter_w = 1, filter_h = 1;
};

struct Operator {
    BuiltinOp op = BuiltinOp::add;
    std::vector<int32_t> inputs, outputs;  // tensor indices
    std::optional<Pool2D> pool;            // AVERAGE/MAX_POOL_2D
    std::optional<float> softmax_beta;     // SOFTMAX
    std::optional<RawOptions> options;     // in place of the options above
    std::string custom_code;               // CUSTOM: the operator's name
    std::vector<uint8_t> custom_options;   // written when not empty
    std::vector<int32_t> intermediates;    // written when not empty
    std::optional<uint32_t> opcode_index;  // index written in place of the one chosen
    std::optional<int32_t> builtin_code;   // written in the 32-bit code field in place of `op` (0: an old
                                           // file's); the byte field keeps min(op, 127)
};

struct Model {
    std::vector<Tensor> tensors;
    std::vector<Operator> operators;
    std::vector<int32_t> inputs, outputs;  // subgraph inputs and outputs
    std::string description = "test fixture";
    bool opcodes = true;  // false: an empty operator code list
};

// The model file's bytes.
std::vector<uint8_t> write(const Model& model);
// Conv2DOptions (padding VALID) with the given strides and dilations.
RawOptions conv2d_options(int32_t stride_w, int32_t stride_h, int32_t dilation_w = 1, int32_t dilation_h = 1);
// Little-endian bytes of int32 values (constant tensors' contents).
std::vector<uint8_t> int32_bytes(const std::vector<int32_t>& values);
// Writes `bytes` to `path`; false when it cannot.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// ---- fixtures --------------------------------------------------------------

// Quantisation of the 8-bit fixtures: scale 1/255, zero point 0 (uint8) or
// -128 (int8).
std::optional<Quantization> byte_quantization(TensorType type);

// "input" [1,h,w,c] -> AVERAGE_POOL_2D (VALID, stride 1, window h x w) ->
// "output" [1,1,1,c]; with `outputs` > 1 the input feeds that many pools,
// named "output0", "output1", ...
Model pool_model(TensorType type, int h = 4, int w = 4, int c = 3, int outputs = 1);
// "input_a" + "input_b" -> "output", all float32 [1,2,2,3].
Model add_model();
// "input" [1,n] -> SOFTMAX (beta 1) -> "output" [1,n], float32.
Model softmax_model(int n = 3);
// "input" [1,4,4,3] -> CONV_2D (VALID, stride 1, two 3x3 filters, bias) ->
// "output" [1,2,2,2], float32.
Model conv_model();

// Hostile files: each one valid but for one fault that makes a library's
// parser or kernel crash, read out of bounds or allocate without bound.
struct HostileModel {
    std::string name;  // file name without ".tflite"
    std::vector<uint8_t> bytes;
};
std::vector<HostileModel> hostile_models();
// The bytes of the hostile file of that name (empty when there is none).
std::vector<uint8_t> hostile_model(const std::string& name);

}  // namespace tflite_test

#endif
