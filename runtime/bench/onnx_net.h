// The benchmark network (insn/mobilenet.h) as an ONNX model for ONNX
// Runtime, for peer_bench and insn_bench: the same weights, NCHW, a FLOAT32
// input "x" and an output "y".  FLOAT32, or QDQ INT8: QuantizeLinear/
// DequantizeLinear around each Conv (weights per channel, bias INT32 at
// input scale x weight scale), which ONNX Runtime fuses into QLinearConv; no
// Clip before a QuantizeLinear (the [0, 6] range of the RELU6 outputs is the
// quantisation's own).  The pool, dense and softmax after the last
// convolution are float.
//
// A model can also stop after any layer (a prefix of the network), so a
// layer's cost is the difference of two prefixes.
#ifndef KESTRUNE_BENCH_ONNX_NET_H
#define KESTRUNE_BENCH_ONNX_NET_H

#include <cstdint>
#include <vector>

#include "mobilenet.h"

namespace onnxnet {

// The layers in the order of the layer tables: 0 the input quantisation
// (QDQ only), 1 + l convolution l, then the average pool, the dense layer
// and the softmax.
constexpr int kLayers = mobilenet::kConvCount + 4;

// The network through layer `last` (the whole network by default).  A QDQ
// prefix that ends at the input quantisation or a convolution gives that
// layer's INT8 values as "y", channels last (ONNX Runtime runs its INT8
// convolutions channels last, so the transpose back and this one cancel);
// FLOAT32 prefixes keep NCHW.  A FLOAT32 model has no layer 0.
std::vector<uint8_t> model(const mobilenet::Weights& wt, bool qdq, int last = kLayers - 1);

// mobilenet::input() as NCHW, the layout of "x".
std::vector<float> input_nchw();

// "y" = Identity("x") over one FLOAT32 value: what a run costs without work.
std::vector<uint8_t> empty_model();

}  // namespace onnxnet

#endif
