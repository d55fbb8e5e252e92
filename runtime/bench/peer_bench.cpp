// The benchmark network (insn/mobilenet.h) through libkestrune-rt, ONNX
// Runtime's C API and, where it was found at build time, XNNPACK's subgraph
// API, in one process: FLOAT32 and INT8 at 1 thread and at every CPU,
// median latencies of alternating rounds, ours over each peer and over the
// best peer, and each output's largest difference from a float64 reference
// computed here.
//
// Like for like: every engine takes the same FLOAT32 input (NHWC for ours
// and XNNPACK, NCHW for ONNX Runtime) and, when its model is INT8, quantises
// it inside every timed run (ours through nn_tensor_quantize_buffer, ONNX
// Runtime through QuantizeLinear, XNNPACK through a Convert node).
//
// The same weights go to all: as KFM (NHWC, the test tree's KFM writer), as
// ONNX (NCHW, onnx_net.h; QDQ INT8, float after the last convolution) and
// as XNNPACK constants (xnnpack_net.h; INT8 pool, then float).  INT8 in
// KFM; INT8 differences are also given in output steps (1/256): each output
// and the reference rounded to a step, the largest difference of the two.
//
// Usage: peer_bench [runs per round]   (7 rounds, the engines alternating)
//        peer_bench layers [threads]    (median time of each layer: ours
//                                        and XNNPACK's)
//        peer_bench whole-layers [threads]  (ours: each layer's median time
//                                        inside whole runs)
//        peer_bench team [model.kfm]    (ours at 1 thread and at the default
//                                        team: the model, or the network)
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kernels/cpu_isa.h"
#include "mobilenet.h"
#include "onnx_net.h"
#include "ort_run.h"
#include "platform.h"
#ifdef KESTRUNE_HAVE_XNNPACK
#include "xnnpack_net.h"
#endif

namespace {


using namespace mobilenet;

double now_ms()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- float64 reference ------------------------------------------------------

std::vector<double> reference(const Weights& wt)
{
    const std::vector<float> x = input();
    std::vector<double> a(x.begin(), x.end());  // NHWC
    int size = kSize, ch = 3;
    for (int l = 0; l < kConvCount; ++l) {
        const Conv& c = kConvs[l];
        const int out = c.stride == 2 ? size / 2 : size;
        const std::vector<float>& w = wt.conv_w[static_cast<size_t>(l)];
        const std::vector<float>& b = wt.conv_b[static_cast<size_t>(l)];
        std::vector<double> y(static_cast<size_t>(out) * out * c.cout);
        for (int oy = 0; oy < out; ++oy)
            for (int ox = 0; ox < out; ++ox)
                for (int o = 0; o < c.cout; ++o) {
                    double s = b[static_cast<size_t>(o)];
                    for (int ky = 0; ky < c.k; ++ky)
                        for (int kx = 0; kx < c.k; ++kx) {
                            const int iy = oy * c.stride + ky - pad_head(c);
                            const int ix = ox * c.stride + kx - pad_head(c);
                            if (iy < 0 || ix < 0 || iy >= size || ix >= size)
                                continue;
                            const double* in = &a[(static_cast<size_t>(iy) * size + ix) * ch];
                            if (c.depthwise) {
                                s += in[o] * w[static_cast<size_t>((ky * c.k + kx) * c.cout + o)];
                                continue;
                            }
                            for (int i = 0; i < c.cin; ++i)
                                s += in[i] * w[static_cast<size_t>(((ky * c.k + kx) * c.cin + i) * c.cout + o)];
                        }
                    y[(static_cast<size_t>(oy) * out + ox) * c.cout + o] = std::min(std::max(s, 0.0), 6.0);
                }
        a.swap(y);
        size = out;
        ch = c.cout;
    }
    std::vector<double> pooled(static_cast<size_t>(ch), 0.0);
    for (size_t p = 0; p < static_cast<size_t>(size) * size; ++p)
        for (int c = 0; c < ch; ++c)
            pooled[static_cast<size_t>(c)] += a[p * ch + c] / (static_cast<double>(size) * size);
    std::vector<double> z(kClasses);
    double top = -1e300, sum = 0.0;
    for (int j = 0; j < kClasses; ++j) {
        double s = wt.dense_b[static_cast<size_t>(j)];
        for (int c = 0; c < ch; ++c)
            s += pooled[static_cast<size_t>(c)] * wt.dense_w[static_cast<size_t>(c * kClasses + j)];
        z[static_cast<size_t>(j)] = s;
        top = std::max(top, s);
    }
    for (double& v : z)
        sum += (v = std::exp(v - top));
    for (double& v : z)
        v /= sum;
    return z;
}

// ---- the engines ---------------------------------------------------------------

// Runs `make` with this thread allowed on every CPU: the peers' threads take
// the creating thread's CPU set, not the single CPU an earlier context of
// ours pinned this thread to.
template <typename F>
bool on_every_cpu(F make)
{
    cpu_set_t saved, all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE && c < static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); ++c)
        CPU_SET(c, &all);
    const bool pinned = pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) == 0 &&
                        pthread_setaffinity_np(pthread_self(), sizeof all, &all) == 0;
    const bool made = make();
    if (pinned)
        pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
    return made;
}

