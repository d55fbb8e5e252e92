// The benchmark network through XNNPACK's subgraph API (xnnpack_net.h).
#include "xnnpack_net.h"

#include <pthreadpool.h>
#include <xnnpack.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>

namespace xnnbench {

using namespace mobilenet;

namespace {

// Turns a status into a bool, naming the failed step and its status on stderr, so definitions
// chain with && and || and stop at the first failure.
bool ok(xnn_status s, const char* what)
{
    if (s == xnn_status_success)
        return true;
    std::fprintf(stderr, "XNNPACK: %s failed (status %d)\n", what, static_cast<int>(s));
    return false;
}

// A tensor between layers: FLOAT32, or signed 8 bits at (scale, zero).
struct Value {
    bool int8;
    std::vector<size_t> dims;
    float scale = 1.0f;
    int32_t zero = 0;

    // One byte per element for int8 and four for FLOAT32, times every extent; e.g. FLOAT32 {1, 1,
    // 1, 10} gives 40.
    size_t bytes() const
    {
        size_t n = int8 ? 1 : 4;
        for (size_t d : dims)
            n *= d;
        return n;
    }
};

// The id of a new value (XNN_INVALID_VALUE_ID on failure).
uint32_t define(xnn_subgraph_t sg, const Value& v, uint32_t external, uint32_t flags)
{
    // No data pointer, so this is an activation; `external` is 0 or 1 for a range's input or
    // output, and XNN_INVALID_VALUE_ID for an internal value.
    uint32_t id = XNN_INVALID_VALUE_ID;
    const xnn_status s =
        v.int8 ? xnn_define_quantized_tensor_value(sg, xnn_datatype_qint8, v.zero, v.scale, v.dims.size(),
                                                   v.dims.data(), nullptr, external, flags, &id)
               : xnn_define_tensor_value(sg, xnn_datatype_fp32, v.dims.size(), v.dims.data(), nullptr, external,
                                         flags, &id);
    return ok(s, "a tensor value") ? id : XNN_INVALID_VALUE_ID;
}


}  // namespace

bool initialise()
{
    return ok(xnn_initialize(nullptr), "xnn_initialize");
}

// The constructor only describes the layers; each open replays the closures of a range into a new
// subgraph, so any run of consecutive layers can become its own runtime.
struct Net::Impl {
    struct Layer {
        std::string name;
        Value out;
        // Defines the layer's nodes (and constants) from value `in` to `out`.
        std::function<bool(xnn_subgraph_t, uint32_t in, uint32_t out)> nodes;
    };

    // Held by value, so the closures, which read it on every open, do not depend on the caller's
    // object.
    const Weights wt;
    bool int8;
    Value input{false, {1, kSize, kSize, 3}};
    std::vector<Layer> layers;
    // Constants: the runtime reads them in place, so they live as long as
    // the record.
    std::deque<std::vector<float>> floats;
    // A deque's push_back keeps references to earlier elements valid, which conv_nodes relies on
    // between two pushes.
    std::deque<std::vector<int8_t>> bytes;
    std::deque<std::vector<int32_t>> ints;
    std::vector<float> x;  // the network's input (NHWC)

    pthreadpool_t pool = nullptr;
    xnn_runtime_t runtime = nullptr;
    // in_buf is the zeroed input of a range starting mid-network; out_buf takes the range's last
    // output.
    std::vector<uint8_t> in_buf, out_buf;
    bool whole = false;

    // The runtime goes before the thread pool it was created over; both are nulled so a repeated
    // call does nothing.
    void release()
    {
        if (runtime)
            xnn_delete_runtime(runtime);
        if (pool)
            pthreadpool_destroy(pool);
        runtime = nullptr;
        pool = nullptr;
    }

    // The values go into `floats` first because XNNPACK reads them in place; returns
    // XNN_INVALID_VALUE_ID on failure.
    uint32_t constant_f32(xnn_subgraph_t sg, std::vector<size_t> dims, std::vector<float> v)
    {
        floats.push_back(std::move(v));
        uint32_t id = XNN_INVALID_VALUE_ID;
        return ok(xnn_define_tensor_value(sg, xnn_datatype_fp32, dims.size(), dims.data(), floats.back().data(),
                                          XNN_INVALID_VALUE_ID, 0, &id),
                  "a constant")
                   ? id
                   : XNN_INVALID_VALUE_ID;
    }

