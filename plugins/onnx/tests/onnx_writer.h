/* ONNX model files for tests, written straight in protobuf's wire format
 * (no protobuf library): a graph of nodes with typed inputs and outputs,
 * node attributes and constant initialisers. */
#ifndef KESTRUNE_ONNX_TEST_WRITER_H
#define KESTRUNE_ONNX_TEST_WRITER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace onnxtest {

/* Element types (TensorProto.DataType). */
enum Elem : int32_t {
    FLOAT = 1, UINT8 = 2, INT8 = 3, UINT16 = 4, INT16 = 5, INT32 = 6, INT64 = 7, STRING = 8, BOOL = 9,
    FLOAT16 = 10, DOUBLE = 11, UINT32 = 12, UINT64 = 13, COMPLEX64 = 14, COMPLEX128 = 15, BFLOAT16 = 16,
};

/* A dynamic extent in a value's shape: written as a named dimension. */
constexpr int64_t kDynamic = -1;

/* A graph input or output: name, element type and shape (kDynamic extents
 * become dim_param "d<i>"), or a sequence of such tensors. */
struct Value {
    std::string name;
    int32_t elem = FLOAT;
    std::vector<int64_t> dims;
    bool sequence = false; /* a sequence of such tensors, not a tensor */
    bool shaped = true;    /* false: the type says nothing of the shape */
};

/* A tensor (a constant, or an attribute's value): raw little-endian bytes of
 * `dims` elements, or data kept in an outside file (`external` entries such
 * as {"location", "weights.bin"} and/or data_location EXTERNAL), in which
 * case no raw bytes are written. */
struct Initializer {
    std::string name;
    int32_t elem = FLOAT;
    std::vector<int64_t> dims;
    std::vector<uint8_t> raw;
    std::vector<std::pair<std::string, std::string>> external; /* external_data entries */
    bool external_location = false;                           /* data_location EXTERNAL */

    static Initializer of_floats(std::string name, std::vector<int64_t> dims, const std::vector<float>& values);
    static Initializer of_int64s(std::string name, std::vector<int64_t> dims, const std::vector<int64_t>& values);
    /* Data in an outside file at `location` (both markers written). */
    static Initializer outside(std::string name, int32_t elem, std::vector<int64_t> dims, std::string location);
};

/* A sparse constant: `values` at the flat positions `indices` (INT64) of a
 * dense tensor of `dims`. */
struct SparseInitializer {
    Initializer values;
    Initializer indices;
    std::vector<int64_t> dims;
};

struct Graph;

struct Attribute {
    enum Kind {
        Float = 1, Int = 2, String = 3, Tensor = 4, GraphKind = 5, Floats = 6, Ints = 7, Tensors = 9, Graphs = 10,
        SparseTensor = 11, SparseTensors = 12,
    };
    std::string name;
    Kind kind = Int;
    float f = 0.0f;
    int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<int64_t> ints;
    std::vector<Initializer> tensors;        /* Tensor: the first */
    std::vector<Graph> graphs;               /* GraphKind: the first */
    std::vector<SparseInitializer> sparse;   /* SparseTensor: the first */

    static Attribute of_int(std::string name, int64_t value);
    static Attribute of_float(std::string name, float value);
    static Attribute of_ints(std::string name, std::vector<int64_t> values);
    static Attribute of_tensor(std::string name, Initializer value);
    static Attribute of_graph(std::string name, Graph value);
    static Attribute of_sparse(std::string name, SparseInitializer value);
};

struct Node {
    std::string op;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::vector<Attribute> attributes;
};

struct Graph {
    std::string name = "test";
    std::vector<Node> nodes;
    std::vector<Value> inputs;
    std::vector<Value> outputs;
    std::vector<Initializer> initializers;
    std::vector<SparseInitializer> sparse_initializers;
};

/* The model file's bytes (ModelProto) with one default-domain opset. */
std::vector<uint8_t> write_model(const Graph& graph, int64_t opset = 13, int64_t ir_version = 7);
/* write_model into a file; false when it cannot be written. */
bool write_model_file(const std::string& path, const Graph& graph, int64_t opset = 13);

/* Pieces for models the writer has no record for (model-local functions,
 * training information, hand-made faults): a GraphProto's, a NodeProto's and
 * a TensorProto's bytes, and fields appended to a message's bytes. */
std::vector<uint8_t> encode_graph(const Graph& graph);
std::vector<uint8_t> encode_node(const Node& node);
std::vector<uint8_t> encode_tensor(const Initializer& tensor);
void append_varint_field(std::vector<uint8_t>& message, int field, uint64_t value);
void append_bytes_field(std::vector<uint8_t>& message, int field, const std::vector<uint8_t>& bytes);
void append_string_field(std::vector<uint8_t>& message, int field, const std::string& text);

/* A graph of one node from `input` to `output`. */
Graph single_node(const std::string& op, const Value& input, const Value& output,
                  std::vector<Attribute> attributes = {});

} // namespace onnxtest

#endif
