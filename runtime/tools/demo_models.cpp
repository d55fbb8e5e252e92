/*
 * Builds two demonstration models in memory and saves them, along with three test pictures, into a
 * directory. In colour_model, each layer lists its inputs as positions of earlier layers in the
 * list; constants hold the filter, biases and dense weights, and the model's inputs and outputs
 * are positions too. write_demo_files serialises both models with kfm::write and saves them, then
 * the pictures, stopping at the first file that cannot be written.
 */
#include "demo_models.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "kestrune/nn.h"

namespace kfm_demo {
namespace {

// Returns the layer with its parameter list replaced, so a factory call can be passed straight in.
kfm::Layer with(kfm::Layer l, std::vector<kfm::Parameter> params)
{
    l.parameters = std::move(params);
    return l;
}

}  // namespace

// Each conv2d output channel weighs its own colour twice against the other
// two over a 3x3 window (pixels are 0..255, so the weights carry 1/255); the
// fused relu keeps the positive evidence, the 2x2 max pool keeps the strongest,
// and the dense layer sums each channel over the 3x3 pooled grid.
kfm::Model colour_model()
{
    using kfm::constant;
    using kfm::f32;
    using kfm::ints;
    using kfm::text;
    // Index i runs over [KH, KW, Cin, Cout] with Cout fastest, so cin = i/3%3 and cout = i%3. For
    // example, i = 4 gives cin 1, cout 1 and 2/(9*255), while i = 5 gives cout 2 and -1/(9*255).
    std::vector<float> filter(3 * 3 * 3 * 3);  // [KH, KW, Cin, Cout]
    for (size_t i = 0; i < filter.size(); ++i) {
        size_t cin = i / 3 % 3, cout = i % 3;
        filter[i] = (cin == cout ? 2.0f : -1.0f) / (9.0f * 255.0f);
    }
    // Row k is the flattened pooled position with the channel k%3 fastest. Class n therefore takes
    // half of channel n from each of the 9 pooled cells.
    std::vector<float> weights(27 * 3);  // [27, 3]: pooled (y, x, c) -> class
    for (size_t k = 0; k < 27; ++k)
        for (size_t n = 0; n < 3; ++n)
            weights[k * 3 + n] = k % 3 == n ? 0.5f : 0.0f;
    kfm::Model m;
    m.name = "colour-demo";
    m.labels = std::vector<std::string>{"red", "green", "blue"};
    // The shapes chain: a 3x3 filter at stride 1 turns 8x8 into 6x6, the 2x2 pool at stride 2
    // gives 3x3, and 3*3*3 = 27 features feed the dense layer.
    m.layers = std::vector<kfm::Layer>{
        f32("input", NN_LAYER_INPUT, {1, 8, 8, 3}),
        constant("conv_filter", {3, 3, 3, 3}, filter),
        constant("conv_bias", {3}, {-0.05f, -0.05f, -0.05f}),
        with(f32("conv", NN_LAYER_CONV2D, {1, 6, 6, 3}, {0, 1, 2}),
             {ints("strides", {1, 1, 1, 1}), text("activation", "relu")}),
        with(f32("pool", NN_LAYER_POOL2D, {1, 3, 3, 3}, {3}),
             {ints("ksize", {1, 2, 2, 1}), ints("strides", {1, 2, 2, 1}), text("pooling", "MAXIMUM")}),
        f32("flatten", NN_LAYER_RESHAPE, {1, 27}, {4}),
        constant("dense_weights", {27, 3}, weights),
        constant("dense_bias", {3}, {0.1f, 0.0f, -0.1f}),
        f32("dense", NN_LAYER_DENSE, {1, 3}, {5, 6, 7}),
        f32("output", NN_LAYER_SOFTMAX, {1, 3}, {8})};
    m.inputs = std::vector<uint32_t>{0};
    // Position 9 is the softmax layer.
    m.outputs = std::vector<uint32_t>{9};
    return m;
}

kfm::Model softmax_model()
{
    kfm::Model m;
    m.name = "softmax";
    m.labels = std::vector<std::string>{"a", "b", "c", "d"};
    m.layers = std::vector<kfm::Layer>{kfm::f32("input", NN_LAYER_INPUT, {1, 4}),
                                       kfm::f32("output", NN_LAYER_SOFTMAX, {1, 4}, {0})};
    m.inputs = std::vector<uint32_t>{0};
    m.outputs = std::vector<uint32_t>{1};
    return m;
}

std::string picture(int channel)
{
    // The P6 header gives width, height and maximum value, followed by 16*16 RGB triplets, one
    // byte each.
    std::string ppm = "P6\n16 16\n255\n";
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c) {
                bool border = x < 2 || y < 2 || x > 13 || y > 13;
                // The two-pixel border is grey 128 on every channel. Inside, the chosen channel is
                // 220 and the others are 30.
                ppm += static_cast<char>(border ? 128 : c == channel ? 220 : 30);
            }
    return ppm;
}

bool save(const std::string& path, const void* data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes before the state is checked, so a failure in the final write is caught too.
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool write_demo_files(const std::string& dir)
{
    kfm::Buffer demo = kfm::write(colour_model());
    kfm::Buffer softmax = kfm::write(softmax_model());
    // && stops at the first failing save, and the loop checks ok, so at most one message is
    // printed.
    bool ok = save(dir + "/demo.kfm", demo.data(), demo.size()) &&
              save(dir + "/softmax.kfm", softmax.data(), softmax.size());
    const char* names[] = {"red", "green", "blue"};
    for (int c = 0; ok && c < 3; ++c) {
        std::string p = picture(c);
        ok = save(dir + "/" + names[c] + ".ppm", p.data(), p.size());
    }
    return ok;
}

}  // namespace kfm_demo