    // Stride 2 halves the side by integer division (e.g. 7 to 3). The closure keeps only the layer
    // index and input scale, so filters and biases are built anew on each open.
    void add_conv(size_t l, int size, float in_scale)
    {
        const Conv& c = kConvs[l];
        const int out = c.stride == 2 ? size / 2 : size;
        Value v{int8, {1, static_cast<size_t>(out), static_cast<size_t>(out), static_cast<size_t>(c.cout)}};
        if (int8) {
            v.scale = kRelu6Scale;
            v.zero = kRelu6Zero;
        }
        layers.push_back({c.name, v, [this, l, in_scale](xnn_subgraph_t sg, uint32_t in, uint32_t o) {
                              return conv_nodes(sg, l, in_scale, in, o);
                          }});
    }

    // Filters [cout, k, k, cin] (ours are [k, k, cin, cout]); depthwise
    // [1, k, k, ch], ours as they are.
    bool conv_nodes(xnn_subgraph_t sg, size_t l, float in_scale, uint32_t in, uint32_t o)
    {
        const Conv& c = kConvs[l];
        const std::vector<float>& w = wt.conv_w[l];
        const size_t k = static_cast<size_t>(c.k), cin = static_cast<size_t>(c.cin),
                     cout = static_cast<size_t>(c.cout);
        const std::vector<size_t> fdims = c.depthwise ? std::vector<size_t>{1, k, k, cout}
                                                      : std::vector<size_t>{cout, k, k, cin};
        // Reorders a copy from [k, k, cin, cout] to [cout, k, k, cin]: index (t*cin + i)*cout + oc
        // moves to (oc*k*k + t)*cin + i, so with k = 1, cin = 2, cout = 3 source 1 lands at 2;
        // depthwise filters come back unchanged.
        auto ohwi = [&](const auto& src) {
            auto dst = src;
            if (!c.depthwise)
                for (size_t t = 0; t < k * k; ++t)
                    for (size_t i = 0; i < cin; ++i)
                        for (size_t oc = 0; oc < cout; ++oc)
                            dst[(oc * k * k + t) * cin + i] = src[(t * cin + i) * cout + oc];
            return dst;
        };
        uint32_t filter = XNN_INVALID_VALUE_ID, bias = XNN_INVALID_VALUE_ID;
        // Each bias scale is the input scale times that channel's filter scale, and the bias is
        // rounded at it: 0.02 and 0.01 give 0.0002, so a bias of 0.05 becomes 250.
        if (int8) {
            std::vector<int8_t> q;
            std::vector<float> s;
            quantise_weights(w, c.cout, &q, &s);
            std::vector<int32_t> qb(cout);
            std::vector<float> bs(cout);
            for (size_t oc = 0; oc < cout; ++oc) {
                bs[oc] = in_scale * s[oc];
                qb[oc] = static_cast<int32_t>(std::nearbyint(wt.conv_b[l][oc] / bs[oc]));
            }
            bytes.push_back(ohwi(q));
            floats.push_back(s);
            // Taken before bs is pushed, while floats.back() is still the filter scales.
            const float* fs = floats.back().data();
            ints.push_back(qb);
            floats.push_back(bs);
            const size_t bdims[] = {cout};
            // The channel axis is dimension 0 of [cout, k, k, cin] and dimension 3 of [1, k, k,
            // ch]; the bias has one dimension.
            if (!ok(xnn_define_channelwise_quantized_tensor_value(sg, xnn_datatype_qcint8, fs, 4,
                                                                  c.depthwise ? 3 : 0, fdims.data(),
                                                                  bytes.back().data(), XNN_INVALID_VALUE_ID, 0,
                                                                  &filter),
                    "a per-channel filter") ||
                !ok(xnn_define_channelwise_quantized_tensor_value(sg, xnn_datatype_qcint32, floats.back().data(), 1,
                                                                  0, bdims, ints.back().data(),
                                                                  XNN_INVALID_VALUE_ID, 0, &bias),
                    "a per-channel bias"))
                return false;
        } else {
            filter = constant_f32(sg, fdims, ohwi(w));
            bias = constant_f32(sg, {cout}, wt.conv_b[l]);
        }
        // Catches constant_f32 failures on the FLOAT32 path; the INT8 path has already returned on
        // its own.
        if (filter == XNN_INVALID_VALUE_ID || bias == XNN_INVALID_VALUE_ID)
            return false;
        // XNNPACK takes padding as top, right, bottom, left, so the head goes on top and left and
        // the tail on bottom and right; the output is clamped to [0, 6] as RELU6.
        const uint32_t h = static_cast<uint32_t>(pad_head(c)), t = static_cast<uint32_t>(pad_tail(c)), kk = static_cast<uint32_t>(c.k),
                       st = static_cast<uint32_t>(c.stride);
        if (c.depthwise)
            return ok(xnn_define_depthwise_convolution_2d(sg, h, t, t, h, kk, kk, st, st, 1, 1, 1, cout, 0.0f, 6.0f,
                                                          in, filter, bias, o, 0),
                      "a depthwise convolution");
        return ok(xnn_define_convolution_2d(sg, h, t, t, h, kk, kk, st, st, 1, 1, 1, cin, cout, 0.0f, 6.0f, in,
                                            filter, bias, o, 0),
                  "a convolution");
    }

