// The benchmark network as ONNX (onnx_net.h), written with the ONNX
// plug-in's test writer.
#include "onnx_net.h"

#include <cmath>
#include <cstring>
#include <string>

#include "onnx_writer.h"

namespace onnxnet {

using namespace mobilenet;

namespace {

// The values' bytes are copied in host byte order into the initializer's raw data, with elem
// passed through as the element type code.
template <typename T>
onnxtest::Initializer raw(const std::string& name, int32_t elem, std::vector<int64_t> dims,
                          const std::vector<T>& values)
{
    onnxtest::Initializer i;
    i.name = name;
    i.elem = elem;
    i.dims = std::move(dims);
    i.raw.resize(values.size() * sizeof(T));
    std::memcpy(i.raw.data(), values.data(), i.raw.size());
    return i;
}

// A [k, k, cin, cout] (or [k, k, 1, ch]) filter as [cout, cin, k, k].
template <typename T>
std::vector<T> to_oihw(const std::vector<T>& w, const Conv& c)
{
    // A depthwise filter has one input channel per group.
    const int cin = c.depthwise ? 1 : c.cin;
    std::vector<T> o(w.size());
    for (int ky = 0; ky < c.k; ++ky)
        for (int kx = 0; kx < c.k; ++kx)
            for (int i = 0; i < cin; ++i)
                for (int oc = 0; oc < c.cout; ++oc)
                    o[static_cast<size_t>(((oc * cin + i) * c.k + ky) * c.k + kx)] =
                        w[static_cast<size_t>(((ky * c.k + kx) * cin + i) * c.cout + oc)];
    return o;
}

}  // namespace

// `last` selects how much of the graph is built. With qdq, 0 stops at the quantised input; 1 + l
// stops after conv l; kConvCount + 1 stops after the pool; kConvCount + 2 stops after the dense.
// Any other value builds everything through the softmax.
std::vector<uint8_t> model(const Weights& wt, bool qdq, int last)
{
    using namespace onnxtest;
    Graph g;
    g.name = "mobilenet";
    g.inputs.push_back(Value{"x", FLOAT, {1, 3, kSize, kSize}});
    g.initializers.push_back(Initializer::of_floats("zero", {}, {0.0f}));
    g.initializers.push_back(Initializer::of_floats("six", {}, {6.0f}));
    // The INT8 values of a prefix that stops here: `q` [1, ch, size, size]
    // as "y", channels last.
    auto int8_end = [&](const std::string& q, int ch, int size) {
        // Transposing NCHW to NHWC makes the INT8 output comparable with the channels-last KFM
        // activations.
        g.nodes.push_back(Node{"Transpose", {q}, {"y"}, {Attribute::of_ints("perm", {0, 2, 3, 1})}});
        g.outputs.push_back(Value{"y", INT8, {1, size, size, ch}});
        return write_model(g);
    };
    // a value through QuantizeLinear and DequantizeLinear at (scale, zero)
    auto qdq_pair = [&](const std::string& v, const std::string& tag, float scale, int8_t zero) {
        g.initializers.push_back(Initializer::of_floats(tag + "/s", {}, {scale}));
        g.initializers.push_back(raw<int8_t>(tag + "/z", INT8, {}, {zero}));
        g.nodes.push_back(Node{"QuantizeLinear", {v, tag + "/s", tag + "/z"}, {tag + "/q"}, {}});
        g.nodes.push_back(Node{"DequantizeLinear", {tag + "/q", tag + "/s", tag + "/z"}, {tag + "/dq"}, {}});
        return tag + "/dq";
    };
    std::string prev = qdq ? qdq_pair("x", "x", kInputScale, 0) : "x";
    if (qdq && last == 0)
        return int8_end("x/q", 3, kSize);
    float prev_scale = kInputScale;
    int size = kSize;
    for (int l = 0; l < kConvCount; ++l) {
        const Conv& c = kConvs[l];
        const std::string n = "c" + std::to_string(l);
        const std::vector<int64_t> wdims = {c.cout, c.depthwise ? 1 : c.cin, c.k, c.k};
        std::string w = n + "/w", b = n + "/b";
        if (qdq) {
            std::vector<int8_t> q;
            std::vector<float> s;
            // Quantisation runs on the KFM-layout weights, where the channel is index % cout,
            // before to_oihw reorders them. Running it afterwards would mix channels.
            quantise_weights(wt.conv_w[static_cast<size_t>(l)], c.cout, &q, &s);
            std::vector<int32_t> qb(static_cast<size_t>(c.cout));
            std::vector<float> bs(static_cast<size_t>(c.cout));
            for (size_t o = 0; o < qb.size(); ++o) {
                // The bias scale equals the input scale times the weight scale, as in the KFM
                // network, so both models quantise biases identically.
                bs[o] = prev_scale * s[o];
                qb[o] = static_cast<int32_t>(std::nearbyint(wt.conv_b[static_cast<size_t>(l)][o] / bs[o]));
            }
            g.initializers.push_back(raw<int8_t>(n + "/wq", INT8, wdims, to_oihw(q, c)));
            g.initializers.push_back(Initializer::of_floats(n + "/ws", {c.cout}, s));
            g.initializers.push_back(raw<int8_t>(n + "/wz", INT8, {c.cout}, std::vector<int8_t>(qb.size(), 0)));
            g.initializers.push_back(raw<int32_t>(n + "/bq", INT32, {c.cout}, qb));
            g.initializers.push_back(Initializer::of_floats(n + "/bs", {c.cout}, bs));
            g.initializers.push_back(raw<int32_t>(n + "/bz", INT32, {c.cout}, std::vector<int32_t>(qb.size(), 0)));
            // Axis 0 is the output channel in OIHW, and also the bias's only axis.
            const Attribute axis = Attribute::of_int("axis", 0);
            g.nodes.push_back(Node{"DequantizeLinear", {n + "/wq", n + "/ws", n + "/wz"}, {w}, {axis}});
            g.nodes.push_back(Node{"DequantizeLinear", {n + "/bq", n + "/bs", n + "/bz"}, {b}, {axis}});
        } else {
            g.initializers.push_back(Initializer::of_floats(w, wdims, to_oihw(wt.conv_w[static_cast<size_t>(l)], c)));
            g.initializers.push_back(Initializer::of_floats(b, {c.cout}, wt.conv_b[static_cast<size_t>(l)]));
        }
        std::vector<Attribute> attrs = {
            Attribute::of_ints("kernel_shape", {c.k, c.k}),
            Attribute::of_ints("strides", {c.stride, c.stride}),
            Attribute::of_ints("pads", {pad_head(c), pad_head(c), pad_tail(c), pad_tail(c)})};
        if (c.depthwise)
            attrs.push_back(Attribute::of_int("group", c.cout));
        g.nodes.push_back(Node{"Conv", {prev, w, b}, {n + "/y"}, attrs});
        size = c.stride == 2 ? size / 2 : size;
        const bool end = last == 1 + l;
        if (qdq) {
            // No Clip node appears in the QDQ graph. At scale 6/255 and zero -128, INT8 covers
            // exactly [0, 6], so quantising saturates the values the way RELU6 does.
            prev = qdq_pair(n + "/y", n + "/out", kRelu6Scale, static_cast<int8_t>(kRelu6Zero));
            prev_scale = kRelu6Scale;
            if (end) {
                // Removing the dequantise leaves the INT8 tensor "/out/q" as the prefix's result.
                g.nodes.pop_back();  // the DequantizeLinear
                return int8_end(n + "/out/q", c.cout, size);
            }
        } else {
            prev = end ? "y" : n + "/r";
            // In the float graph, RELU6 is a Clip to [0, 6] using the shared "zero" and "six"
            // initializers.
            g.nodes.push_back(Node{"Clip", {n + "/y", "zero", "six"}, {prev}, {}});
            if (end) {
                g.outputs.push_back(Value{"y", FLOAT, {1, c.cout, size, size}});
                return write_model(g);
            }
        }
    }
    const int ch = kConvs[kConvCount - 1].cout;
    const bool to_pool = last == kConvCount + 1, to_dense = last == kConvCount + 2;
    // In the QDQ graph the pool reads the dequantised float. From here on, both graphs are float.
    g.nodes.push_back(Node{"GlobalAveragePool", {prev}, {to_pool ? "y" : "pool"}, {}});
    if (to_pool) {
        g.outputs.push_back(Value{"y", FLOAT, {1, ch, 1, 1}});
        return write_model(g);
    }
    // The dense weights stay float even with qdq. Their [256, 10] layout suits Gemm without a
    // transposed B.
    g.initializers.push_back(Initializer::of_floats("dense/w", {ch, kClasses}, wt.dense_w));
    g.initializers.push_back(Initializer::of_floats("dense/b", {kClasses}, wt.dense_b));
    // Flatten turns the [1, 256, 1, 1] pool output into [1, 256] for Gemm.
    g.nodes.push_back(Node{"Flatten", {"pool"}, {"flat"}, {}});
    g.nodes.push_back(Node{"Gemm", {"flat", "dense/w", "dense/b"}, {to_dense ? "y" : "logits"}, {}});
    if (!to_dense)
        g.nodes.push_back(Node{"Softmax", {"logits"}, {"y"}, {Attribute::of_int("axis", 1)}});
    g.outputs.push_back(Value{"y", FLOAT, {1, kClasses}});
    return write_model(g);
}

// Element (y, x, c) moves from NHWC index (y*224+x)*3+c to NCHW index (c*224+y)*224+x, the layout
// the ONNX graph's input declares.
std::vector<float> input_nchw()
{
    const std::vector<float> nhwc = input();
    std::vector<float> x(nhwc.size());
    for (size_t y = 0; y < kSize; ++y)
        for (size_t xx = 0; xx < kSize; ++xx)
            for (size_t c = 0; c < 3; ++c)
                x[(c * kSize + y) * kSize + xx] = nhwc[(y * kSize + xx) * 3 + c];
    return x;
}

std::vector<uint8_t> empty_model()
{
    using namespace onnxtest;
    Graph g;
    g.name = "empty";
    g.inputs.push_back(Value{"x", FLOAT, {1}});
    g.outputs.push_back(Value{"y", FLOAT, {1}});
    // The graph holds one Identity node passing a single float from input to output.
    g.nodes.push_back(Node{"Identity", {"x"}, {"y"}, {}});
    return write_model(g);
}

}  // namespace onnxnet
