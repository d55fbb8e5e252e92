// Executed-instruction counts of a MobileNet-v1-like network, layer by layer,
// in FLOAT32 and per-channel INT8, through this runtime and, where they were
// found at build time, through XNNPACK's subgraph API and ONNX Runtime's C
// API: the same network, weights and FLOAT32 input, one thread.
//
// The network is mobilenet.h's: 149 M multiply-accumulates, weights and
// input from fixed seeds, written with the test tree's KFM writer for ours,
// as XNNPACK constants (xnnpack_net.h) and as ONNX (onnx_net.h).  Every
// engine takes the FLOAT32 input and, for INT8, quantises it as a layer of
// its own ("quantise input"), inside its whole-network count.
//
// Each engine is loaded and run once (the first run prepares filters and
// buffers), then counted between calls of the marker functions
// kestrune_insn_begin and kestrune_insn_end:
// - ours: the whole run; each layer stepped alone (nn_context_step), the
//   input quantisation through nn_tensor_quantize_buffer;
// - XNNPACK: the whole network's runtime; each layer as a runtime of its own
//   (its input and output external), as peer_bench times it;
// - ONNX Runtime: the whole model; a layer is the difference of two runs of
//   prefixes of the network (onnx_net.h: the model through that layer less
//   the model through the one before; the first layer less a run of an
//   Identity model), so every node ONNX Runtime adds for a layer (layout
//   changes, conversions) counts in it and the layers add up to the whole
//   run.  ONNX Runtime's aarch64 library runs half-precision instructions as
//   it starts: without them (ARMv8.0, Cortex-A53) it is left out.
// Under qemu-aarch64 with the insn_count plug-in (run.sh) the plug-in writes
// each interval's count to the file named by KESTRUNE_INSN_COUNTS, and with
// KESTRUNE_INSN_HOT the blocks that ran most, which this program names
// (dladdr) for the peers' layers: the kernels that ran.  Run anywhere else
// it prints the networks' outputs alone (ours the same on every target and
// CPU model).
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#if defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include "kestrune/nn.h"
#include "mobilenet.h"
#ifdef KESTRUNE_HAVE_ORT
#include "onnx_net.h"
#include "ort_run.h"
#endif
#ifdef KESTRUNE_HAVE_XNNPACK
#include "xnnpack_net.h"
#endif

extern "C" {
// The plug-in counts from a block starting in kestrune_insn_begin to one in
// kestrune_insn_end: each must stay a function of its own.
__attribute__((noinline, used)) void kestrune_insn_begin(void) { __asm__ volatile(""); }
__attribute__((noinline, used)) void kestrune_insn_end(void) { __asm__ volatile(""); }
}

namespace {

using namespace mobilenet;

enum Engine { kOurs, kXnnpack, kOrt, kEngines };
const char* const kEngineNames[kEngines] = {"ours", "XNNPACK", "ONNX Runtime"};

// The count of the last interval, from the plug-in's file; -1 without one.
double last_count()
{
    static const char* path = std::getenv("KESTRUNE_INSN_COUNTS");
    if (!path)
        return -1;
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    unsigned long long n = 0;
    const int got = std::fscanf(f, "%llu", &n);
    std::fclose(f);
    return got == 1 ? static_cast<double>(n) : -1;
}

// Set when a counted call fails.
bool failed = false;

// The instructions `f` executes (-1 when it fails or nothing counts).
template <typename F>
double count(F f)
{
    kestrune_insn_begin();
    const bool ok = f();
    kestrune_insn_end();
    failed = failed || !ok;
    return ok ? last_count() : -1;
}

// The functions the hottest blocks of the last interval belong to, with
// their share of `total` instructions, the most first, while they cover
// 95 % or up to `most` of them.  A block outside every exported symbol (a
// library's hidden function: Debian's XNNPACK exports its assembly GEMM
// kernels but not all, and none of its C ones) is named by its library and
// offset.
std::string hot_functions(double total, size_t most)
{
    static const char* path = std::getenv("KESTRUNE_INSN_HOT");
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f || total <= 0) {
        if (f)
            std::fclose(f);
        return "";
    }
    std::map<std::string, double> by_name;
    unsigned long long addr = 0, n = 0;
    while (std::fscanf(f, "%llx %llu", &addr, &n) == 2) {
        Dl_info info{};
        ElfW(Sym)* sym = nullptr;
        const void* a = reinterpret_cast<const void*>(static_cast<uintptr_t>(addr));
        std::string name = "?";
        if (dladdr1(a, &info, reinterpret_cast<void**>(&sym), RTLD_DL_SYMENT) && info.dli_fname) {
            const char* base = std::strrchr(info.dli_fname, '/');
            base = base ? base + 1 : info.dli_fname;
            const uintptr_t at = static_cast<uintptr_t>(addr);
            const uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
            if (info.dli_sname && sym && at >= start && at < start + sym->st_size) {
                name = info.dli_sname;
            } else {
                // In no exported symbol: a hidden function, named by its
                // library and offset.
                char b[160];
                std::snprintf(b, sizeof b, "%s+0x%" PRIxPTR " (hidden)", base,
                              at - reinterpret_cast<uintptr_t>(info.dli_fbase));
                name = b;
            }
        }
        by_name[name] += static_cast<double>(n);
    }
    std::fclose(f);
    std::vector<std::pair<double, std::string>> v;
    for (const auto& e : by_name)
        v.emplace_back(e.second, e.first);
    std::sort(v.rbegin(), v.rend());
    std::string s;
    double covered = 0;
    for (size_t i = 0; i < v.size() && i < most && covered < 0.95 * total; ++i) {
        char b[32];
        std::snprintf(b, sizeof b, " %.0f %%", 100.0 * v[i].first / total);
        s += (s.empty() ? "" : ", ") + v[i].second + b;
        covered += v[i].first;
    }
    return s;
}