    Impl(const Weights& weights, bool q) : wt(weights), int8(q), x(mobilenet::input())
    {
        const float inf = std::numeric_limits<float>::infinity();
        // INT8 puts a convert from the FLOAT32 input to int8 at kInputScale, zero 0, first, which
        // is why layer_names starts with it.
        if (int8)
            layers.push_back({"quantise input", Value{true, input.dims, kInputScale, 0},
                              [](xnn_subgraph_t sg, uint32_t in, uint32_t o) {
                                  return ok(xnn_define_convert(sg, in, o, 0), "the input conversion");
                              }});
        int size = kSize;
        float in_scale = kInputScale;
        for (size_t l = 0; l < static_cast<size_t>(kConvCount); ++l) {
            add_conv(l, size, in_scale);
            size = kConvs[l].stride == 2 ? size / 2 : size;
            // Every convolution after the first reads a RELU6 output, so it sees that scale.
            in_scale = kRelu6Scale;
        }
        const size_t ch = static_cast<size_t>(kConvs[kConvCount - 1].cout);
        layers.push_back({"average pool", Value{int8, {1, 1, 1, ch}, kRelu6Scale, kRelu6Zero},
                          [inf](xnn_subgraph_t sg, uint32_t in, uint32_t o) {
                              return ok(xnn_define_global_average_pooling_2d(sg, -inf, inf, in, o, 0),
                                        "the average pool");
                          }});
        // INT8: the pooled values back to FLOAT32 first, as ONNX Runtime's
        // model has it.
        layers.push_back({"dense 256->10", Value{false, {1, 1, 1, static_cast<size_t>(kClasses)}},
                          [this, ch, inf](xnn_subgraph_t sg, uint32_t in, uint32_t o) {
                              // The int8 pooled value is converted into an internal FLOAT32 value
                              // of the same shape, which then feeds the dense layer.
                              if (int8) {
                                  const uint32_t f = define(sg, Value{false, {1, 1, 1, ch}}, XNN_INVALID_VALUE_ID, 0);
                                  if (f == XNN_INVALID_VALUE_ID || !ok(xnn_define_convert(sg, in, f, 0), "a conversion"))
                                      return false;
                                  in = f;
                              }
                              // Stored input by output, [ch, classes], which
                              // XNN_FLAG_TRANSPOSE_WEIGHTS tells XNNPACK in place of its default
                              // output by input.
                              const uint32_t w = constant_f32(sg, {ch, static_cast<size_t>(kClasses)}, wt.dense_w);
                              const uint32_t b = constant_f32(sg, {static_cast<size_t>(kClasses)}, wt.dense_b);
                              return w != XNN_INVALID_VALUE_ID && b != XNN_INVALID_VALUE_ID &&
                                     ok(xnn_define_fully_connected(sg, -inf, inf, in, w, b, o,
                                                                   XNN_FLAG_TRANSPOSE_WEIGHTS),
                                        "the dense layer");
                          }});
        layers.push_back({"softmax", Value{false, {1, 1, 1, static_cast<size_t>(kClasses)}},
                          [](xnn_subgraph_t sg, uint32_t in, uint32_t o) {
                              return ok(xnn_define_softmax(sg, in, o, 0), "the softmax");
                          }});
    }

