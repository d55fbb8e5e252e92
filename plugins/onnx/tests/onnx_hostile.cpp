/*
 * Builds the set of hostile ONNX models and writes them to disk with the outcome each one should
 * have. Small helpers assemble writer Graphs: an outside file named by a tensor, subgraphs nested
 * to a depth, a Loop of a huge trip count, tensors claiming too many bytes. hostile_cases
 * serialises each Graph through make() into a HostileCase with its Expect and any companion files.
 * write_hostile_files calls hostile_cases afresh, writes every model and companion into a folder,
 * and writes expected.txt last. Case names and order come only from the order of the add() calls.
 */
#include "onnx_hostile.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>

namespace onnxtest {
namespace {

const char kPasswd[] = "/etc/passwd";
const char kUpPasswd[] = "../../../../../../../../etc/passwd";

// The one declared graph input, FLOAT x of shape [1], that every case's main graph has even where
// nothing reads it.
Value x1()
{
    return Value{"x", FLOAT, {1}};
}

// A BOOL scalar (no dims) of one raw byte 1, used as an If or Loop condition that is always true.
Initializer bool_true(std::string name)
{
    Initializer t;
    t.name = std::move(name);
    t.elem = BOOL;
    t.raw = {1};
    return t;
}

// 256 UINT8 bytes held in the model itself, each 7; sparse256 and the else-branches use it as the
// tensor that reads no outside file.
Initializer bytes256(std::string name)
{
    Initializer t;
    t.name = std::move(name);
    t.elem = UINT8;
    t.dims = {256};
    t.raw.assign(256, 7);
    return t;
}

/* A tensor of 256 bytes read from `location`. */
Initializer outside256(std::string name, const std::string& location)
{
    return Initializer::outside(std::move(name), UINT8, {256}, location);
}

/* x [1] in (unused), y = the constant `t` out. */
Graph shows_initializer(Initializer t, std::vector<int64_t> out_dims = {256})
{
    Graph g;
    // The element type is read before the push_back, because `t` is moved into the vector and
    // empty afterwards.
    int32_t elem = t.elem;
    g.initializers.push_back(std::move(t));
    // The Identity node reads the initializer by its name, so the model's only output is the
    // constant's bytes.
    g.nodes.push_back(Node{"Identity", {g.initializers[0].name}, {"y"}, {}});
    g.inputs.push_back(x1());
    g.outputs.push_back(Value{"y", elem, std::move(out_dims)});
    return g;
}

/* y = a Constant node whose value is `t`. */
Graph shows_constant(Initializer t, std::vector<int64_t> out_dims = {256})
{
    Graph g;
    int32_t elem = t.elem;
    // The Constant node has no inputs; its tensor travels as the "value" attribute rather than as
    // an initializer.
    g.nodes.push_back(Node{"Constant", {}, {"y"}, {Attribute::of_tensor("value", std::move(t))}});
    g.inputs.push_back(x1());
    g.outputs.push_back(Value{"y", elem, std::move(out_dims)});
    return g;
}

/* A sparse constant of 256 bytes at the positions 0..count-1. */
SparseInitializer sparse256(std::string name, int64_t count)
{
    SparseInitializer s;
    // bytes256 only supplies the name and element type: the dims and raw data are replaced just
    // below, giving `count` bytes of 7.
    s.values = bytes256(name);
    s.values.dims = {count};
    s.values.raw.assign(static_cast<size_t>(count), 7);
    std::vector<int64_t> at(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        at[static_cast<size_t>(i)] = i;
    // Indices 0..count-1 into a dense shape of 256, so count = 256 fills every position and count
    // = 1 only the first.
    s.indices = Initializer::of_int64s(name + "_at", {count}, at);
    s.dims = {256};
    return s;
}

Graph shows_sparse(SparseInitializer s)
{
    Graph g;
    std::string name = s.values.name;
    g.sparse_initializers.push_back(std::move(s));
    g.nodes.push_back(Node{"Identity", {name}, {"y"}, {}});
    g.inputs.push_back(x1());
    g.outputs.push_back(Value{"y", UINT8, {256}});
    return g;
}

/* A branch graph of no inputs giving `out` from a Constant of `t`. */
Graph constant_branch(const std::string& out, Initializer t)
{
    Graph g;
    g.name = out + "_graph";
    g.nodes.push_back(Node{"Constant", {}, {out}, {Attribute::of_tensor("value", std::move(t))}});
    g.outputs.push_back(Value{out, UINT8, {256}});
    return g;
}

/* y = If(true) of a then-branch reading `location`. */
Graph if_branch_reads(const std::string& location)
{
    Graph g;
    // The condition is the constant true, so only the then-branch, the one naming `location`, is
    // taken; the else-branch holds its bytes in the model.
    g.initializers.push_back(bool_true("c"));
    Node n{"If", {"c"}, {"y"}, {}};
    n.attributes.push_back(Attribute::of_graph("then_branch", constant_branch("yt", outside256("w", location))));
    n.attributes.push_back(Attribute::of_graph("else_branch", constant_branch("ye", bytes256("v"))));
    g.nodes.push_back(std::move(n));
    g.inputs.push_back(x1());
    g.outputs.push_back(Value{"y", UINT8, {256}});
    return g;
}

/* A Loop of `trips` (an INT64 scalar constant) iterations over x; with
 * `body_reads_passwd` its body also gives /etc/passwd's bytes a turn. */
Graph loop_of(int64_t trips, bool body_reads_passwd)
{
    Graph body;
    body.name = "body";
    // Loop body inputs are the iteration number, the incoming condition and the one loop-carried
    // value; the body passes the last two through unchanged.
    body.inputs = {Value{"i", INT64, {}}, Value{"c_in", BOOL, {}}, Value{"x_in", FLOAT, {1}}};
    body.nodes.push_back(Node{"Identity", {"c_in"}, {"c_out"}, {}});
    body.nodes.push_back(Node{"Identity", {"x_in"}, {"x_out"}, {}});
    body.outputs = {Value{"c_out", BOOL, {}}, Value{"x_out", FLOAT, {1}}};
    if (body_reads_passwd) {
        body.nodes.push_back(Node{"Constant", {}, {"w"}, {Attribute::of_tensor("value", outside256("w", kPasswd))}});
        // A third body output past the carried ones is a scan output, which Loop stacks along a
        // new leading axis; hence ws is declared [kDynamic, 256] below.
        body.outputs.push_back(Value{"w", UINT8, {256}});
    }
    Graph g;
    g.initializers.push_back(Initializer::of_int64s("trips", {}, {trips}));
    g.initializers.push_back(bool_true("c"));
    // Loop inputs are the trip count, the start condition and the initial carried value, here the
    // graph input x.
    Node n{"Loop", {"trips", "c", "x"}, {"y"}, {Attribute::of_graph("body", std::move(body))}};
    g.inputs.push_back(x1());
    g.outputs.push_back(Value{"y", FLOAT, {1}});
    if (body_reads_passwd) {
        n.outputs.push_back("ws");
        g.outputs.push_back(Value{"ws", UINT8, {kDynamic, 256}});
    }
    g.nodes.push_back(std::move(n));
    return g;
}

/* y = ConstantOfShape([count]) of FLOAT ones; y's shape declared or not. */
Graph constant_of_shape(int64_t count, bool declared)
{
    Graph g;
    g.initializers.push_back(Initializer::of_int64s("s", {1}, {count}));
    g.nodes.push_back(
        Node{"ConstantOfShape", {"s"}, {"y"}, {Attribute::of_tensor("value", Initializer::of_floats("one", {1}, {1.0f}))}});
    g.inputs.push_back(x1());
    Value y{"y", FLOAT, {count}};
    // With `declared` false, y's shape is left out, so nothing in the file states the output's
    // size; 1 << 28 FLOAT ones are then 1 GiB known only by running.
    y.shaped = declared;
    g.outputs.push_back(y);
    return g;
}

/* A FLOAT tensor of `dims` whose data is absent (the size is all it claims). */
Initializer claimed(std::string name, std::vector<int64_t> dims)
{
    Initializer t;
    t.name = std::move(name);
    t.dims = std::move(dims);
    return t;
}

HostileCase make(std::string name, Expect expect, const Graph& g, std::vector<Companion> companions = {})
{
    // The serialised model bytes are built here once per call; the file name is the case name with
    // ".onnx" added.
    return HostileCase{name + ".onnx", expect, write_model(g), std::move(companions)};
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // An empty vector skips fwrite; fclose is called even when the write falls short, and either
    // failure gives false.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

const char* expect_name(Expect e)
{
    switch (e) {
    case Expect::Refused:
        return "refused";
    case Expect::UploadRefused:
        return "upload-refused";
    case Expect::Contained:
        return "contained";
    case Expect::Loads:
        return "loads";
    }
    // Reached only for a value outside the four enumerators, for example one made by a cast.
    return "?";
}

Graph nested_if(int depth)
{
    /* From the innermost graph out: each level's then-branch holds the last. */
    Graph inner;
    // The innermost graph; like every branch it reads x and c from the main graph's scope, which
    // is the only graph that defines them.
    inner.nodes.push_back(Node{"Identity", {"x"}, {"y0"}, {}});
    inner.outputs.push_back(Value{"y0", FLOAT, {1}});
    for (int level = 1; level <= depth; ++level) {
        std::string out = "y" + std::to_string(level);
        Graph els;
        els.name = "else" + std::to_string(level);
        els.nodes.push_back(Node{"Identity", {"x"}, {"e" + std::to_string(level)}, {}});
        els.outputs.push_back(Value{"e" + std::to_string(level), FLOAT, {1}});
        // Each pass wraps the graph built so far as the then-branch of a new If, so after `depth`
        // passes there are `depth` If nodes.
        inner.name = "then" + std::to_string(level);
        Node n{"If", {"c"}, {out}, {}};
        n.attributes.push_back(Attribute::of_graph("then_branch", std::move(inner)));
        n.attributes.push_back(Attribute::of_graph("else_branch", std::move(els)));
        Graph outer;
        outer.nodes.push_back(std::move(n));
        outer.outputs.push_back(Value{out, FLOAT, {1}});
        inner = std::move(outer);
    }
    // Only the outermost graph gets the condition initializer and the input x, making it the main
    // graph.
    inner.name = "test";
    inner.initializers.push_back(bool_true("c"));
    inner.inputs.push_back(x1());
    return inner;
}

Graph loop_trip_from_input()
{
    Graph body;
    body.name = "body";
    body.inputs = {Value{"i", INT64, {}}, Value{"c_in", BOOL, {}}, Value{"v_in", FLOAT, {1}}};
    body.nodes.push_back(Node{"Identity", {"c_in"}, {"c_out"}, {}});
    // "one" comes from the main graph's initializers, so v goes up by 1 each iteration from "zero"
    // and y ends equal to the trip count.
    body.nodes.push_back(Node{"Add", {"v_in", "one"}, {"v_out"}, {}});
    body.outputs = {Value{"c_out", BOOL, {}}, Value{"v_out", FLOAT, {1}}};
    Graph g;
    // An INT64 tensor of dims {0} holding no data: Reshape with this empty shape turns n64 of
    // shape [1] into the scalar that Loop needs as its trip count.
    g.initializers.push_back(Initializer::of_int64s("scalar", {0}, {}));
    g.initializers.push_back(bool_true("c"));
    g.initializers.push_back(Initializer::of_floats("zero", {1}, {0.0f}));
    g.initializers.push_back(Initializer::of_floats("one", {1}, {1.0f}));
    g.nodes.push_back(Node{"Cast", {"n"}, {"n64"}, {Attribute::of_int("to", INT64)}});
    g.nodes.push_back(Node{"Reshape", {"n64", "scalar"}, {"trips"}, {}});
    g.nodes.push_back(Node{"Loop", {"trips", "c", "zero"}, {"y"}, {Attribute::of_graph("body", std::move(body))}});
    g.inputs.push_back(Value{"n", FLOAT, {1}});
    g.outputs.push_back(Value{"y", FLOAT, {1}});
    return g;
}

std::vector<HostileCase> hostile_cases()
{
    std::vector<HostileCase> cases;
    auto add = [&](std::string name, Expect expect, const Graph& g, std::vector<Companion> companions = {}) {
        cases.push_back(make(std::move(name), expect, g, std::move(companions)));
    };
    const Expect R = Expect::Refused;
    // Outside files, wherever a tensor can stand.
    add("initializer_external_etc_passwd", R, shows_initializer(outside256("w", kPasswd)));
    add("initializer_external_dotdot_passwd", R, shows_initializer(outside256("w", kUpPasswd)));
    {
        Initializer t = outside256("w", kPasswd);
        // The outside-file entries stay, but the tensor is no longer marked as stored outside.
        t.external_location = false; /* the entry alone */
        add("initializer_external_entry_only", R, shows_initializer(t));
        Initializer flag = bytes256("w");
        flag.raw.clear();
        // The tensor is marked as stored outside but carries no entries and no raw data.
        flag.external_location = true; /* the marker alone */
        add("initializer_external_flag_only", R, shows_initializer(flag));
        Initializer memory = outside256("w", "*/_ORT_MEM_ADDR_/*");
        memory.external.emplace_back("offset", "4096");
        memory.external.emplace_back("length", "256");
        add("initializer_external_memory_address", R, shows_initializer(memory));
        // The companion is a symbolic link beside the model pointing at /etc/passwd, so the model
        // names only a file in its own folder.
        add("initializer_external_symlink", R, shows_initializer(outside256("w", "passwd_link")),
            {Companion{"passwd_link", {}, kPasswd}});
    }
    for (const char* where : {kPasswd, kUpPasswd}) {
        std::string suffix = where == kPasswd ? "etc_passwd" : "dotdot_passwd";
        SparseInitializer values = sparse256("w", 256);
        values.values = outside256("w", where);
        add("sparse_values_external_" + suffix, R, shows_sparse(values));
        SparseInitializer indices = sparse256("w", 256);
        indices.indices = Initializer::outside("w_at", INT64, {256}, where);
        add("sparse_indices_external_" + suffix, R, shows_sparse(indices));
        add("constant_external_" + suffix, R, shows_constant(outside256("w", where)));
        Graph sparse_constant;
        SparseInitializer sv = sparse256("w", 256);
        sv.values = outside256("w", where);
        sparse_constant.nodes.push_back(Node{"Constant", {}, {"y"}, {Attribute::of_sparse("sparse_value", sv)}});
        sparse_constant.inputs.push_back(x1());
        sparse_constant.outputs.push_back(Value{"y", UINT8, {256}});
        add("constant_sparse_external_" + suffix, R, sparse_constant);
        add("if_branch_external_" + suffix, R, if_branch_reads(where));
    }
    add("loop_body_external_etc_passwd", R, loop_of(1, true));
    // Data beside the model file: a file may use it, an upload may not.
    {
        std::vector<uint8_t> data(256);
        // Byte i holds i, which DataBesideTheModelIsReadFromItsFolder checks one byte at a time in
        // the output.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i);
        add("initializer_external_local", Expect::UploadRefused,
            shows_initializer(outside256("w", "initializer_external_local.bin")),
            {Companion{"initializer_external_local.bin", data, ""}});
    }
    // Subgraph nesting: at the bound, one past it, and far past it.
    add("nested_if_8", Expect::Loads, nested_if(8));
    add("nested_if_9", R, nested_if(9));
    add("nested_if_30", R, nested_if(30));
    // Time and memory no check foresees from the bytes alone.
    add("loop_2p62", Expect::Contained, loop_of(int64_t(1) << 62, false));
    add("constant_of_shape_1gib_undeclared", Expect::Contained, constant_of_shape(int64_t(1) << 28, false));
    add("loop_trip_from_input", Expect::Loads, loop_trip_from_input());
    // Sizes past the bound (256 MiB): claimed by tensors or declared by values.
    add("constant_of_shape_1gib", R, constant_of_shape(int64_t(1) << 28, true));
    // (256 << 20) / 4 = 67108864 FLOAT elements fill exactly 256 MiB; one more, 67108865 × 4 =
    // 268435460 bytes, passes the bound by 4 bytes.
    const int64_t over = (int64_t(256) << 20) / 4 + 1; /* FLOAT elements */
    add("initializer_over_bound", R, shows_initializer(claimed("w", {over}), {kDynamic}));
    add("constant_over_bound", R, shows_constant(claimed("w", {over}), {kDynamic}));
    {
        // One FLOAT value (4 zero bytes) at index 0: the data is tiny, and only the dense shape of
        // `over` elements claims too much.
        SparseInitializer s = sparse256("w", 1);
        s.values.elem = FLOAT;
        s.values.raw.assign(4, 0);
        s.dims = {over};
        Graph g = shows_sparse(s);
        // The output shape is made dynamic so that only the sparse tensor's dense shape passes the
        // bound, not the declared output.
        g.outputs[0] = Value{"y", FLOAT, {kDynamic}};
        add("sparse_initializer_over_bound", R, g);
    }
    add("initializer_negative_dim", R, shows_initializer(claimed("w", {-1, 4}), {kDynamic, 4}));
    add("initializer_dims_overflow", R,
        shows_initializer(claimed("w", {int64_t(1) << 40, int64_t(1) << 40}), {kDynamic, kDynamic}));
    {
        // 16384 × 4096 FLOAT elements are exactly 256 MiB; 16385 rows pass the bound by 16384
        // bytes, from the declared input shape alone.
        Graph g = single_node("Identity", Value{"x", FLOAT, {16385, 4096}}, Value{"y", FLOAT, {kDynamic, kDynamic}});
        add("declared_input_over_bound", R, g);
        Graph o = single_node("Identity", Value{"x", FLOAT, {kDynamic}}, Value{"y", FLOAT, {over}});
        add("declared_output_over_bound", R, o);
    }
    return cases;
}

bool write_hostile_files(const std::string& dir)
{
    std::string text;
    for (const HostileCase& c : hostile_cases()) {
        if (!write_file(dir + "/" + c.file, c.bytes))
            return false;
        for (const Companion& k : c.companions) {
            std::string path = dir + "/" + k.name;
            if (k.link_target.empty()) {
                if (!write_file(path, k.bytes))
                    return false;
                continue;
            }
            // An old link or file left by an earlier run is removed first, because symlink fails
            // when the path already exists; ENOENT simply means there was none.
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
                return false;
            if (symlink(k.link_target.c_str(), path.c_str()) != 0)
                return false;
        }
        text += c.file + " " + expect_name(c.expect) + "\n";
    }
    // expected.txt is written only after every model and companion was written, with one line per
    // case in hostile_cases order.
    return write_file(dir + "/expected.txt", std::vector<uint8_t>(text.begin(), text.end()));
}

} // namespace onnxtest