struct Ours {
    nn_context* ctx = nullptr;
    nn_tensor* in = nullptr;
    nn_tensor* out = nullptr;
    bool int8 = false;
    std::vector<float> x = input();

    bool open(const Network& net, bool q)
    {
        int8 = q;
        ctx = nn_context_init(nullptr, net.pool_bytes, nullptr, 16u << 20, nullptr);
        if (!ctx || nn_context_model_load(ctx, net.buffer.size(), net.buffer.data()) != 0)
            return false;
        in = nn_context_tensor_index(ctx, 0);
        if (!int8)
            set_input(in, false);  // FLOAT32 in place; INT8 quantised by every run
        out = nn_context_tensor_index(ctx, net.steps.back().layer);
        return run();  // the first run prepares the filters
    }
    // The INT8 model's input quantised from the FLOAT32 one, then the run.
    bool quantise() { return !int8 || nn_tensor_quantize_buffer(in, x.size(), x.data(), 1) == 0; }
    bool run() { return quantise() && nn_context_run(ctx) == 0; }
    std::vector<double> outputs()
    {
        std::vector<double> v;
        const void* p = nn_tensor_mapro(out);
        for (int j = 0; p && j < kClasses; ++j)
            v.push_back(int8 ? (static_cast<const int8_t*>(p)[j] - kOutputZero) * static_cast<double>(kOutputScale)
                             : static_cast<const float*>(p)[j]);
        nn_tensor_unmap(out);
        return v;
    }
    ~Ours() { nn_context_release(ctx); }
};

struct Ort {
    ortbench::OrtRun ort;
    std::vector<float> x;

