// The two engines of one model agree on whether they take it: every layer
// fixture, and each way of writing the parameters that layers read by
// position, is run by the runtime (load, with its shape check, and a run, whose
// steps check what they read) and built by the graph builder; both take it or
// both refuse it.  The builder's table of node kinds covers the runtime's
// registry of layer kinds code for code.
#include <gtest/gtest.h>

#include <set>

#include "layer_cases.h"
#include "layers/layer_kinds.h"
#include "ovx_fixtures.h"

namespace {

using namespace ovx_test;

// The runtime takes a model when it loads and runs it.
bool runtime_takes(const kfm::Buffer& buffer, std::string* why)
{
    nn_context* ctx = nn_context_init(nullptr, nn_model_memory_size(buffer.data()), nullptr, 1 << 20, nullptr);
    if (!ctx) {
        *why = "no context";
        return false;
    }
    int status = 0;
    Streams s = capture([&] {
        status = nn_context_model_load(ctx, buffer.size(), buffer.data());
        if (status == 0)
            status = nn_context_run(ctx);
    });
    nn_context_release(ctx);
    *why = s.out + s.err;
    return status == 0;
}

// The builder takes a model when it makes a graph in which the last layer,
// the model's output, has its tensor (a layer skipped for a missing
// parameter has none).
bool graph_takes(const kfm::Model& model, std::string* why)
{
    Built b(model);
    *why = b.streams.out + b.streams.err;
    return b.graph != nullptr && b.ids[b.ids.size() - 2] != 0x5A5A5A5A;
}

struct Fixture {
    std::string name;
    kfm::Model model;
};

void expect_agreement(const Fixture& f, bool* taken = nullptr)
{
    const kfm::Buffer buffer = kfm::write(f.model);
    std::string runtime_why, graph_why;
    const bool runtime = runtime_takes(buffer, &runtime_why);
    const bool graph = graph_takes(f.model, &graph_why);
    EXPECT_EQ(runtime, graph) << f.name << "\nruntime: " << (runtime ? "takes it" : runtime_why)
                              << "\ngraph: " << (graph ? "takes it" : graph_why);
    if (taken)
        *taken = runtime && graph;
}

TEST(EngineAgreement, EveryLayerFixtureIsTakenByBoth)
{
    for (const LayerCase& c : layer_cases()) {
        bool taken = false;
        expect_agreement({c.name, placed(c.layers)}, &taken);
        EXPECT_TRUE(taken) << c.name;
    }
}

// ---- Lists read by NHWC position -----------------------------------------

Layer image4() { return input("x", {1, 6, 5, 3}); }
Layer filter() { return constant_f32("w", {3, 3, 3, 4}, pattern(108)); }

kfm::Model conv(std::vector<Parameter> params)
{
    return placed({image4(), filter(), op("c", NN_LAYER_CONV2D, {1, 4, 3, 4}, {0, 1}, std::move(params))});
}

kfm::Model deconv(std::vector<Parameter> params)
{
    return placed({image4(), filter(), op("d", NN_LAYER_DECONV2D, {1, 6, 5, 4}, {0, 1}, std::move(params))});
}

kfm::Model pool(std::vector<Parameter> params)
{
    return placed({image4(), op("p", NN_LAYER_POOL2D, {1, 3, 2, 3}, {0}, std::move(params))});
}

kfm::Model pad(std::vector<Parameter> params)
{
    return placed({image4(), op("p", NN_LAYER_PAD, {1, 7, 6, 3}, {0}, std::move(params))});
}

std::vector<int32_t> ones(size_t n) { return std::vector<int32_t>(n, 1); }

TEST(EngineAgreement, ListsReadByPositionAreTakenOrRefusedByBoth)
{
    std::vector<Fixture> f;
    for (size_t n : {0, 1, 2, 3, 4, 5}) {
        const std::string entries = std::to_string(n) + " entries";
        f.push_back({"conv2d strides of " + entries, conv({list("strides", ones(n))})});
        f.push_back({"conv2d dilations of " + entries, conv({list("strides", ones(4)), list("dilations", ones(n))})});
        f.push_back({"conv2d head of " + entries, conv({list("strides", ones(4)), list("head", std::vector<int32_t>(n, 0))})});
        f.push_back({"deconv2d strides of " + entries, deconv({list("strides", ones(n))})});
        f.push_back({"pool2d strides of " + entries,
                     pool({list("ksize", {1, 2, 2, 1}), list("strides", std::vector<int32_t>(n, 2)), text("pooling", "MAXIMUM")})});
        f.push_back({"pool2d ksize of " + entries,
                     pool({list("ksize", std::vector<int32_t>(n, 2)), list("strides", {1, 2, 2, 1}), text("pooling", "MAXIMUM")})});
        f.push_back({"pool2d tail of " + entries,
                     pool({list("ksize", {1, 2, 2, 1}), list("strides", {1, 2, 2, 1}), text("pooling", "AVERAGE"),
                           list("tail", std::vector<int32_t>(n, 0))})});
        f.push_back({"pad head of " + entries, pad({list("head", ones(n)), list("tail", {0, 0, 0, 0})})});
        f.push_back({"pad tail of " + entries, pad({list("head", {0, 1, 1, 0}), list("tail", std::vector<int32_t>(n, 0))})});
    }
    // A list key present without a list, and absent required keys.
    f.push_back({"conv2d strides without a list", conv({bare("strides")})});
    f.push_back({"conv2d without strides", conv({})});
    f.push_back({"pool2d without ksize", pool({list("strides", {1, 2, 2, 1}), text("pooling", "MAXIMUM")})});
    f.push_back({"pool2d without pooling", pool({list("ksize", {1, 2, 2, 1}), list("strides", {1, 2, 2, 1})})});
    f.push_back({"pool2d pooling without a name",
                 pool({list("ksize", {1, 2, 2, 1}), list("strides", {1, 2, 2, 1}), bare("pooling")})});
    for (const Fixture& x : f)
        expect_agreement(x);
}

// swish: "beta" and "hard" are required by both, though neither reads them.
TEST(EngineAgreement, SwishWithoutBetaOrHardIsRefusedByBoth)
{
    auto swish = [](std::vector<Parameter> params) {
        return placed({image4(), op("s", NN_LAYER_SWISH, {1, 6, 5, 3}, {0}, std::move(params))});
    };
    bool taken = false;
    expect_agreement({"swish with beta and hard", swish({real("beta", 1.0f), bare("hard")})}, &taken);
    EXPECT_TRUE(taken);
    expect_agreement({"swish without beta", swish({bare("hard")})});
    expect_agreement({"swish without hard", swish({real("beta", 1.0f)})});
    expect_agreement({"swish without parameters", swish({})});
}

// Strides of three entries: the fixture the two engines used to disagree on.
TEST(EngineAgreement, ThreeStridesRunOnBoth)
{
    bool taken = false;
    expect_agreement({"conv2d strides of 3 entries", conv({list("strides", {1, 1, 1})})}, &taken);
    EXPECT_TRUE(taken);
}

// ---- The two tables of layer kinds ---------------------------------------

TEST(EngineAgreement, NodeKindsCoverTheRegistryCodeForCode)
{
    size_t registry_count = 0, node_count = 0;
    const kestrune::LayerKind* registry = kestrune::layer_kinds(&registry_count);
    const ovx::NodeKind* nodes = ovx::node_kinds(&node_count);
    std::set<int> registry_codes, node_codes;
    for (size_t i = 0; i < registry_count; ++i)
        registry_codes.insert(registry[i].code);
    for (size_t i = 0; i < node_count; ++i)
        node_codes.insert(nodes[i].code);
    EXPECT_EQ(node_codes, registry_codes);
    for (size_t i = 0; i < node_count; ++i) {
        const ovx::NodeKind& n = nodes[i];
        const kestrune::LayerKind* k = kestrune::layer_kind(n.code);
        ASSERT_NE(k, nullptr) << n.code;
        // The graph builds only what the runtime runs, and a node row has
        // its builder.
        if (n.role != ovx::NodeRole::refused) {
            EXPECT_NE(k->step, nullptr) << k->name;
        }
        EXPECT_EQ(n.role == ovx::NodeRole::node, n.build != nullptr) << k->name;
        EXPECT_EQ(n.role == ovx::NodeRole::input, n.code == NN_LAYER_INPUT) << k->name;
        EXPECT_EQ(n.role == ovx::NodeRole::constant, k->tensor == kestrune::LayerTensor::constant) << k->name;
    }
}

}  // namespace
