// The ONNX model check: every hostile case of the test tree refused with a
// one-line reason, every valid model passed, outside data allowed only in a
// model file's own folder, malformed wire data refused, and no byte pattern
// read past the model's bytes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_guard.h"
#include "onnx_hostile.h"
#include "onnx_writer.h"
#include "temp_dir.h"

namespace {

using onnxtest::Attribute;
using onnxtest::Expect;
using onnxtest::Graph;
using onnxtest::Initializer;
using onnxtest::Node;
using onnxtest::Value;
using Bytes = std::vector<uint8_t>;

// The result of one guard call. The tests hold that `reason` is empty exactly when `ok` is true.
struct Verdict {
    bool ok;
    std::string reason;
};

// An empty directory becomes a null folder in the source, which marks a model file whose folder is
// unknown; guard_onnx_model fills `reason` only when it refuses.
Verdict check(const Bytes& model, bool upload, const std::string& directory = "")
{
    model_guard_source source{upload, directory.empty() ? nullptr : directory.c_str()};
    Verdict v;
    v.ok = guard_onnx_model(model.data(), model.size(), source, v.reason);
    return v;
}

// An upload has no folder, so every reference to outside data is refused.
Verdict upload(const Bytes& model)
{
    return check(model, true);
}

// Reads the whole file as bytes. If the file cannot be opened, the result is an empty vector,
// which callers catch with ASSERT_FALSE(model.empty()) or a size check.
Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A folder holding every hostile case with its companions.
struct HostileDir : temp_dir::TempDir {
    // EXPECT rather than ASSERT: a failure to write the files is reported, and the tests then see
    // empty or missing models.
    HostileDir() { EXPECT_TRUE(onnxtest::write_hostile_files(path)); }
};

// ---- the hostile cases ------------------------------------------------------------

// Each case as an upload and as a model file in its folder: refused as
// expected, with one line of reason.
TEST(OnnxGuardHostile, EveryCaseMeetsItsExpectation)
{
    HostileDir dir;
    size_t refused = 0;
    for (const onnxtest::HostileCase& c : onnxtest::hostile_cases()) {
        SCOPED_TRACE(c.file);
        Verdict up = upload(c.bytes);
        Verdict file = check(read_file(dir.file(c.file)), false, dir.path);
        // Expect::Refused means refused in both forms. Expect::UploadRefused means refused only as
        // an upload, as with outside data kept beside the model file, which a file of that folder
        // may read.
        bool upload_refused = c.expect == Expect::Refused || c.expect == Expect::UploadRefused;
        bool file_refused = c.expect == Expect::Refused;
        EXPECT_EQ(up.ok, !upload_refused) << up.reason;
        EXPECT_EQ(file.ok, !file_refused) << file.reason;
        // Both verdicts of the case are checked alike: a pass carries no reason, and a refusal
        // carries one line of fewer than 200 characters.
        for (const Verdict& v : {up, file}) {
            if (v.ok) {
                EXPECT_TRUE(v.reason.empty());
                continue;
            }
            ++refused;
            EXPECT_FALSE(v.reason.empty());
            EXPECT_EQ(v.reason.find('\n'), std::string::npos) << v.reason;
            EXPECT_LT(v.reason.size(), 200u) << v.reason;
        }
    }
    // The total counts refusals over both forms of every case and must exceed 40.
    EXPECT_GT(refused, 40u);
}

// What each refusal says, as an upload and as a file (a table of the reasons
// an operator reads).
TEST(OnnxGuardHostile, ReasonsNameTheCause)
{
    struct Row {
        const char* file;
        const char* upload;    // part of the upload's reason
        const char* from_file; // part of the file's reason ("" when it loads)
    };
    // The upload fragment and the file fragment differ for outside data: an upload is refused for
    // naming any outside file, while a file is refused for the particular path. The bound in these
    // reasons is 268435456 bytes, and 268435460 is that bound plus 4, one float more.
    const Row rows[] = {
        {"initializer_external_etc_passwd.onnx", "initializer w takes its data from an outside file",
         "initializer w reads \"/etc/passwd\", an absolute path"},
        {"initializer_external_dotdot_passwd.onnx", "initializer w takes its data from an outside file",
         "a path with \"..\""},
        {"initializer_external_entry_only.onnx", "outside file", "an absolute path"},
        {"initializer_external_flag_only.onnx", "outside file", "outside file it does not name"},
        {"initializer_external_memory_address.onnx", "outside file", "a memory address"},
        {"initializer_external_symlink.onnx", "outside file", "passwd_link\", which leads outside the model's folder"},
        {"sparse_values_external_etc_passwd.onnx", "sparse initializer w (values) takes its data", "absolute path"},
        {"sparse_indices_external_dotdot_passwd.onnx", "sparse initializer w (indices) takes its data", "\"..\""},
        {"constant_external_etc_passwd.onnx", "attribute value of node Constant_0 takes its data", "absolute path"},
        {"constant_sparse_external_etc_passwd.onnx", "attribute sparse_value of node Constant_0 (values)",
         "absolute path"},
        {"if_branch_external_dotdot_passwd.onnx", "attribute value of node Constant_0 takes its data", "\"..\""},
        {"loop_body_external_etc_passwd.onnx", "attribute value of node Constant_2 takes its data", "absolute path"},
        {"initializer_external_local.onnx", "initializer w takes its data from an outside file", ""},
        {"nested_if_9.onnx", "subgraphs nest deeper than 8", "subgraphs nest deeper than 8"},
        {"nested_if_30.onnx", "subgraphs nest deeper than 8", "subgraphs nest deeper than 8"},
        {"constant_of_shape_1gib.onnx", "output y declares 1073741824 bytes, more than 268435456", "output y declares"},
        {"initializer_over_bound.onnx", "initializer w holds 268435460 bytes, more than 268435456", "holds"},
        {"constant_over_bound.onnx", "attribute value of node Constant_0 holds 268435460 bytes", "holds"},
        {"sparse_initializer_over_bound.onnx", "sparse initializer w expands to 268435460 bytes", "expands to"},
        {"initializer_negative_dim.onnx", "initializer w has a negative dimension", "negative dimension"},
        {"initializer_dims_overflow.onnx", "initializer w holds more than 2^64 bits", "more than 2^64 bits"},
        {"declared_input_over_bound.onnx", "input x declares 268451840 bytes", "input x declares"},
        {"declared_output_over_bound.onnx", "output y declares 268435460 bytes", "output y declares"},
    };
    HostileDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        Bytes model = read_file(dir.file(row.file));
        ASSERT_FALSE(model.empty());
        Verdict up = upload(model);
        EXPECT_FALSE(up.ok);
        EXPECT_NE(up.reason.find(row.upload), std::string::npos) << up.reason;
        Verdict file = check(model, false, dir.path);
        // An empty from_file fragment means the file form loads; initializer_external_local is the
        // row that does this.
        if (!*row.from_file) {
            EXPECT_TRUE(file.ok) << file.reason;
            continue;
        }
        EXPECT_FALSE(file.ok);
        EXPECT_NE(file.reason.find(row.from_file), std::string::npos) << file.reason;
    }
}

