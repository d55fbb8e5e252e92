/*
 * Turns the test-side ONNX records (graphs, nodes, typed values, attributes, dense and sparse
 * tensors) into protobuf wire bytes without a protobuf library. A private Message class appends
 * keys, varints, fixed32 floats and length-delimited fields to its own byte vector. Each builder
 * fills a fresh Message from the bottom up and nests finished children with sub, which copies the
 * child's bytes, so a child must be complete before its parent takes it. graph_message and
 * attribute recurse into each other through subgraph attributes. The public encode_ and append_
 * functions expose the same encoders so tests can hand-build messages the records cannot express.
 */
#include "onnx_writer.h"

#include <cstdio>
#include <cstring>

namespace onnxtest {
namespace {

/* Protobuf wire format: varints, length-delimited fields, fixed32 floats. */
class Message {
public:
    // Base-128 varint: seven bits per byte, low group first, high bit set on every byte but the
    // last; e.g. 300 becomes 0xAC 0x02, and 0 is the single byte 0x00.
    void varint(uint64_t v)
    {
        while (v >= 0x80) {
            bytes_.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        bytes_.push_back(static_cast<uint8_t>(v));
    }
    // A field key is the field number shifted left three bits with the wire type in the low bits;
    // field 1 with wire type 2 gives 0x0A.
    void key(int field, int wire) { varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire)); }
    void int_field(int field, int64_t v)
    {
        key(field, 0);
        // A negative value goes through uint64_t, so it is written as a ten-byte varint (-1 gives
        // nine 0xFF bytes and then 0x01), the usual encoding for int64 fields.
        varint(static_cast<uint64_t>(v));
    }
    void float_field(int field, float v)
    {
        key(field, 5);
        uint8_t b[4];
        // The float's four bytes are copied in host byte order.
        std::memcpy(b, &v, 4);
        bytes_.insert(bytes_.end(), b, b + 4);
    }
    void bytes_field(int field, const void* data, size_t size)
    {
        key(field, 2);
        // The length prefix counts only the payload bytes, not the key or the prefix itself.
        varint(size);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void str(int field, const std::string& s) { bytes_field(field, s.data(), s.size()); }
    // Embeds an already finished message as a length-delimited field; later changes to m do not
    // reach this copy.
    void sub(int field, const Message& m) { bytes_field(field, m.bytes_.data(), m.bytes_.size()); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

Message value_info(const Value& v)
{
    Message shape; /* TensorShapeProto */
    for (size_t i = 0; i < v.dims.size(); ++i) {
        Message dim;
        // A dynamic extent becomes a named dimension built from its position, so dims {1,
        // kDynamic, 3} give dim_value 1, dim_param "d1", dim_value 3.
        if (v.dims[i] == kDynamic)
            dim.str(2, "d" + std::to_string(i)); /* dim_param */
        else
            dim.int_field(1, v.dims[i]); /* dim_value */
        shape.sub(1, dim);
    }
    Message tensor; /* TypeProto.Tensor */
    tensor.int_field(1, v.elem);
    // With shaped false the shape field is left out, and the type carries only the element type.
    if (v.shaped)
        tensor.sub(2, shape);
    Message type; /* TypeProto */
    // A sequence value wraps the tensor type in an element TypeProto inside a Sequence message,
    // taking field 4 of the outer type in place of field 1.
    if (v.sequence) {
        Message element; /* TypeProto of the elements */
        element.sub(1, tensor);
        Message sequence; /* TypeProto.Sequence */
        sequence.sub(1, element);
        type.sub(4, sequence);
    } else {
        type.sub(1, tensor);
    }
    Message info; /* ValueInfoProto */
    info.str(1, v.name);
    info.sub(2, type);
    return info;
}

Message tensor(const Initializer& t)
{
    Message m; /* TensorProto */
    for (int64_t d : t.dims)
        m.int_field(1, d);
    m.int_field(2, t.elem);
    m.str(8, t.name);
    // Either marker on its own counts as outside data: an external_data entry or the EXTERNAL
    // flag.
    bool outside = t.external_location || !t.external.empty();
    // Raw bytes are written for every inline tensor, even an empty one (a zero-length field 9),
    // and for an outside tensor only when it still has raw bytes.
    if (!outside || !t.raw.empty())
        m.bytes_field(9, t.raw.data(), t.raw.size());
    for (const auto& entry : t.external) {
        Message e; /* StringStringEntryProto */
        e.str(1, entry.first);
        e.str(2, entry.second);
        m.sub(13, e);
    }
    // The flag goes last; protobuf readers accept fields in any order.
    if (t.external_location)
        m.int_field(14, 1); /* data_location EXTERNAL */
    return m;
}

Message sparse_tensor(const SparseInitializer& t)
{
    Message m; /* SparseTensorProto */
    m.sub(1, tensor(t.values));
    m.sub(2, tensor(t.indices));
    for (int64_t d : t.dims)
        m.int_field(3, d);
    return m;
}

// Declared ahead because attribute writes subgraphs and graph_message writes attributes through
// the nodes.
Message graph_message(const Graph& g);

Message attribute(const Attribute& a)
{
    Message m; /* AttributeProto */
    m.str(1, a.name);
    switch (a.kind) {
    case Attribute::Float:
        m.float_field(2, a.f);
        break;
    case Attribute::Int:
        m.int_field(3, a.i);
        break;
    case Attribute::String:
        m.str(4, a.s);
        break;
    case Attribute::Tensor:
        // Single-value kinds read only the first element of their vector; an empty vector writes
        // no value, though the name and the kind number are still written.
        if (!a.tensors.empty())
            m.sub(5, tensor(a.tensors[0]));
        break;
    case Attribute::GraphKind:
        if (!a.graphs.empty())
            m.sub(6, graph_message(a.graphs[0]));
        break;
    case Attribute::Floats:
        for (float f : a.floats)
            m.float_field(7, f);
        break;
    case Attribute::Ints:
        for (int64_t i : a.ints)
            m.int_field(8, i);
        break;
    case Attribute::Tensors:
        for (const auto& t : a.tensors)
            m.sub(10, tensor(t));
        break;
    case Attribute::Graphs:
        for (const auto& g : a.graphs)
            m.sub(11, graph_message(g));
        break;
    case Attribute::SparseTensor:
        if (!a.sparse.empty())
            m.sub(22, sparse_tensor(a.sparse[0]));
        break;
    case Attribute::SparseTensors:
        for (const auto& t : a.sparse)
            m.sub(23, sparse_tensor(t));
        break;
    }
    // The kind's enum number is written as field 20 after the value, for every kind.
    m.int_field(20, a.kind);
    return m;
}

Message node(const Node& n, size_t index)
{
    Message m; /* NodeProto */
    for (const auto& in : n.inputs)
        m.str(1, in);
    for (const auto& out : n.outputs)
        m.str(2, out);
    // Node names are the op plus the node's position in the graph, e.g. the node at index 1 with
    // op Relu becomes "Relu_1".
    m.str(3, n.op + "_" + std::to_string(index));
    m.str(4, n.op);
    for (const auto& a : n.attributes)
        m.sub(5, attribute(a));
    return m;
}

Message graph_message(const Graph& g)
{
    Message graph; /* GraphProto */
    // Each node gets its position in g.nodes, which keeps the generated names distinct within one
    // graph.
    for (size_t i = 0; i < g.nodes.size(); ++i)
        graph.sub(1, node(g.nodes[i], i));
    graph.str(2, g.name);
    for (const auto& t : g.initializers)
        graph.sub(5, tensor(t));
    for (const auto& v : g.inputs)
        graph.sub(11, value_info(v));
    for (const auto& v : g.outputs)
        graph.sub(12, value_info(v));
    for (const auto& t : g.sparse_initializers)
        graph.sub(15, sparse_tensor(t));
    return graph;
}

} // namespace

Attribute Attribute::of_int(std::string name, int64_t value)
{
    Attribute a;
    a.name = std::move(name);
    a.kind = Int;
    a.i = value;
    return a;
}

Attribute Attribute::of_float(std::string name, float value)
{
    Attribute a;
    a.name = std::move(name);
    a.kind = Float;
    a.f = value;
    return a;
}

Attribute Attribute::of_ints(std::string name, std::vector<int64_t> values)
{
    Attribute a;
    a.name = std::move(name);
    a.kind = Ints;
    a.ints = std::move(values);
    return a;
}

Attribute Attribute::of_tensor(std::string name, Initializer value)
{
    Attribute a;
    a.name = std::move(name);
    a.kind = Tensor;
    // Stored as the only element of tensors; attribute() writes just the first.
    a.tensors.push_back(std::move(value));
    return a;
}

Attribute Attribute::of_graph(std::string name, Graph value)
{
    Attribute a;
    a.name = std::move(name);
    a.kind = GraphKind;
    a.graphs.push_back(std::move(value));
    return a;
}

Attribute Attribute::of_sparse(std::string name, SparseInitializer value)
{
    Attribute a;
    a.name = std::move(name);
    a.kind = SparseTensor;
    a.sparse.push_back(std::move(value));
    return a;
}

Initializer Initializer::of_int64s(std::string name, std::vector<int64_t> dims, const std::vector<int64_t>& values)
{
    Initializer t;
    t.name = std::move(name);
    t.elem = INT64;
    t.dims = std::move(dims);
    t.raw.resize(values.size() * sizeof(int64_t));
    // The guard keeps memcpy from getting values.data(), which may be null for an empty vector; an
    // empty list leaves raw empty.
    if (!values.empty())
        std::memcpy(t.raw.data(), values.data(), t.raw.size());
    return t;
}

Initializer Initializer::outside(std::string name, int32_t elem, std::vector<int64_t> dims, std::string location)
{
    Initializer t;
    t.name = std::move(name);
    t.elem = elem;
    t.dims = std::move(dims);
    // Sets both outside markers and no raw bytes, so tensor() writes the location entry and the
    // EXTERNAL flag but no field 9.
    t.external.emplace_back("location", std::move(location));
    t.external_location = true;
    return t;
}

Initializer Initializer::of_floats(std::string name, std::vector<int64_t> dims, const std::vector<float>& values)
{
    Initializer t;
    t.name = std::move(name);
    t.elem = FLOAT;
    t.dims = std::move(dims);
    t.raw.resize(values.size() * sizeof(float));
    if (!values.empty())
        std::memcpy(t.raw.data(), values.data(), t.raw.size());
    return t;
}

std::vector<uint8_t> write_model(const Graph& g, int64_t opset, int64_t ir_version)
{
    Message opset_id; /* OperatorSetIdProto, default domain */
    // The empty domain string is the default ONNX domain, the only opset entry written.
    opset_id.str(1, "");
    opset_id.int_field(2, opset);
    Message model; /* ModelProto */
    model.int_field(1, ir_version);
    model.str(2, "kestrune-tests");
    model.sub(7, graph_message(g));
    model.sub(8, opset_id);
    return model.bytes();
}

std::vector<uint8_t> encode_graph(const Graph& graph)
{
    return graph_message(graph).bytes();
}

std::vector<uint8_t> encode_node(const Node& n)
{
    // Encoded as position 0, so its name is the op followed by "_0".
    return node(n, 0).bytes();
}

std::vector<uint8_t> encode_tensor(const Initializer& t)
{
    return tensor(t).bytes();
}

void append_varint_field(std::vector<uint8_t>& message, int field, uint64_t value)
{
    Message m;
    // The cast to int64_t and int_field's cast back to uint64_t leave the bits unchanged, so any
    // 64-bit value comes out as given.
    m.int_field(field, static_cast<int64_t>(value));
    message.insert(message.end(), m.bytes().begin(), m.bytes().end());
}

void append_bytes_field(std::vector<uint8_t>& message, int field, const std::vector<uint8_t>& bytes)
{
    Message m;
    m.bytes_field(field, bytes.data(), bytes.size());
    message.insert(message.end(), m.bytes().begin(), m.bytes().end());
}

void append_string_field(std::vector<uint8_t>& message, int field, const std::string& text)
{
    append_bytes_field(message, field, std::vector<uint8_t>(text.begin(), text.end()));
}

bool write_model_file(const std::string& path, const Graph& graph, int64_t opset)
{
    std::vector<uint8_t> bytes = write_model(graph, opset);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and its result is combined with the write's, so a
    // failure while flushing on close also gives false; a partly written file stays on disk.
    return std::fclose(f) == 0 && ok;
}

Graph single_node(const std::string& op, const Value& input, const Value& output, std::vector<Attribute> attributes)
{
    Graph g;
    // The node refers to the values only by name; the graph's input and output lists carry the
    // full types and shapes.
    g.nodes.push_back(Node{op, {input.name}, {output.name}, std::move(attributes)});
    g.inputs.push_back(input);
    g.outputs.push_back(output);
    return g;
}

} // namespace onnxtest