// One type's figures: instructions per row and engine (-1 where not
// measured), the whole network's, the peers' kernels per row and the
// engines' outputs.
struct Figures {
    std::vector<std::string> rows;
    std::vector<double> macs;
    std::vector<double> insns[kEngines];
    double whole[kEngines] = {-1, -1, -1};
    std::vector<std::string> kernels;
    std::string outputs[kEngines];
};

std::string softmax_text(const float* y)
{
    std::string s;
    for (int c = 0; c < kClasses && y; ++c) {
        char b[32];
        std::snprintf(b, sizeof b, " %.4f", y[c]);
        s += b;
    }
    return s;
}

bool measure_ours(const Network& net, bool int8, Figures* fig)
{
    nn_context* ctx = nn_context_init(nullptr, net.pool_bytes, nullptr, 16u << 20, nullptr);
    if (!ctx || nn_context_model_load(ctx, net.buffer.size(), net.buffer.data()) != 0) {
        std::fprintf(stderr, "the %s network did not load\n", int8 ? "INT8" : "FLOAT32");
        if (ctx)
            nn_context_release(ctx);
        return false;
    }
    nn_tensor* in = nn_context_tensor_index(ctx, 0);
    const std::vector<float> x = input();
    auto quantise = [&] { return !int8 || nn_tensor_quantize_buffer(in, x.size(), x.data(), 1) == 0; };
    if (!int8)
        set_input(in, false);
    failed = !(quantise() && nn_context_run(ctx) == 0);  // prepares the filters
    std::vector<double>& rows = fig->insns[kOurs];
    fig->whole[kOurs] = count([&] { return quantise() && nn_context_run(ctx) == 0; });
    if (int8)
        rows[0] = count(quantise);
    for (size_t i = 0; i < net.steps.size(); ++i)
        rows[i + 1] = count([&] { return nn_context_step(ctx, net.steps[i].layer) == 0; });
    const bool ok = !failed;
    nn_tensor* out = nn_context_tensor_index(ctx, net.steps.back().layer);
    const void* o = nn_tensor_mapro(out);
    char line[32];
    for (int c = 0; c < kClasses && o; ++c) {
        if (int8)
            std::snprintf(line, sizeof line, " %d", static_cast<const int8_t*>(o)[c]);
        else
            std::snprintf(line, sizeof line, " %.4f", static_cast<const float*>(o)[c]);
        fig->outputs[kOurs] += line;
    }
    nn_tensor_unmap(out);
    nn_context_release(ctx);
    if (!ok)
        std::fprintf(stderr, "the %s network did not run\n", int8 ? "INT8" : "FLOAT32");
    return ok;
}