// ---- valid models -------------------------------------------------------------

// Valid models using every part of the writer pass as uploads and as files.
TEST(OnnxGuardValid, WriterModelsPass)
{
    // A sparse initializer holding the 2 values 1 and 2 at indices 0 and 3 of a dense tensor of 4
    // floats, added to an input of 4.
    Graph sparse_model;
    onnxtest::SparseInitializer s;
    s.values = Initializer::of_floats("w", {2}, {1.0f, 2.0f});
    s.indices = Initializer::of_int64s("w_at", {2}, {0, 3});
    s.dims = {4};
    sparse_model.sparse_initializers.push_back(s);
    sparse_model.nodes.push_back(Node{"Add", {"x", "w"}, {"y"}, {}});
    sparse_model.inputs.push_back(Value{"x", onnxtest::FLOAT, {4}});
    sparse_model.outputs.push_back(Value{"y", onnxtest::FLOAT, {4}});

    // A Constant node holding a 2x2 tensor, added to an input whose first dimension is dynamic.
    Graph constant_model;
    constant_model.nodes.push_back(
        Node{"Constant", {}, {"c"}, {Attribute::of_tensor("value", Initializer::of_floats("c", {2, 2}, {1, 2, 3, 4}))}});
    constant_model.nodes.push_back(Node{"Add", {"x", "c"}, {"y"}, {}});
    constant_model.inputs.push_back(Value{"x", onnxtest::FLOAT, {onnxtest::kDynamic, 2}});
    constant_model.outputs.push_back(Value{"y", onnxtest::FLOAT, {onnxtest::kDynamic, 2}});

    // At the bound exactly: a declared input of 256 MiB.
    Graph at_bound = onnxtest::single_node("Identity", Value{"x", onnxtest::FLOAT, {16384, 4096}},
                                           Value{"y", onnxtest::FLOAT, {16384, 4096}});
    // A sequence of 2x3 float tensors as the input, with SequenceLength producing a scalar INT64.
    Value sequence{"s", onnxtest::FLOAT, {2, 3}};
    sequence.sequence = true;
    Graph sequence_model = onnxtest::single_node("SequenceLength", sequence, Value{"n", onnxtest::INT64, {}});

    // The 256 MiB input is 16384 x 4096 floats x 4 bytes = 268435456 bytes, exactly the bound
    // named in the reasons table; that it passes shows the bound is inclusive. The nested If row
    // sits exactly at MODEL_GUARD_MAX_GRAPH_DEPTH.
    const std::pair<const char*, Graph> models[] = {
        {"sparse initializer", sparse_model},
        {"constant", constant_model},
        {"256 MiB input", at_bound},
        {"sequence input", sequence_model},
        {"nested If at the bound", onnxtest::nested_if(MODEL_GUARD_MAX_GRAPH_DEPTH)},
        {"Loop of the input's trip count", onnxtest::loop_trip_from_input()},
        {"GlobalAveragePool", onnxtest::single_node("GlobalAveragePool", Value{"x", onnxtest::FLOAT, {1, 3, 5, 5}},
                                                    Value{"y", onnxtest::FLOAT, {1, 3, 1, 1}})},
    };
    temp_dir::TempDir dir;
    // None of these models names outside data, so the empty temporary folder is only what makes
    // the second check a file check.
    for (const auto& m : models) {
        SCOPED_TRACE(m.first);
        Bytes bytes = onnxtest::write_model(m.second);
        Verdict up = upload(bytes);
        EXPECT_TRUE(up.ok) << up.reason;
        Verdict file = check(bytes, false, dir.path);
        EXPECT_TRUE(file.ok) << file.reason;
    }
}