    bool open(const std::vector<uint8_t>& model, int threads, const char* profile = nullptr)
    {
        x = onnxnet::input_nchw();
        const int64_t dims[] = {1, 3, kSize, kSize};
        return on_every_cpu([&] { return ort.open(model, threads, &x, dims, 4, profile); }) && run();
    }
    bool run() { return ort.run(); }
    std::string end_profiling() { return ort.end_profiling(); }
    std::vector<double> outputs()
    {
        const float* p = ort.output();
        return p ? std::vector<double>(p, p + kClasses) : std::vector<double>();
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return -1.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

double largest_difference(const std::vector<double>& a, const std::vector<double>& b)
{
    if (a.size() != b.size())
        return INFINITY;
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}


// A pause between two engines' batches, long enough for the other engines'
// idle threads to stop spinning and sleep: two spinning teams of eight on
// eight CPUs would time one engine against the other's spinners.
void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The median of `rounds` rounds of `reps` timed calls of each engine's
// function, the engines alternating (ms, one list per engine; empty when a
// call failed).
std::vector<double> alternate(const std::vector<std::function<bool()>>& engines, int rounds, int reps)
{
    std::vector<std::vector<double>> t(engines.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t e = 0; e < engines.size(); ++e) {
            settle();
            for (int i = 0; i < reps; ++i) {
                const double t0 = now_ms();
                if (!engines[e]())
                    return {};
                t[e].push_back(now_ms() - t0);
            }
        }
    std::vector<double> m;
    for (const std::vector<double>& v : t)
        m.push_back(median(v));
    return m;
}

#ifdef KESTRUNE_HAVE_XNNPACK
constexpr bool kXnnpack = true;
#else
constexpr bool kXnnpack = false;
#endif

std::string cell(double v, const char* format)
{
    if (v < 0)
        return "-";
    char b[32];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// ONNX Runtime's kernel time of each node (us) from its profiler: a session
// of its own, the median over `runs` runs after the first of each node's
// "dur"; node op types in the order they ran.  Empty when the profile could
// not be read.
std::vector<std::pair<std::string, double>> ort_node_times(const std::vector<uint8_t>& model, int threads,
                                                           int runs)
{
    const std::string prefix = "/tmp/peer_bench_ort_" + std::to_string(getpid());
    std::string file;
    {
        Ort ort;
        if (!ort.open(model, threads, prefix.c_str()))
            return {};
        for (int i = 0; i < runs; ++i)
            if (!ort.run())
                return {};
        file = ort.end_profiling();
    }
    std::string text;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        char b[65536];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0)
            text.append(b, n);
        std::fclose(f);
    }
    if (!file.empty())
        std::remove(file.c_str());
    // One event a line: {"cat" : "Node", ..., "dur" :12, ..., "name" :"..._kernel_time",
    // "args" : {..., "op_name" : "Conv"}}
    static const std::regex dur(R"re("dur" *: *([0-9]+))re"), op(R"re("op_name" *: *"([^"]*)")re");
    std::vector<std::pair<std::string, double>> all;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::smatch d, o;
        if (line.find("\"cat\" : \"Node\"") == std::string::npos || line.find("_kernel_time\"") == std::string::npos ||
            !std::regex_search(line, d, dur) || !std::regex_search(line, o, op))
            continue;
        all.emplace_back(o[1].str(), std::atof(d[1].str().c_str()));
    }
    const size_t per_run = all.size() / static_cast<size_t>(runs + 1);
    if (per_run == 0 || all.size() % static_cast<size_t>(runs + 1) != 0)
        return {};
    std::vector<std::pair<std::string, double>> nodes;
    for (size_t k = 0; k < per_run; ++k) {
        std::vector<double> d;
        for (int r = 1; r <= runs; ++r)
            d.push_back(all[static_cast<size_t>(r) * per_run + k].second);
        nodes.emplace_back(all[k].first, median(d));
    }
    return nodes;
}

// The row of our layer table an ONNX Runtime node belongs to (its
// convolutions in order), or -1 for nodes of its own (layout changes,
// conversions).
int ort_row(const std::string& op, int* convs, bool* quantised)
{
    if (op == "QuantizeLinear" && !*quantised) {
        *quantised = true;
        return 0;
    }
    if (op.find("Conv") != std::string::npos && *convs < kConvCount)
        return 1 + (*convs)++;
    if (op == "GlobalAveragePool")
        return 1 + kConvCount;
    if (op == "Gemm" || op == "FusedGemm" || op == "MatMul")
        return 2 + kConvCount;
    if (op == "Softmax")
        return 3 + kConvCount;
    return -1;
}

// The median time of each layer, FLOAT32 and INT8: ours stepping the
// context (INT8 quantising its FLOAT32 input as a layer of its own) and
// XNNPACK's runtime of that layer alone, alternating; ONNX Runtime's kernel
// times from its profiler over whole runs, its nodes that are not one of
// our layers (layout changes, conversions) listed after the table.
int layer_times(int threads)
{
#ifdef KESTRUNE_HAVE_XNNPACK
    if (!xnnbench::initialise())
        return 1;
#endif
    const Weights wt = weights();
    const Network nets[2] = {build(false), build(true)};
    std::vector<std::string> names{"quantise input"};
    std::vector<double> macs{0};
    for (const Step& s : nets[0].steps) {
        names.push_back(s.name);
        macs.push_back(s.macs);
    }
    // us[type][engine][row] (ours, XNNPACK, ONNX Runtime), -1 where not
    // measured
    std::vector<double> us[2][3];
    std::string ort_others[2];
    for (int t = 0; t < 2; ++t) {
        for (std::vector<double>& v : us[t])
            v.assign(names.size(), -1.0);
        {
            const std::vector<std::pair<std::string, double>> nodes = ort_node_times(onnxnet::model(wt, t == 1), threads, 50);
            int convs = 0;
            bool quantised = false;
            for (const std::pair<std::string, double>& n : nodes) {
                const int r = ort_row(n.first, &convs, &quantised);
                if (r < 0) {
                    char b[96];
                    std::snprintf(b, sizeof b, "%s%s %.1f", ort_others[t].empty() ? "" : ", ", n.first.c_str(), n.second);
                    ort_others[t] += b;
                    continue;
                }
                double& cell_us = us[t][2][static_cast<size_t>(r)];
                cell_us = (cell_us < 0 ? 0.0 : cell_us) + n.second;
            }
        }
#ifdef KESTRUNE_HAVE_XNNPACK
        xnnbench::Net xnet(wt, t == 1);
        const std::vector<std::string> xnames = xnet.layer_names();
#endif
        Ours ours;
        if (!ours.open(nets[t], t == 1))
            return 1;
        omp_set_num_threads(threads);
        for (size_t r = 0; r < names.size(); ++r) {
            if (r == 0 && t == 0)
                continue;  // FLOAT32: no input quantisation
            std::vector<std::function<bool()>> engines;
            const uint32_t layer = r ? nets[t].steps[r - 1].layer : 0;
            engines.push_back([&ours, r, layer] {
                return r == 0 ? ours.quantise() : nn_context_step(ours.ctx, layer) == 0;
            });
#ifdef KESTRUNE_HAVE_XNNPACK
            const size_t at = static_cast<size_t>(std::find(xnames.begin(), xnames.end(), names[r]) - xnames.begin());
            if (at < xnames.size() && on_every_cpu([&] { return xnet.open(threads, at, at + 1); }) && xnet.run())
                engines.push_back([&xnet] { return xnet.run(); });
#endif
            const std::vector<double> m = alternate(engines, 5, 9);
            for (size_t e = 0; e < m.size(); ++e)
                us[t][e][r] = 1e3 * m[e];
        }
    }
    std::printf("Median time of each layer (us), %d thread%s; XNNPACK %s; ONNX Runtime: kernel times from its "
                "profiler over whole runs\n\n",
                threads, threads == 1 ? "" : "s", kXnnpack ? "a runtime of the layer alone" : "not built in");
    std::printf("| layer | MACs | ours FLOAT32 | XNNPACK | ORT | ours / best peer | ours INT8 | XNNPACK | ORT | "
                "ours / best peer |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    for (size_t r = 0; r < names.size(); ++r) {
        auto ratio = [&](int t) {
            const double x = us[t][1][r], o = us[t][2][r];
            const double best = x > 0 && o > 0 ? std::min(x, o) : x > 0 ? x : o;
            return us[t][0][r] > 0 && best > 0 ? us[t][0][r] / best : -1.0;
        };
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", names[r].c_str(),
                    macs[r] > 0 ? cell(macs[r] / 1e6, "%.3g M").c_str() : "-", cell(us[0][0][r], "%.1f").c_str(),
                    cell(us[0][1][r], "%.1f").c_str(), cell(us[0][2][r], "%.1f").c_str(), cell(ratio(0), "%.2f").c_str(),
                    cell(us[1][0][r], "%.1f").c_str(), cell(us[1][1][r], "%.1f").c_str(),
                    cell(us[1][2][r], "%.1f").c_str(), cell(ratio(1), "%.2f").c_str());
    }
    std::printf("\nONNX Runtime's other nodes (us): FLOAT32: %s; INT8: %s\n",
                ort_others[0].empty() ? "none" : ort_others[0].c_str(),
                ort_others[1].empty() ? "none" : ort_others[1].c_str());
    return 0;
}

// Median run time of a loaded context (a first run prepares it).
double median_run(nn_context* ctx, int runs)
{
    std::vector<double> v;
    if (nn_context_run(ctx) != 0)
        return -1.0;
    for (int i = 0; i < runs; ++i) {
        const double t0 = now_ms();
        if (nn_context_run(ctx) != 0)
            return -1.0;
        v.push_back(now_ms() - t0);
    }
    return median(v);
}

// The model of `path` (zero input), or the FLOAT32 network, at one thread and
// at the team nn_context_init_ex set up (or the user's OMP_NUM_THREADS).
int team_times(const char* path)
{
    std::vector<uint8_t> bytes;
    size_t pool = 1u << 20;
    if (path) {
        FILE* f = std::fopen(path, "rb");
        int c;
        while (f && (c = std::fgetc(f)) != EOF)
            bytes.push_back(static_cast<uint8_t>(c));
        if (f)
            std::fclose(f);
    } else {
        Network net = build(false);
        bytes.assign(net.buffer.data(), net.buffer.data() + net.buffer.size());
        pool = net.pool_bytes;
    }
    nn_context* ctx = nn_context_init(nullptr, pool, nullptr, 16u << 20, nullptr);
    if (!ctx || bytes.empty() || nn_context_model_load(ctx, bytes.size(), bytes.data()) != 0) {
        std::fprintf(stderr, "%s did not load\n", path ? path : "the network");
        nn_context_release(ctx);
        return 1;
    }
    if (!path)
        set_input(nn_context_tensor_index(ctx, 0), false);
    const int team = omp_get_max_threads();
    const int runs = path ? 2001 : 101;
    const double t_team = median_run(ctx, runs);
    omp_set_num_threads(1);
    const double t_one = median_run(ctx, runs);
    omp_set_num_threads(team);
    const double t_team2 = median_run(ctx, runs);
    nn_context_release(ctx);
    const double t = std::max(t_team, t_team2);
    std::printf("%s: 1 thread %.4f ms, %d threads %.4f ms (ratio %.2f)\n", path ? path : "network",
                t_one, team, t, t / t_one);
    return t_one < 0 || t < 0;
}


// The largest difference of the outputs, each rounded to an INT8 output
// step, from the reference rounded to a step.
double steps_from_rounded(const std::vector<double>& a, const std::vector<double>& ref)
{
    if (a.size() != ref.size())
        return INFINITY;
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::fabs(std::nearbyint(a[i] / kOutputScale) - std::nearbyint(ref[i] / kOutputScale)));
    return d;
}

} // namespace

