// The benchmark network (insn/mobilenet.h) as an XNNPACK subgraph, for
// peer_bench: the same weights and input, NHWC like ours.  FLOAT32, or INT8
// as ONNX Runtime's model has it: the FLOAT32 input converted to signed
// 8 bits inside the run, each convolution in signed 8 bits with per-channel
// filters (RELU6 as the output range), the average pool in 8 bits, then
// dense and softmax in FLOAT32.
//
// Each layer can also be built alone, its input and output external, to
// time the layers one by one.
#ifndef KESTRUNE_BENCH_XNNPACK_NET_H
#define KESTRUNE_BENCH_XNNPACK_NET_H

#include <memory>
#include <string>
#include <vector>

#include "mobilenet.h"

namespace xnnbench {

// false with the reason on stderr when XNNPACK cannot start.
bool initialise();

class Net {
public:
    Net(const mobilenet::Weights& wt, bool int8);
    ~Net();
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    // The layers in order: names as our steps name them ("quantise input"
    // first for INT8).
    std::vector<std::string> layer_names() const;

    // A runtime over layers [first, last) on `threads` threads: the whole
    // network is (0, layer count).  false with XNNPACK's status on stderr.
    bool open(int threads, size_t first, size_t last);
    bool run();
    // The softmax output of the whole network (empty otherwise).
    std::vector<double> outputs() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace xnnbench

#endif