// A folder's models: every file (*.onnx) passes as an upload, unless it
// keeps data beside itself (then as a file of its folder).
void expect_folder_passes(const std::string& folder)
{
    // Only names with at least one character before ".onnx" are taken. Each model is checked as a
    // file of its folder, so data kept beside it is allowed; a folder with no models fails on the
    // count.
    DIR* d = opendir(folder.c_str());
    ASSERT_NE(d, nullptr) << folder;
    size_t count = 0;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".onnx") != 0)
            continue;
        SCOPED_TRACE(name);
        Bytes model = read_file(folder + "/" + name);
        Verdict v = check(model, false, folder);
        EXPECT_TRUE(v.ok) << v.reason;
        ++count;
    }
    closedir(d);
    EXPECT_GT(count, 0u) << "no models in " << folder;
}

// ONNX's own backend test models (libonnx-testdata): every operator of
// every opset, If, Loop and Scan bodies, sequences, optionals, sparse
// tensors; each passes as a model file of its folder.
std::vector<std::string> found_models;

TEST(OnnxGuardValid, OnnxTestDataModelsPass)
{
    const char* root = ONNX_TESTDATA_DIR;
    // The test is skipped, not failed, when the test data folder cannot be read.
    if (access(root, R_OK) != 0)
        GTEST_SKIP() << "libonnx-testdata is not installed";
    found_models.clear();
    // FTW_PHYS keeps the walk from following symbolic links, 16 caps the descriptors nftw holds
    // open, and returning 0 continues the walk. Only regular files ending in ".onnx" are
    // collected.
    ASSERT_EQ(nftw(root, [](const char* path, const struct stat*, int type, struct FTW*) {
        std::string p = path;
        if (type == FTW_F && p.size() > 5 && p.compare(p.size() - 5, 5, ".onnx") == 0)
            found_models.push_back(p);
        return 0;
    }, 16, FTW_PHYS), 0);
    // More than 500 models must be found, so a mostly empty tree fails rather than passing
    // trivially.
    EXPECT_GT(found_models.size(), 500u);
    for (const std::string& path : found_models) {
        // The folder is the path up to its last '/'. nftw builds every path from the root given,
        // so a '/' is always present.
        Verdict v = check(read_file(path), false, path.substr(0, path.rfind('/')));
        EXPECT_TRUE(v.ok) << path << ": " << v.reason;
    }
}

