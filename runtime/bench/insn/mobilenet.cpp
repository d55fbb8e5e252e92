// The benchmark network (mobilenet.h).
#include "mobilenet.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>


namespace mobilenet {

namespace {

using kfm::ints;
using kfm::text;

// Activation offsets in the memory pool are counted in units of this size, and each activation is
// padded up to a whole number of these blocks. The model stores the same figure as
// memory_block_size, so the offsets and the runtime's block unit agree.
constexpr uint32_t kBlock = 64;

// A one-element INT16 parameter. It carries the depthwise "groups" count, which is at most 128
// here and fits an int16.
kfm::Parameter small_int(const std::string& name, int16_t v)
{
    kfm::Parameter p = kfm::parameter(name);
    p.data_i16 = std::vector<int16_t>{v};
    return p;
}

}  // namespace

void quantise_weights(const std::vector<float>& w, int ch, std::vector<int8_t>* q,
                      std::vector<float>* scales)
{
    // Element i belongs to channel i % ch. That matches the filter layouts, where the output
    // channel is the fastest-varying index, so one pass over w finds each channel's largest
    // magnitude.
    scales->assign(static_cast<size_t>(ch), 0.0f);
    for (size_t i = 0; i < w.size(); ++i) {
        float& s = (*scales)[i % static_cast<size_t>(ch)];
        s = std::fmax(s, std::fabs(w[i]));
    }
    // Dividing by 127 maps each channel's largest magnitude to ±127. An all-zero channel gets
    // scale 1 rather than 0, so the division below stays finite.
    for (float& s : *scales)
        s = s > 0 ? s / 127.0f : 1.0f;
    q->resize(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        // Example: a channel whose largest magnitude is 1.27 has scale 0.01, so the weight -0.5
        // becomes -50. The clamp keeps results in [-127, 127], so -128 is never produced.
        const float v = std::nearbyint(w[i] / (*scales)[i % static_cast<size_t>(ch)]);
        (*q)[i] = static_cast<int8_t>(v > 127 ? 127 : v < -127 ? -127 : v);
    }
}

// Every number comes from one Random stream, in a fixed order: for each entry of kConvs its
// weights and then its biases, and after those the dense weights and biases. Changing any layer's
// size or the order shifts every later value.
Weights weights()
{
    Random rnd;
    Weights wt;
    for (const Conv& c : kConvs) {
        // A depthwise filter sees only its own channel, so its fan-in is k*k (9). The first conv's
        // fan-in is 3*3*3 = 27, which gives amp = sqrt(6/27) ≈ 0.471.
        const int fan_in = c.depthwise ? c.k * c.k : c.k * c.k * c.cin;
        std::vector<float> w(static_cast<size_t>(fan_in) * static_cast<size_t>(c.cout));
        const float amp = std::sqrt(6.0f / static_cast<float>(fan_in));
        for (float& v : w)
            v = amp * rnd.uniform();
        std::vector<float> bias(static_cast<size_t>(c.cout));
        for (float& v : bias)
            v = 0.25f * rnd.uniform() + 0.25f;
        wt.conv_w.push_back(std::move(w));
        wt.conv_b.push_back(std::move(bias));
    }
    // The dense layer's input width is the last convolution's channel count (256).
    const int ch = kConvs[kConvCount - 1].cout;
    wt.dense_w.resize(static_cast<size_t>(ch) * kClasses);
    wt.dense_b.resize(kClasses);
    for (float& v : wt.dense_w)
        v = 0.2f * rnd.uniform();
    for (float& v : wt.dense_b)
        v = 0.1f * rnd.uniform();
    return wt;
}

std::vector<float> input()
{
    Random rnd;
    // The generator is reseeded away from the default that weights() uses, so the input does not
    // repeat the weight stream.
    rnd.s = 0x9e3779b97f4a7c15ULL;
    std::vector<float> x(static_cast<size_t>(kSize) * kSize * 3);
    for (float& v : x)
        v = rnd.uniform() * 1.5f;
    return x;
}

void set_input(nn_tensor* in, bool int8)
{
    const std::vector<float> x = input();
    void* p = nn_tensor_mapwo(in);
    if (!p)
        return;
    // Taking the smaller of the two sizes means a tensor with fewer elements than 224*224*3 gets
    // only a prefix, and nothing is written past its volume.
    const size_t n = std::min(x.size(), static_cast<size_t>(nn_tensor_volume(in)));
    for (size_t i = 0; i < n; ++i) {
        // v / kInputScale is v * 64, and v lies in [-1.5, 1.5), so results stay within [-96, 96]
        // and fit int8.
        if (int8)
            static_cast<int8_t*>(p)[i] = static_cast<int8_t>(std::nearbyint(x[i] / kInputScale));
        else
            static_cast<float*>(p)[i] = x[i];
    }
    nn_tensor_unmap(in);
}

Network build(bool int8)
{
    const Weights wt = weights();
    Network net;
    std::vector<kfm::Layer> layers;
    // The layer's output in the memory pool, after every earlier one.
    auto quantise_as = [&](kfm::Layer* l, float scale, int32_t zero) {
        size_t elems = 1;
        for (int32_t d : *l->shape)
            elems *= static_cast<size_t>(d);
        // pool_bytes is always a multiple of kBlock, so this division is exact.
        l->mempool_offset = static_cast<uint32_t>(net.pool_bytes / kBlock);
        // Example: the first conv output is 1x112x112x32 = 401408 elements. As INT8 that is 401408
        // bytes, already 6272 whole blocks; as FLOAT32 it is 1605632 bytes.
        net.pool_bytes += (elems * (int8 ? 1 : 4) + kBlock - 1) / kBlock * kBlock;
        if (int8) {
            l->datatype = NN_TYPE_I8;
            l->scales = std::vector<float>{scale};
            l->zeros = std::vector<int32_t>{zero};
        } else {
            l->datatype = NN_TYPE_F32;
        }
    };
    // Weights of a layer: FLOAT32, or INT8 per channel with its INT32 bias
    // (scale s_in * s_w[c]).  Returns the indices of the filter and bias.
    auto constants = [&](const std::string& name, std::vector<int32_t> shape,
                         const std::vector<float>& w, const std::vector<float>& bias,
                         float in_scale) {
        // The channel count is the filter's last dimension: cout for a convolution, and 10 for the
        // dense [256, 10].
        const int ch = shape.back();
        kfm::Layer f = kfm::layer(name + "/w", NN_LAYER_CONSTANT, shape);
        kfm::Parameter fd = kfm::parameter("data");
        fd.shape = shape;
        kfm::Layer b = kfm::layer(name + "/b", NN_LAYER_CONSTANT, {ch});
        kfm::Parameter bd = kfm::parameter("data");
        bd.shape = std::vector<int32_t>{ch};
        if (int8) {
            std::vector<int8_t> q;
            std::vector<float> s;
            quantise_weights(w, ch, &q, &s);
            fd.data_i8 = q;
            f.datatype = NN_TYPE_I8;
            f.scales = s;
            f.zeros = std::vector<int32_t>(static_cast<size_t>(ch), 0);
            // Per-channel quantisation runs along the last dimension, the output channel.
            f.axis = static_cast<int8_t>(shape.size() - 1);
            std::vector<int32_t> qb(static_cast<size_t>(ch));
            std::vector<float> bs(static_cast<size_t>(ch));
            for (int c = 0; c < ch; ++c) {
                // The bias scale equals the input scale times the weight scale. That is the scale
                // of the INT32 sum of int8 input-weight products, so the quantised bias adds
                // straight into that sum.
                bs[static_cast<size_t>(c)] = in_scale * s[static_cast<size_t>(c)];
                qb[static_cast<size_t>(c)] =
                    static_cast<int32_t>(std::nearbyint(bias[static_cast<size_t>(c)] / bs[static_cast<size_t>(c)]));
            }
            bd.data_i32 = qb;
            b.datatype = NN_TYPE_I32;
            b.scales = bs;
            b.zeros = std::vector<int32_t>(static_cast<size_t>(ch), 0);
        } else {
            fd.data_f32 = w;
            f.datatype = NN_TYPE_F32;
            bd.data_f32 = bias;
            b.datatype = NN_TYPE_F32;
        }
        f.parameters = std::vector<kfm::Parameter>{fd};
        b.parameters = std::vector<kfm::Parameter>{bd};
        layers.push_back(f);
        layers.push_back(b);
        // The filter and bias were the last two layers pushed, so their indices are size-2 and
        // size-1.
        return std::make_pair(static_cast<uint32_t>(layers.size() - 2),
                              static_cast<uint32_t>(layers.size() - 1));
    };

    // The input is layer 0, which is why prev starts at 0 below.
    kfm::Layer in = kfm::layer("input", NN_LAYER_INPUT, {1, kSize, kSize, 3});
    quantise_as(&in, kInputScale, 0);
    layers.push_back(in);
    uint32_t prev = 0;
    float prev_scale = kInputScale;
    int size = kSize;
    for (const Conv& c : kConvs) {
        // With stride 2 the size halves: 224 → 112 → 56 → 28. The final 28 becomes the pool's
        // kernel size.
        const int out = c.stride == 2 ? size / 2 : size;
        const std::vector<int32_t> shape = c.depthwise
                                               ? std::vector<int32_t>{c.k, c.k, 1, c.cout}
                                               : std::vector<int32_t>{c.k, c.k, c.cin, c.cout};
        // The index is taken by pointer difference, since the range-for walks the kConvs array
        // itself.
        const size_t at = static_cast<size_t>(&c - kConvs);
        // The constants are pushed before the conv layer, so the conv's inputs refer to earlier
        // indices. prev_scale sets the INT8 bias scale.
        const auto fb = constants(c.name, shape, wt.conv_w[at], wt.conv_b[at], prev_scale);
        kfm::Layer l = kfm::layer(c.name, NN_LAYER_CONV2D, {1, out, out, c.cout},
                                  {prev, fb.first, fb.second});
        quantise_as(&l, kRelu6Scale, kRelu6Zero);
        // "same" padding: the extra row and column of an even input at the end
        const int pad_head = c.k == 3 && c.stride == 1 ? 1 : 0;
        // Example: k = 3, stride 2, input 224 gives head 0 and tail 1. The padded 225 yields (225
        // - 3) / 2 + 1 = 112 outputs.
        const int pad_tail = c.k == 3 ? 1 : 0;
        std::vector<kfm::Parameter> params{ints("strides", {1, c.stride, c.stride, 1}),
                                           ints("head", {0, pad_head, pad_head, 0}),
                                           ints("tail", {0, pad_tail, pad_tail, 0}),
                                           text("activation", "RELU6")};
        // With groups equal to cout, each channel is filtered on its own.
        if (c.depthwise)
            params.push_back(small_int("groups", static_cast<int16_t>(c.cout)));
        l.parameters = params;
        layers.push_back(l);
        prev = static_cast<uint32_t>(layers.size() - 1);
        prev_scale = kRelu6Scale;
        // Example: the first conv gives 112 * 112 * 32 * 27 = 10,838,016 MACs.
        const double macs = static_cast<double>(out) * out * c.cout * (c.depthwise ? c.k * c.k : c.k * c.k * c.cin);
        net.steps.push_back({prev, c.name, macs});
        net.macs += macs;
        size = out;
    }
    const int ch = kConvs[kConvCount - 1].cout;
    // The kernel spans the whole final 28x28 map, so the output is 1x1.
    kfm::Layer pool = kfm::layer("average pool", NN_LAYER_POOL2D, {1, 1, 1, ch}, {prev});
    quantise_as(&pool, kRelu6Scale, kRelu6Zero);
    pool.parameters = std::vector<kfm::Parameter>{ints("ksize", {1, size, size, 1}),
                                                  ints("strides", {1, 1, 1, 1}),
                                                  text("pooling", "AVERAGE")};
    layers.push_back(pool);
    prev = static_cast<uint32_t>(layers.size() - 1);
    net.steps.push_back({prev, "average pool", 0});

    const auto fb = constants("dense", {ch, kClasses}, wt.dense_w, wt.dense_b, kRelu6Scale);
    // a view of the pool's output, quantised alike
    kfm::Layer flat = kfm::layer("flatten", NN_LAYER_RESHAPE, {1, ch}, {prev});
    // The flatten layer copies the pool's quantisation but never goes through quantise_as. It
    // therefore gets no block of its own in the pool and keeps the default mempool_offset.
    flat.datatype = pool.datatype;
    flat.scales = pool.scales;
    flat.zeros = pool.zeros;
    layers.push_back(flat);
    kfm::Layer dense = kfm::layer("dense 256->10", NN_LAYER_DENSE, {1, kClasses},
                                  {static_cast<uint32_t>(layers.size() - 1), fb.first, fb.second});
    // The logits use scale 1/16 and zero 0, an INT8 range of [-8, 7.9375].
    quantise_as(&dense, 1.0f / 16.0f, 0);
    layers.push_back(dense);
    net.steps.push_back({static_cast<uint32_t>(layers.size() - 1), "dense 256->10",
                         static_cast<double>(ch) * kClasses});
    net.macs += static_cast<double>(ch) * kClasses;
    kfm::Layer soft = kfm::layer("softmax", NN_LAYER_SOFTMAX, {1, kClasses},
                                 {static_cast<uint32_t>(layers.size() - 1)});
    // At scale 1/256 with zero -128, INT8 covers [0, 255/256], the range of softmax probabilities.
    quantise_as(&soft, kOutputScale, kOutputZero);
    layers.push_back(soft);
    net.steps.push_back({static_cast<uint32_t>(layers.size() - 1), "softmax", 0});

    kfm::Model m;
    m.memory_block_size = kBlock;
    m.layers = layers;
    // Only the softmax is a model output. The stepped layers are reachable only through the
    // indices in net.steps.
    m.outputs = std::vector<uint32_t>{static_cast<uint32_t>(layers.size() - 1)};
    net.buffer = kfm::write(m);
    return net;
}

}  // namespace mobilenet