// Our layers' median times inside whole runs (each layer's output tensor
// keeps the time of its last step), FLOAT32 and INT8, beside the whole run:
// unlike `layers`, where a layer runs again and again on inputs already in
// the cache, here each layer meets the data where the one before left it.
int whole_run_layer_times(int threads)
{
    const Network nets[2] = {build(false), build(true)};
    std::printf("Median time of each of our layers inside whole runs (us), %d thread%s; INT8's whole run "
                "includes quantising its input\n\n",
                threads, threads == 1 ? "" : "s");
    std::printf("| layer | FLOAT32 | INT8 |\n|---|---|---|\n");
    std::vector<double> us[2], whole[2];
    for (int t = 0; t < 2; ++t) {
        Ours ours;
        if (!ours.open(nets[t], t == 1))
            return 1;
        omp_set_num_threads(threads);
        std::vector<std::vector<double>> per(nets[t].steps.size());
        std::vector<double> runs;
        for (int r = 0; r < 200; ++r) {
            const auto a = std::chrono::steady_clock::now();
            if (!ours.run())
                return 1;
            runs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a).count());
            for (size_t i = 0; i < per.size(); ++i)
                per[i].push_back(1e-3 * nn_tensor_time(nn_context_tensor_index(ours.ctx, nets[t].steps[i].layer)));
        }
        for (const std::vector<double>& v : per)
            us[t].push_back(median(v));
        whole[t].push_back(median(runs));
    }
    double sums[2] = {0, 0};
    for (size_t i = 0; i < nets[0].steps.size(); ++i) {
        std::printf("| %s | %.1f | %.1f |\n", nets[0].steps[i].name.c_str(), us[0][i], us[1][i]);
        sums[0] += us[0][i];
        sums[1] += us[1][i];
    }
    std::printf("| sum of the layers | %.1f | %.1f |\n| whole run | %.1f | %.1f |\n", sums[0], sums[1],
                whole[0][0], whole[1][0]);
    return 0;
}

