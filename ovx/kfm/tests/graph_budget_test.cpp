// The bound on what one model may make the graph hold: every tensor the
// builder will create for a layer, counted before the first one exists
// against the runtime's bound on layer tensors outside a memory pool.
#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "ovx_fixtures.h"

namespace {

using namespace ovx_test;

constexpr uint64_t kLimit = 50331648;  // 48 MiB, the runtime's bound without a pool

std::string past_limit(const std::string& layer, const std::string& type, uint64_t total)
{
    return "[ERROR] layer " + layer + " [" + type + "] needs " + std::to_string(total) +
           " bytes outside the memory pool, past the limit of " + std::to_string(kLimit) + " bytes\r\n";
}

kfm::Model model_of(std::vector<Layer> layers)
{
    kfm::Model m;
    m.layers = std::move(layers);
    return m;
}

Layer u8(Layer l) { return quantised(std::move(l), NN_TYPE_U8, {1.0f}, {0}); }

struct BudgetCase {
    const char* name;
    kfm::Model model;
    std::string refusal;      // the one stderr line, empty when the graph is built
    uint32_t tensors;         // tensors of a built graph (no constants here)
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

std::vector<BudgetCase> budget_cases()
{
    const int32_t vast = (1 << 28) + 4;
    const int32_t rows = (1 << 24) + 1;
    const int32_t half = static_cast<int32_t>(kLimit / 8);  // two FLOAT32 tensors of `half` fill the bound
    std::vector<BudgetCase> c;
    // 4 x (2^28 + 4) bytes of input alone.
    c.push_back({"SoftmaxOverTwoToThe28PlusFourFloats",
                 model_of({input("input", {1, vast}), op("output", NN_LAYER_SOFTMAX, {1, vast}, {0})}),
                 past_limit("input", "input", 4ull * vast), 0});
    // A UINT8 element counts as the FLOAT32 the runtime would give it.
    c.push_back({"Uint8ImageCountsAsFloat32",
                 model_of({u8(input("input", {1, rows, 1, 1})), u8(op("output", NN_LAYER_RESHAPE, {1, rows, 1, 1}, {0}))}),
                 past_limit("input", "input", 4ull * rows), 0});
    c.push_back({"TwoTensorsExactlyAtTheBound",
                 model_of({input("input", {1, half}), op("output", NN_LAYER_SOFTMAX, {1, half}, {0})}), "", 2});
    c.push_back({"OneElementPastTheBoundNamesTheLayerThatCrossesIt",
                 model_of({input("input", {1, half + 1}), op("output", NN_LAYER_SOFTMAX, {1, half + 1}, {0})}),
                 past_limit("output", "softmax", 8ull * (half + 1)), 0});
    // An image input of three channels and an image output each get a layout
    // copy: four tensors of 1024 x 1024 x 3 floats are the bound.
    c.push_back({"LayoutCopiesOfImagesCount",
                 model_of({input("input", {1, 1024, 1024, 3}), op("r", NN_LAYER_RELU, {1, 1024, 1024, 3}, {0})}), "",
                 4});
    c.push_back({"LayoutCopiesOfImagesPastTheBound",
                 model_of({input("input", {1, 1024, 1025, 3}), op("r", NN_LAYER_RELU, {1, 1024, 1025, 3}, {0})}),
                 past_limit("r", "relu", 16ull * 1024 * 1025 * 3), 0});
    // A layer nothing reads and that is no output gets no tensor.
    c.push_back({"UnreadLayerIsNotCounted",
                 model_of({input("input", {1, 4}), op("unused", NN_LAYER_RELU, {1, vast}, {0}),
                           op("output", NN_LAYER_SOFTMAX, {1, 4}, {0})}),
                 "", 2});
    return c;
}

class Budget : public testing::TestWithParam<BudgetCase> {
protected:
    void SetUp() override { ovxlib_test_reset(); }
    void TearDown() override
    {
        ovxlib_test_reset();
        EXPECT_EQ(ovxlib_test_live_graphs(), 0u);
    }
};

TEST_P(Budget, CountedBeforeTheGraphExists)
{
    const BudgetCase& c = GetParam();
    const kfm::Buffer buffer = kfm::write(c.model);
    std::vector<uint32_t> ids(nn_model_layer_count(buffer.data()), 0);
    ovxlib_context* context = vsi_nn_CreateContext();
    ASSERT_NE(context, nullptr);
    // A refused model never asks for a graph: the first CreateGraph would
    // fail with its own line.
    if (!c.refusal.empty())
        ovxlib_test_fail_call(OVXLIB_CALL_CREATE_GRAPH, 1);
    ovxlib_graph* graph = nullptr;
    int error = 0;
    const Streams s = capture([&] {
        errno = 0;
        graph = model2graph(buffer.data(), context, ids.data());
        error = errno;
    });
    if (c.refusal.empty()) {
        ASSERT_NE(graph, nullptr) << s.err;
        EXPECT_EQ(s.err, "");
        EXPECT_EQ(graph->tensor_count, c.tensors);
    } else {
        EXPECT_EQ(graph, nullptr);
        EXPECT_EQ(s.err, c.refusal);
        EXPECT_EQ(error, ENOMEM);
    }
    ovx_kfm_free_node_arrays(graph);
    vsi_nn_ReleaseGraph(&graph);
    vsi_nn_ReleaseContext(&context);
}

INSTANTIATE_TEST_SUITE_P(Models, Budget, testing::ValuesIn(budget_cases()),
                         [](const testing::TestParamInfo<BudgetCase>& i) { return std::string(i.param.name); });

// The layers' tensor counts the bound is taken over match what the builder
// makes of them.
TEST(BudgetCount, TensorsPerLayerAsTheBuilderMakesThem)
{
    struct Row {
        const char* what;
        Layer layer;
        bool is_output;
        uint32_t tensors;
    };
    const Row rows[] = {
        {"rows input", input("x", {1, 4}), false, 1},
        {"single-channel image input", input("x", {1, 6, 5, 1}), false, 1},
        {"image input", input("x", {1, 6, 5, 3}), false, 2},
        {"intermediate image", op("r", NN_LAYER_RELU, {1, 6, 5, 3}, {0}), false, 1},
        {"output image", op("r", NN_LAYER_RELU, {1, 6, 5, 3}, {0}), true, 2},
        {"output single-channel image", op("r", NN_LAYER_RELU, {1, 6, 5, 1}, {0}), true, 1},
        {"dense with an activation", with(op("d", NN_LAYER_DENSE, {1, 3}, {0, 0, 0}), {text("activation", "relu")}),
         true, 2},
        {"constant", constant_f32("k", {1, 4}, {1, 2, 3, 4}), false, 0},
    };
    for (const Row& r : rows) {
        const kfm::Buffer buffer = kfm::write(model_of({r.layer}));
        const ovx::LayerView layer = ovx::read_layer(buffer.data(), 0);
        EXPECT_EQ(ovx::layer_tensor_count(buffer.data(), layer, r.is_output), r.tensors) << r.what;
    }
}

}  // namespace