// The models the ONNX Runtime suites loaded successfully (saved there by
// their test support) and the OCR package's classifier: given by the ONNX
// Runtime tests' run of this case.
TEST(OnnxGuardValid, LoadedSuiteModelsPass)
{
    // Skipped when the variable is unset or empty; when it is set, it names the folder that
    // expect_folder_passes walks.
    const char* folder = std::getenv("KESTRUNE_ONNX_DUMP_DIR");
    if (!folder || !*folder)
        GTEST_SKIP() << "KESTRUNE_ONNX_DUMP_DIR not set (the ONNX Runtime tests run this case)";
    expect_folder_passes(folder);
}

TEST(OnnxGuardValid, OcrClassifierPasses)
{
    const char* path = std::getenv("KESTRUNE_ONNX_OCR_MODEL");
    if (!path || !*path)
        GTEST_SKIP() << "KESTRUNE_ONNX_OCR_MODEL not set (the ONNX Runtime tests run this case)";
    Bytes model = read_file(path);
    // The size check catches a path that could not be read, since read_file then returns nothing.
    // The classifier is checked as an upload, so it must carry no outside data.
    ASSERT_GT(model.size(), 100000u) << path;
    Verdict v = upload(model);
    EXPECT_TRUE(v.ok) << v.reason;
}

// ---- outside data of a model file -----------------------------------------------

struct OutsideRow {
    const char* name;
    const char* location;
    bool allowed;
    const char* reason; // part of the reason when refused
};