int main(int argc, char** argv)
{
    // The serving program's OpenMP wait (omp_wait_default): libgomp reads its
    // environment when it starts, so the program runs itself again with it.
    if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT")) {
        omp_wait_default();
        execv("/proc/self/exe", argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "team") == 0)
        return team_times(argc > 2 ? argv[2] : nullptr);
    if (argc > 1 && std::strcmp(argv[1], "whole-layers") == 0)
        return whole_run_layer_times(argc > 2 ? std::atoi(argv[2]) : 1);
    if (argc > 1 && std::strcmp(argv[1], "layers") == 0)
        return layer_times(argc > 2 ? std::atoi(argv[2]) : 1);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (runs < 1) {
        std::fprintf(stderr, "usage: %s [runs per round]\n", argv[0]);
        return 2;
    }
#ifdef KESTRUNE_HAVE_XNNPACK
    if (!xnnbench::initialise())
        return 1;
#endif
    const int all = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const Weights wt = weights();
    const std::vector<double> ref = reference(wt);
    std::printf("MobileNet-v1-like network, 224x224x3, 149 M MACs, FLOAT32 input (INT8 models quantise it in "
                "the run); our kernels: %s; XNNPACK %s; median of %d runs (7 rounds, alternating)\n\n",
                cpu_isa_name(), kXnnpack ? "through its subgraph API" : "not built in", 7 * runs);
    std::printf("| type | threads | ours (ms) | ONNX Runtime (ms) | XNNPACK (ms) | ours / ORT | ours / XNNPACK | "
                "ours / best peer | largest difference: ours | ORT | XNNPACK |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    int status = 0;
    for (bool int8 : {false, true}) {
        const Network net = build(int8);
        const std::vector<uint8_t> model = onnxnet::model(wt, int8);
        for (int threads : {1, all}) {
            // The peers first: their threads inherit the creating thread's
            // CPU set, and our context pins that thread to CPU 0.
            Ort ort;
            bool good = ort.open(model, threads);
#ifdef KESTRUNE_HAVE_XNNPACK
            xnnbench::Net xnet(wt, int8);
            good = good && on_every_cpu([&] { return xnet.open(threads, 0, xnet.layer_names().size()); }) &&
                   xnet.run();
#endif
            Ours ours;
            good = good && ours.open(net, int8);
            if (!good) {
                std::fprintf(stderr, "the %s network did not run\n", int8 ? "INT8" : "FLOAT32");
                return 1;
            }
            omp_set_num_threads(threads);
            std::vector<std::function<bool()>> engines{[&] { return ours.run(); }, [&] { return ort.run(); }};
#ifdef KESTRUNE_HAVE_XNNPACK
            engines.push_back([&] { return xnet.run(); });
#endif
            const std::vector<double> m = alternate(engines, 7, runs);
            if (m.empty()) {
                status = 1;
                continue;
            }
            const double mo = m[0], mp = m[1], mx = m.size() > 2 ? m[2] : -1.0;
            const double best = mx > 0 ? std::min(mp, mx) : mp;
            std::string diff[3];
            const std::vector<double> outs[3] = {ours.outputs(), ort.outputs(),
#ifdef KESTRUNE_HAVE_XNNPACK
                                                 xnet.outputs()
#else
                                                 std::vector<double>()
#endif
            };
            for (int e = 0; e < 3; ++e) {
                if (outs[e].empty())
                    continue;
                char b[64];
                std::snprintf(b, sizeof b, "%.2e", largest_difference(outs[e], ref));
                diff[e] = b;
                if (int8) {
                    std::snprintf(b, sizeof b, " (%.0f steps)", steps_from_rounded(outs[e], ref));
                    diff[e] += b;
                }
            }
            std::printf("| %s | %d | %.3f | %.3f | %s | %.2f | %s | %.2f | %s | %s | %s |\n", int8 ? "INT8" : "FLOAT32",
                        threads, mo, mp, cell(mx, "%.3f").c_str(), mo / mp,
                        cell(mx > 0 ? mo / mx : -1.0, "%.2f").c_str(), mo / best, diff[0].c_str(), diff[1].c_str(),
                        diff[2].empty() ? "-" : diff[2].c_str());
            std::fflush(stdout);
        }
    }
    return status;
}