#ifdef KESTRUNE_HAVE_XNNPACK
// The whole network's runtime, then a runtime of each layer alone, with the
// functions each layer's instructions went to.
bool measure_xnnpack(const Weights& wt, bool int8, Figures* fig)
{
    failed = false;
    xnnbench::Net net(wt, int8);
    const std::vector<std::string> names = net.layer_names();
    if (!net.open(1, 0, names.size()) || !net.run())
        return false;
    fig->whole[kXnnpack] = count([&] { return net.run(); });
    const std::vector<double> y = net.outputs();
    for (double v : y) {
        char b[32];
        std::snprintf(b, sizeof b, " %.4f", v);
        fig->outputs[kXnnpack] += b;
    }
    for (size_t r = 0; r < fig->rows.size(); ++r) {
        const size_t at = static_cast<size_t>(std::find(names.begin(), names.end(), fig->rows[r]) - names.begin());
        if (at == names.size())
            continue;
        if (!net.open(1, at, at + 1) || !net.run())
            return false;
        const double n = count([&] { return net.run(); });
        fig->insns[kXnnpack][r] = n;
        fig->kernels[r] = hot_functions(n, 4);
    }
    return !failed;
}
#endif

#ifdef KESTRUNE_HAVE_ORT
// ONNX Runtime's aarch64 library needs the half-precision instructions
// (ARMv8.2) as it loads.
bool ort_runs_here()
{
#if defined(__aarch64__)
    const unsigned long hwcap = getauxval(AT_HWCAP);
    return (hwcap & (1ul << 9)) && (hwcap & (1ul << 10));  // HWCAP_FPHP, HWCAP_ASIMDHP
#else
    return true;
#endif
}

}  // namespace

// The program does not link ONNX Runtime: this OrtGetApiBase opens the
// library (only once ort_runs_here said it can) and forwards to its own.
extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION
{
    static const OrtApiBase* const base = [] {
        using Get = const OrtApiBase* (*)(void);
        void* lib = dlopen(KESTRUNE_ORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        Get get = lib ? reinterpret_cast<Get>(dlsym(lib, "OrtGetApiBase")) : nullptr;
        if (!get)
            std::fprintf(stderr, "ONNX Runtime: %s\n", dlerror());
        return get ? get() : nullptr;
    }();
    return base;
}

namespace {

// The instructions of a run of `model` (one thread) after a first run;
// with `y`, the run's softmax output as text.
double ort_count(const std::vector<uint8_t>& model, std::vector<float> x, std::vector<int64_t> dims,
                 std::string* y = nullptr)
{
    ortbench::OrtRun ort;
    if (!ort.open(model, 1, &x, dims.data(), dims.size()) || !ort.run()) {
        failed = true;
        return -1;
    }
    const double n = count([&] { return ort.run(); });
    if (y)
        *y = softmax_text(ort.output());
    return n;
}

// The whole model; each layer as the difference of two prefixes.
bool measure_ort(const Weights& wt, bool int8, Figures* fig)
{
    const std::vector<float> x = onnxnet::input_nchw();
    const std::vector<int64_t> dims = {1, 3, kSize, kSize};
    if (!OrtGetApiBase())
        return false;
    failed = false;
    double before = ort_count(onnxnet::empty_model(), {0.0f}, {1});
    for (int r = int8 ? 0 : 1; r < onnxnet::kLayers && !failed; ++r) {
        const bool whole = r == onnxnet::kLayers - 1;
        const double n = ort_count(onnxnet::model(wt, int8, r), x, dims, whole ? &fig->outputs[kOrt] : nullptr);
        fig->insns[kOrt][static_cast<size_t>(r)] = n >= 0 && before >= 0 ? n - before : -1;
        if (whole)
            fig->whole[kOrt] = n;
        before = n;
    }
    return !failed;
}
#endif

std::string cell(double insns)
{
    char b[32];
    if (insns < 0)
        return "-";
    if (insns < 1e6)
        std::snprintf(b, sizeof b, "%.1f k", insns / 1e3);
    else
        std::snprintf(b, sizeof b, "%.2f M", insns / 1e6);
    return b;
}

std::string ratio(double a, double b)
{
    char s[32];
    if (a < 0 || b <= 0)
        return "-";
    std::snprintf(s, sizeof s, "%.2f", a / b);
    return s;
}

void print(const Figures& f, bool int8)
{
    std::printf("\n%s: executed instructions (k = 10^3, M = 10^6), one thread\n\n", int8 ? "INT8" : "FLOAT32");
    std::printf("| layer | MACs | ours | ours i/MAC | XNNPACK | ONNX Runtime | ours / XNNPACK | "
                "ours / ONNX Runtime |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (size_t r = 0; r < f.rows.size(); ++r) {
        if (r == 0 && !int8)
            continue;  // FLOAT32: no input quantisation
        const double o = f.insns[kOurs][r];
        char per_mac[32] = "-";
        if (f.macs[r] > 0 && o >= 0)
            std::snprintf(per_mac, sizeof per_mac, "%.3f", o / f.macs[r]);
        char macs[32] = "-";
        if (f.macs[r] > 0)
            std::snprintf(macs, sizeof macs, "%.3g M", f.macs[r] / 1e6);
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", f.rows[r].c_str(), macs, cell(o).c_str(),
                    per_mac, cell(f.insns[kXnnpack][r]).c_str(), cell(f.insns[kOrt][r]).c_str(),
                    ratio(o, f.insns[kXnnpack][r]).c_str(), ratio(o, f.insns[kOrt][r]).c_str());
    }
    double macs = 0;
    for (double m : f.macs)
        macs += m;
    char per_mac[32] = "-";
    if (f.whole[kOurs] >= 0)
        std::snprintf(per_mac, sizeof per_mac, "%.3f", f.whole[kOurs] / macs);
    std::printf("| whole network | %.1f M | %s | %s | %s | %s | %s | %s |\n", macs / 1e6, cell(f.whole[kOurs]).c_str(),
                per_mac, cell(f.whole[kXnnpack]).c_str(), cell(f.whole[kOrt]).c_str(),
                ratio(f.whole[kOurs], f.whole[kXnnpack]).c_str(), ratio(f.whole[kOurs], f.whole[kOrt]).c_str());
    bool any = false;
    for (size_t r = 0; r < f.rows.size(); ++r)
        if (!f.kernels[r].empty()) {
            if (!any)
                std::printf("\nXNNPACK's functions by share of each layer's instructions:\n");
            any = true;
            std::printf("- %s: %s\n", f.rows[r].c_str(), f.kernels[r].c_str());
        }
    std::printf("\n%s outputs:\n", int8 ? "INT8" : "FLOAT32");
    for (int e = 0; e < kEngines; ++e)
        if (!f.outputs[e].empty())
            std::printf("- %s:%s\n", kEngineNames[e], f.outputs[e].c_str());
}

}  // namespace