TEST(OnnxGuardOutside, ModelFileMayReadItsOwnFolderOnly)
{
    temp_dir::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    // The 16 bytes match the initializer's 4 floats of 4 bytes each. The three links give one that
    // stays in the folder, one that points at a file outside it, and a folder link that leads out
    // of it.
    dir.write("w.bin", std::string(16, '\1'));
    dir.write("sub/w.bin", std::string(16, '\1'));
    ASSERT_EQ(symlink(dir.file("w.bin").c_str(), dir.file("inside_link").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", dir.file("outside_link").c_str()), 0);
    ASSERT_EQ(symlink("/etc", dir.file("sub/etc").c_str()), 0);
    // The "..", absolute path and link rows show that a location is refused by its form or its
    // resolved target even when it would reach an allowed file: sub/../w.bin and the absolute path
    // both name w.bin.
    const OutsideRow rows[] = {
        {"file beside the model", "w.bin", true, ""},
        {"file in a subfolder", "sub/w.bin", true, ""},
        {"./ prefix", "./w.bin", true, ""},
        {"link to a file beside the model", "inside_link", true, ""},
        {"link out of the folder", "outside_link", false, "leads outside the model's folder"},
        {"folder link out of the folder", "sub/etc/hostname", false, "leads outside the model's folder"},
        {"dot-dot back into the folder", "sub/../w.bin", false, "a path with \"..\""},
        {"absolute path into the folder", nullptr, false, "an absolute path"},
        {"missing file", "nothing.bin", false, "cannot be resolved"},
        {"a folder", "folder", false, "not a regular file"},
        {"empty name", "", false, "no usable name"},
        {"memory address tag", "*/_ORT_MEM_ADDR_/*", false, "memory address"},
    };
    for (const OutsideRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A null location becomes an absolute path to w.bin inside the model's own folder.
        std::string location = row.location ? row.location : dir.file("w.bin");
        Graph g;
        g.initializers.push_back(Initializer::outside("w", onnxtest::FLOAT, {4}, location));
        g.nodes.push_back(Node{"Identity", {"w"}, {"y"}, {}});
        g.inputs.push_back(Value{"x", onnxtest::FLOAT, {1}});
        g.outputs.push_back(Value{"y", onnxtest::FLOAT, {4}});
        Bytes model = onnxtest::write_model(g);
        Verdict file = check(model, false, dir.path);
        EXPECT_EQ(file.ok, row.allowed) << file.reason;
        if (!row.allowed) {
            EXPECT_NE(file.reason.find(row.reason), std::string::npos) << file.reason;
        }
        // An upload names no file at all; nor does a file of unknown folder.
        EXPECT_FALSE(upload(model).ok);
        EXPECT_FALSE(check(model, false, "").ok);
    }
}

// Tensors in every place the library reads one: attribute lists, sparse
// attributes, graph lists, model functions (their nodes and their
// attributes' defaults) and training graphs.
TEST(OnnxGuardOutside, EveryTensorPlaceIsChecked)
{
    // The same outside tensor, pointing at an absolute path, goes into each place in turn; as an
    // upload, each model must be refused for naming an outside file.
    Initializer outside = Initializer::outside("w", onnxtest::FLOAT, {4}, "/etc/passwd");
    auto with_node = [](Node n) {
        Graph g;
        g.nodes.push_back(std::move(n));
        g.inputs.push_back(Value{"x", onnxtest::FLOAT, {1}});
        g.outputs.push_back(Value{"y", onnxtest::FLOAT, {4}});
        return onnxtest::write_model(g);
    };
    Attribute tensors;
    tensors.name = "values";
    tensors.kind = Attribute::Tensors;
    // The first tensor in the list is inline, so the outside one is second; the guard must check
    // past the first element.
    tensors.tensors = {Initializer::of_floats("a", {1}, {1.0f}), outside};
    onnxtest::SparseInitializer sparse;
    sparse.values = outside;
    sparse.indices = Initializer::of_int64s("at", {4}, {0, 1, 2, 3});
    sparse.dims = {4};
    Attribute sparse_list;
    sparse_list.name = "values";
    sparse_list.kind = Attribute::SparseTensors;
    sparse_list.sparse = {sparse};
    Graph inner;
    inner.initializers.push_back(outside);
    inner.nodes.push_back(Node{"Identity", {"w"}, {"y"}, {}});
    inner.outputs.push_back(Value{"y", onnxtest::FLOAT, {4}});
    Attribute graphs;
    graphs.name = "branches";
    graphs.kind = Attribute::Graphs;
    // The first graph in the list is a clean nested If; only the second graph holds the outside
    // initializer.
    graphs.graphs = {onnxtest::nested_if(1), inner};

    // Rows 4 to 6 start from this valid model. A function or a training graph is then appended to
    // each as raw fields, because the writer does not build these parts.
    Bytes base = onnxtest::write_model(onnxtest::nested_if(1));
    // A function whose node holds the tensor, and one whose attribute default does.
    Bytes function_node;
    // The function's name, then a Constant node whose value is the outside tensor.
    onnxtest::append_string_field(function_node, 1, "f");
    onnxtest::append_bytes_field(function_node, 7,
                                 onnxtest::encode_node(Node{"Constant", {}, {"y"}, {Attribute::of_tensor("value", outside)}}));
    Bytes default_tensor;
    // An attribute named value whose default tensor is the outside one, stored in function g.
    onnxtest::append_string_field(default_tensor, 1, "value");
    onnxtest::append_bytes_field(default_tensor, 5, onnxtest::encode_tensor(outside));
    Bytes function_default;
    onnxtest::append_string_field(function_default, 1, "g");
    onnxtest::append_bytes_field(function_default, 11, default_tensor);
    Bytes training;
    // The training graph is built from `inner`, whose initializer is the outside tensor.
    onnxtest::append_bytes_field(training, 2, onnxtest::encode_graph(inner));

    struct Row {
        const char* name;
        Bytes model;
    };
    std::vector<Row> rows = {
        {"tensors attribute", with_node(Node{"Custom", {}, {"y"}, {tensors}})},
        {"sparse_tensor attribute", with_node(Node{"Constant", {}, {"y"}, {Attribute::of_sparse("sparse_value", sparse)}})},
        {"sparse_tensors attribute", with_node(Node{"Custom", {}, {"y"}, {sparse_list}})},
        {"graphs attribute", with_node(Node{"Custom", {}, {"y"}, {graphs}})},
        {"function node", base},
        {"function attribute default", base},
        {"training graph", base},
    };
    // The indices must match the order of `rows`. Each row holds its own copy of `base`, so each
    // append changes only that row's model.
    onnxtest::append_bytes_field(rows[4].model, 25, function_node);
    onnxtest::append_bytes_field(rows[5].model, 25, function_default);
    onnxtest::append_bytes_field(rows[6].model, 20, training);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Verdict v = upload(row.model);
        EXPECT_FALSE(v.ok);
        EXPECT_NE(v.reason.find("takes its data from an outside file"), std::string::npos) << v.reason;
    }
}

// ---- nesting through functions ------------------------------------------------------

// A function's subgraphs nest below the node that calls it; a function may
// not call itself. (The functions here keep the default domain, so that the
// writer's nodes call them by op type alone.)
TEST(OnnxGuardDepth, FunctionCallsAddTheirNesting)
{
    // A function of `body`'s nodes (and of `extra`, node bytes), of an
    // overload when one is named.
    auto function = [](const std::string& name, const Graph& body, const std::string& overload = "",
                       const Bytes& extra = {}) {
        // Builds a function's bytes: its name, one node field for each node of `body`, then
        // `extra` as one more raw node, then the overload string when one is given.
        Bytes fn;
        onnxtest::append_string_field(fn, 1, name);
        for (const Node& n : body.nodes)
            onnxtest::append_bytes_field(fn, 7, onnxtest::encode_node(n));
        if (!extra.empty())
            onnxtest::append_bytes_field(fn, 7, extra);
        if (!overload.empty())
            onnxtest::append_string_field(fn, 13, overload);
        return fn;
    };
    // A node calling f, with the overload "b" appended as a raw field so that the call names that
    // overload.
    Bytes call_f_b = onnxtest::encode_node(Node{"f", {"x"}, {"y"}, {}});
    onnxtest::append_string_field(call_f_b, 8, "b");
    auto calling = [](const std::string& name) {
        Graph g;
        g.nodes.push_back(Node{name, {"x"}, {"y"}, {}});
        return g;
    };
    // `depth` If nodes whose innermost branch calls `name`.
    auto caller = [&](int depth, const std::string& name) {
        // The walk relies on nested_if's shape: each level's first node carries the next graph as
        // the first graph of its first attribute. The call is appended to the innermost branch, so
        // it sits below `depth` levels of If.
        Graph g = onnxtest::nested_if(depth);
        Graph* inner = &g;
        for (int i = 0; i < depth; ++i)
            inner = &inner->nodes[0].attributes[0].graphs[0];
        inner->nodes.push_back(Node{name, {"x"}, {"z"}, {}});
        return onnxtest::write_model(g);
    };
    // A function's nesting counts from the depth of the node that calls it. Half plus half stays
    // within the bound, and each row that reaches half + 1 expects a refusal.
    const int half = MODEL_GUARD_MAX_GRAPH_DEPTH / 2;
    struct Row {
        const char* name;
        Bytes model;
        std::vector<Bytes> functions;
        bool ok;
        const char* reason;
    };
    // In the overload rows, g calls f's "b" overload, so the result depends only on which overload
    // is the deep one. The last row shows that a function is checked on its own as well, even when
    // nothing calls it.
    std::vector<Row> rows = {
        {"depth half called at depth half", caller(half, "f"), {function("f", onnxtest::nested_if(half))}, true, ""},
        {"depth half + 1 called at depth half", caller(half, "f"), {function("f", onnxtest::nested_if(half + 1))},
         false, "subgraphs nest deeper than"},
        {"calling itself", caller(0, "g"), {function("g", calling("g"))}, false, "function g calls itself"},
        {"calling itself through another", caller(0, "g"), {function("g", calling("f")), function("f", calling("g"))},
         false, "calls itself"},
        {"calling one of depth half + 1, at depth half", caller(half, "g"),
         {function("g", calling("f")), function("f", onnxtest::nested_if(half + 1))}, false, "nest deeper"},
        {"calling the deep overload of two", caller(half, "g"),
         {function("f", Graph{}, "a"), function("f", onnxtest::nested_if(half + 1), "b"),
          function("g", Graph{}, "", call_f_b)},
         false, "nest deeper"},
        {"calling the shallow overload of two", caller(half, "g"),
         {function("f", Graph{}, "b"), function("f", onnxtest::nested_if(half + 1), "a"),
          function("g", Graph{}, "", call_f_b)},
         true, ""},
        {"too deep on its own, never called", caller(0, "Identity"),
         {function("f", onnxtest::nested_if(MODEL_GUARD_MAX_GRAPH_DEPTH + 1))}, false, "nest deeper"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Functions are appended after the writer's output, in the order listed; the mutual-call
        // row needs both functions present.
        for (const Bytes& fn : row.functions)
            onnxtest::append_bytes_field(row.model, 25, fn);
        Verdict v = upload(row.model);
        EXPECT_EQ(v.ok, row.ok) << v.reason;
        if (!row.ok) {
            EXPECT_NE(v.reason.find(row.reason), std::string::npos) << v.reason;
        }
    }
}

// ---- malformed wire data ----------------------------------------------------------

TEST(OnnxGuardWire, MalformedBytesAreRefused)
{
    Bytes valid = onnxtest::write_model(onnxtest::nested_if(1));
    Bytes graph = onnxtest::encode_graph(onnxtest::nested_if(1));
    // Returns `head` followed by the `tail` bytes, so a row can be written as a short byte list.
    auto model_of = [](std::initializer_list<uint8_t> tail, const Bytes& head = {}) {
        Bytes b = head;
        b.insert(b.end(), tail);
        return b;
    };
    // A sequence type nested past the message bound.
    Bytes type;
    onnxtest::append_varint_field(type, 1, 1);
    Bytes deep;
    onnxtest::append_bytes_field(deep, 1, type); // tensor_type
    // Each pass wraps the type in two more messages. After 70 passes the types nest 140 deep, well
    // past the 64-message bound named in the reason.
    for (int i = 0; i < 70; ++i) {
        Bytes seq, outer;
        onnxtest::append_bytes_field(seq, 1, deep);
        onnxtest::append_bytes_field(outer, 4, seq);
        deep = outer;
    }
    Bytes value;
    onnxtest::append_string_field(value, 1, "x");
    onnxtest::append_bytes_field(value, 2, deep);
    Bytes deep_graph;
    onnxtest::append_bytes_field(deep_graph, 11, value);
    Bytes deep_model;
    onnxtest::append_bytes_field(deep_model, 7, deep_graph);
    // An initializer whose packed dims end inside a varint.
    Bytes packed;
    onnxtest::append_bytes_field(packed, 1, {0x80});
    onnxtest::append_varint_field(packed, 2, 1);
    Bytes packed_graph;
    onnxtest::append_bytes_field(packed_graph, 5, packed);
    Bytes packed_model;
    onnxtest::append_bytes_field(packed_model, 7, packed_graph);
    // A valid model with a second graph field after the first, refused for a repeated graph field.
    Bytes twice = valid;
    onnxtest::append_bytes_field(twice, 7, graph);

    struct Row {
        const char* name;
        Bytes model;
        const char* reason;
    };
    // Each malformed model must be refused with the given fragment. The last row removes one byte
    // from a valid model, which leaves its final length field running past the end.
    const Row rows[] = {
        {"empty", {}, "empty"},
        {"truncated varint", model_of({0x08, 0x80}), "malformed model: bad varint at byte 0"},
        {"key cut short", model_of({0x80}), "bad varint in a field key"},
        {"eleven-byte varint", model_of({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         "bad varint"},
        {"length past the end", model_of({0x3A, 0x05, 0x01}), "length past the end"},
        {"huge length", model_of({0x3A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
         "length past the end"},
        {"graph as a varint", model_of({0x38, 0x01}), "wire type 0 for field 7 of a model"},
        {"ir_version as fixed32", model_of({0x0D, 0, 0, 0, 0}), "wire type 5 for field 1 of a model"},
        {"group", model_of({0x0B}), "wire type 3"},
        {"field number 0", model_of({0x02, 0x00}), "field number 0"},
        {"fixed64 cut short", model_of({0x99, 0x01, 0x00}), "truncated fixed-size field"},
        {"graph twice", twice, "field 7 of a model twice"},
        {"no graph", model_of({0x08, 0x07}), "the model has no graph"},
        {"types nested 140 deep", deep_model, "messages nest deeper than 64"},
        {"packed dims cut in a varint", packed_model, "wire type 2 for field 1 of a tensor"},
        {"valid model cut by one byte", Bytes(valid.begin(), valid.end() - 1), "length past the end"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Verdict v = upload(row.model);
        EXPECT_FALSE(v.ok);
        EXPECT_NE(v.reason.find(row.reason), std::string::npos) << v.reason;
    }
    // The unchanged valid model passes, so the refusals above come from the changes made to it.
    EXPECT_TRUE(upload(valid).ok);
}

// Every prefix and every one-byte change of a small valid model: an answer
// each time, and no read outside the bytes (the sanitizer build checks).
TEST(OnnxGuardWire, PrefixesAndOneByteChangesAreAnswered)
{
    Bytes valid = onnxtest::write_model(onnxtest::loop_trip_from_input());
    size_t refused = 0;
    // n runs from 1 to size - 1; the empty model is covered by the malformed-bytes table.
    for (size_t n = 1; n < valid.size(); ++n) {
        // A copy of exactly n bytes, so that a read past it is caught.
        Bytes prefix(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(n));
        Verdict v = upload(prefix);
        refused += !v.ok;
        // A cut may still leave a valid model, so only consistency is required for each prefix;
        // more than half of the prefixes must be refused overall.
        EXPECT_EQ(v.ok, v.reason.empty());
    }
    EXPECT_GT(refused, valid.size() / 2);
    // Each byte is XORed with 0x01, 0x80 and 0xFF in turn, making 3 models per byte. Some changes
    // still leave a valid model, so the only requirement is a consistent answer with no read
    // outside `changed`.
    for (size_t at = 0; at < valid.size(); ++at)
        for (uint8_t flip : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes changed = valid;
            changed[at] ^= flip;
            Verdict v = upload(changed);
            EXPECT_EQ(v.ok, v.reason.empty());
        }
}

} // namespace