    // Releases any earlier runtime, then chains the range's layers between external value 0, its
    // input, and 1, its output; e.g. with 4 layers (0, 4) is the whole network and (2, 3) runs
    // layer 2 alone on layers[1].out.
    bool open(int threads, size_t first, size_t last)
    {
        release();
        // An empty range or one past the last layer is refused before anything is created.
        if (first >= last || last > layers.size())
            return false;
        xnn_subgraph_t sg = nullptr;
        if (!ok(xnn_create_subgraph(2, 0, &sg), "xnn_create_subgraph"))
            return false;
        const Value& in_value = first == 0 ? input : layers[first - 1].out;
        uint32_t prev = define(sg, in_value, 0, XNN_VALUE_FLAG_EXTERNAL_INPUT);
        bool good = prev != XNN_INVALID_VALUE_ID;
        for (size_t i = first; i < last && good; ++i) {
            const uint32_t o = i + 1 == last ? define(sg, layers[i].out, 1, XNN_VALUE_FLAG_EXTERNAL_OUTPUT)
                                             : define(sg, layers[i].out, XNN_INVALID_VALUE_ID, 0);
            good = o != XNN_INVALID_VALUE_ID && layers[i].nodes(sg, prev, o);
            prev = o;
        }
        // With one thread or fewer the pool stays null and XNNPACK runs on the calling thread.
        if (good && threads > 1)
            pool = pthreadpool_create(static_cast<size_t>(threads));
        good = good && ok(xnn_create_runtime_v2(sg, pool, 0, &runtime), "xnn_create_runtime_v2");
        // Deleted on every path; the runtime does not need the subgraph once created.
        xnn_delete_subgraph(sg);
        if (!good)
            return false;
        whole = first == 0 && last == layers.size();
        in_buf.assign(in_value.bytes(), 0);
        out_buf.assign(layers[last - 1].out.bytes(), 0);
        // Ranges from layer 0 read x in place, others the zeroed in_buf; ids 0 and 1 match those
        // given in define.
        const xnn_external_value ext[] = {{0, first == 0 ? static_cast<void*>(x.data()) : in_buf.data()},
                                          {1, out_buf.data()}};
        return ok(xnn_setup_runtime(runtime, 2, ext), "xnn_setup_runtime");
    }
};

Net::Net(const Weights& wt, bool int8) : impl_(new Impl(wt, int8)) {}

Net::~Net() { impl_->release(); }

std::vector<std::string> Net::layer_names() const
{
    std::vector<std::string> names;
    for (const Impl::Layer& l : impl_->layers)
        names.push_back(l.name);
    return names;
}

bool Net::open(int threads, size_t first, size_t last) { return impl_->open(threads, first, last); }

// False when no runtime exists, as before the first open or after an open that failed before
// creating one.
bool Net::run() { return impl_->runtime && ok(xnn_invoke_runtime(impl_->runtime), "xnn_invoke_runtime"); }

std::vector<double> Net::outputs() const
{
    if (!impl_->whole)
        return {};
    // out_buf holds kClasses FLOAT32 values as bytes; each is widened to double.
    const float* y = reinterpret_cast<const float*>(impl_->out_buf.data());
    return std::vector<double>(y, y + kClasses);
}

}  // namespace xnnbench