int main()
{
    const Network nets[2] = {build(false), build(true)};
    const Weights wt = weights();
#ifdef KESTRUNE_HAVE_XNNPACK
    const bool xnnpack = xnnbench::initialise();
#endif
    Figures figs[2];
    for (int t = 0; t < 2; ++t) {
        Figures& f = figs[t];
        f.rows = {"quantise input"};
        f.macs = {0};
        for (const Step& s : nets[t].steps) {
            f.rows.push_back(s.name);
            f.macs.push_back(s.macs);
        }
        for (std::vector<double>& v : f.insns)
            v.assign(f.rows.size(), -1.0);
        f.kernels.assign(f.rows.size(), "");
        if (!measure_ours(nets[t], t == 1, &f))
            return 1;
#ifdef KESTRUNE_HAVE_XNNPACK
        if (xnnpack && !measure_xnnpack(wt, t == 1, &f))
            std::fprintf(stderr, "XNNPACK: the %s network did not run\n", t ? "INT8" : "FLOAT32");
#endif
#ifdef KESTRUNE_HAVE_ORT
        if (ort_runs_here() && !measure_ort(wt, t == 1, &f))
            std::fprintf(stderr, "ONNX Runtime: the %s network did not run\n", t ? "INT8" : "FLOAT32");
#endif
    }
    std::printf("Per layer: ours stepped, XNNPACK a runtime of the layer alone, ONNX Runtime the difference of two "
                "prefixes of the network; whole network: one run (INT8 with the input quantisation).\n");
#ifndef KESTRUNE_HAVE_XNNPACK
    std::printf("XNNPACK: not built in.\n");
#endif
#ifndef KESTRUNE_HAVE_ORT
    std::printf("ONNX Runtime: not built in.\n");
#else
    if (!ort_runs_here())
        std::printf("ONNX Runtime: left out (its aarch64 library needs the half-precision instructions of ARMv8.2).\n");
#endif
    for (int t = 0; t < 2; ++t)
        print(figs[t], t == 1);
    return 0;
}
