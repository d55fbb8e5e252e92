// Each layer's parameters are read once, at load, into a record of its own:
// two layers of one kind step with their own values in any order, and a
// context that loads another model (smaller, then larger) steps with the new
// model's values, never a record left from the last one.
#include <gtest/gtest.h>

#include <vector>

#include "layer_test_util.h"

namespace {

using namespace layer_test;
using kfm::Layer;

const std::vector<float> kInput = {-4.0f, -2.0f, 2.0f, 4.0f};

Layer leaky(const char* name, std::vector<kfm::Parameter> params)
{
    return op(name, NN_LAYER_LEAKY_RELU, {1, 4}, {0}, std::move(params));
}

TEST_F(Layers, LayersOfOneKindStepWithTheirOwnParameters)
{
    Load({input("x", {1, 4}), leaky("half", {real("alpha", 0.5f)}), leaky("quarter", {real("alpha", 0.25f)}),
          leaky("none", {})});
    set(0, kInput);
    ASSERT_EQ(step(3), 0);
    ASSERT_EQ(step(2), 0);
    ASSERT_EQ(step(1), 0);
    EXPECT_EQ(get(1), (std::vector<float>{-2.0f, -1.0f, 2.0f, 4.0f}));
    EXPECT_EQ(get(2), (std::vector<float>{-1.0f, -0.5f, 2.0f, 4.0f}));
    EXPECT_EQ(get(3), (std::vector<float>{0.0f, 0.0f, 2.0f, 4.0f}));
}

kfm::Buffer model_of(std::vector<Layer> layers)
{
    kfm::Model m;
    m.memory_block_size = 16;
    m.layers = std::move(layers);
    return kfm::write(m);
}

// Layer `at` of the loaded model stepped over kInput.
std::vector<float> stepped(nn_context* ctx, size_t at)
{
    kfm_test::write_floats(nn_context_tensor_index(ctx, 0), kInput);
    int status = -1;
    capture([&] { status = nn_context_step(ctx, at); });
    EXPECT_EQ(status, 0);
    return floats(nn_context_tensor_index(ctx, at));
}

TEST(LayerRecords, AnotherModelStepsWithItsOwnParameters)
{
    nn_context* ctx = nn_context_init(nullptr, 1 << 16, nullptr, 1 << 16, nullptr);
    ASSERT_NE(ctx, nullptr);
    const kfm::Buffer first = model_of({input("x", {1, 4}), leaky("a", {real("alpha", 0.5f)}),
                                        leaky("b", {real("alpha", 0.5f)}), leaky("c", {real("alpha", 0.5f)})});
    // Fewer layers, and the same kind at index 1 without "alpha" (0).
    const kfm::Buffer second = model_of({input("x", {1, 4}), leaky("a", {})});
    // More layers than either: the records grow.
    std::vector<Layer> many = {input("x", {1, 4})};
    for (int i = 0; i < 8; ++i)
        many.push_back(leaky("l", {real("alpha", 0.125f * static_cast<float>(i))}));
    const kfm::Buffer third = model_of(many);

    auto load = [&](const kfm::Buffer& b) {
        int status = -1;
        Streams s = capture([&] { status = nn_context_model_load(ctx, b.size(), b.data()); });
        ASSERT_EQ(status, 0) << s.err;
    };
    load(first);
    EXPECT_EQ(stepped(ctx, 3), (std::vector<float>{-2.0f, -1.0f, 2.0f, 4.0f}));
    nn_context_model_unload(ctx);
    load(second);
    EXPECT_EQ(stepped(ctx, 1), (std::vector<float>{0.0f, 0.0f, 2.0f, 4.0f}));
    nn_context_model_unload(ctx);
    load(third);
    EXPECT_EQ(stepped(ctx, 8), (std::vector<float>{-3.5f, -1.75f, 2.0f, 4.0f}));
    EXPECT_EQ(stepped(ctx, 1), (std::vector<float>{0.0f, 0.0f, 2.0f, 4.0f}));
    nn_context_release(ctx);
}

}  // namespace
