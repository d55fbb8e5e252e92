/* GEMM kernel timings against OpenBLAS measured in the same run, one thread.
 *
 * The program runs itself twice: once with OPENBLAS_CORETYPE=Nehalem on
 * x86-64 (OpenBLAS's 128-bit SSE kernels, the lane width of our NEON and
 * portable bodies; on aarch64 OpenBLAS's own NEON choice), where every case
 * has a target ratio, and once with OpenBLAS's own kernel choice, printed
 * without targets.  Exit status 1 when a targeted ratio is below its target.
 *
 * Each figure is the best of several runs; rates are GFLOP/s for the float
 * kernels and integer operations (2 per multiply-add) per second for the
 * quantised ones. */
#include <cblas.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/wait.h>

#include "kernels/cpu_isa.h"
#include "kernels/fixed_point.h"
#include "kernels/gemm_f32.h"
#include "kernels/gemm_quant.h"
#include "kernels/gemm_x86.h"

// A monotonic clock keeps differences of two readings free of wall-clock steps; the result is in
// seconds as a double.
static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

typedef void (*bench_fn)(void* ctx);

/* Best time of `runs` runs, each repeating fn until at least 20 ms passed. */
static double best_time(bench_fn fn, void* ctx, int runs)
{
    fn(ctx); /* warm caches */
    // Starting far above any real time means the first run always replaces it.
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        int reps = 0;
        double t0 = now_s(), t;
        // Short kernels are repeated until at least 20 ms pass and timed per call as t / reps. A 3
        // ms kernel runs 7 times: after 6 calls t is 18 ms, after the 7th 21 ms, giving 3 ms per
        // call.
        do {
            fn(ctx);
            ++reps;
            t = now_s() - t0;
        } while (t < 0.02);
        if (t / reps < best)
            best = t / reps;
    }
    return best;
}

static float* rand_floats(size_t n, unsigned seed)
{
    float* p = static_cast<float*>(malloc(n * sizeof(float)));
    // Seeding here makes each seed give the same values on every run and in both children; the
    // floats lie in about [-0.5, 0.5].
    srand(seed);
    for (size_t i = 0; i < n; ++i)
        p[i] = (float)rand() / (float)RAND_MAX - 0.5f;
    return p;
}

static int8_t* rand_i8(size_t n, unsigned seed)
{
    int8_t* p = static_cast<int8_t*>(malloc(n));
    srand(seed);
    // Masking to 8 bits and casting to int8_t covers the whole range from -128 to 127.
    for (size_t i = 0; i < n; ++i)
        p[i] = (int8_t)(rand() & 0xff);
    return p;
}

// One case's data, shared by the kernel under test and its OpenBLAS reference, so both read the
// same operands and write into the same C or qc.
typedef struct ctx {
    int M, N, K;
    const float *A, *B, *Bp;
    float* C;
    const int8_t *qa, *qb;
    int8_t* qc;
    const int32_t *bias, *mult, *shift, *rz;
    nn_quant_params qo, qi, qw, qbias;
    int32_t q6;
    gemm_i8_columns cols;
} ctx;

/* ---- ours ---- */
static void ours_packed16_tiles(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    // M is stepped in 4-row tiles, with a shorter last tile when M is not a multiple of 4; M =
    // 3136 gives 784 full tiles. Each call gets C and A offset by i rows, the whole packed B, and
    // 16 in the B layout argument where the plain case passes 'N'.
    for (int i = 0; i < c->M; i += 4) {
        int rows = c->M - i < 4 ? c->M - i : 4;
        gemm_f32(c->C + (size_t)i * c->N, c->A + (size_t)i * c->K, 'N', c->Bp, 16, NULL, 0, rows,
                 c->N, c->K);
    }
}
/* The convolution's tiles: as many rows per call as the widest tile of
 * this CPU's width-16 body (gemm_f32_panels16_rows). */
static void ours_packed16_conv_tiles(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    // The tile height comes from the CPU's width-16 body, so it can differ between machines
    // running the same binary.
    const int t = gemm_f32_panels16_rows();
    for (int i = 0; i < c->M; i += t) {
        int rows = c->M - i < t ? c->M - i : t;
        gemm_f32(c->C + (size_t)i * c->N, c->A + (size_t)i * c->K, 'N', c->Bp, 16, NULL, 0, rows,
                 c->N, c->K);
    }
}
static void ours_plain(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    // The whole product in one call, with B read row-major and unpacked.
    gemm_f32(c->C, c->A, 'N', c->B, 'N', NULL, 0, c->M, c->N, c->K);
}
static void ours_nt(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    // With 'T', B is read as stored N by K, matching blas_gemm_nt, which passes B with leading
    // dimension K.
    gemm_f32(c->C, c->A, 'N', c->B, 'T', NULL, 0, c->M, c->N, c->K);
}
static void ours_i8_t(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    const gemm_quant_stage stage = {c->bias, c->mult, c->shift, c->rz, 0, 0, 0, 0, 0, c->q6};
    gemm_i8_t(c->qc, c->qa, c->qb, c->M, c->N, c->K, &stage);
}
static void ours_panel8(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    // Takes the quantisation parameters themselves on each call, unlike ours_columns_tiles, which
    // reuses the column stage prepared once in cols.
    gemm_i8_panel8(c->qc, c->qa, c->qb, c->bias, 0, c->M, c->N, c->K, &c->qo, &c->qi, &c->qw,
                   &c->qbias, c->rz, c->q6);
}

/* The convolution's INT8 product: 4-row tiles through the layout-8 entry
 * with its column stage made once (the widest body this CPU has). */
static void ours_columns_tiles(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    for (int i = 0; i < c->M; i += 4) {
        int rows = c->M - i < 4 ? c->M - i : 4;
        // Each tile gets the whole qb and the same cols; only the C and A rows move.
        kernel_gemm_i8_panel8_columns(c->qc + (size_t)i * c->N, c->qa + (size_t)i * c->K, c->qb,
                                      0, rows, c->N, c->K, &c->cols);
    }
}

/* ---- OpenBLAS ---- */
static void blas_gemm_nn(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    // The reference computes C = 1·A·B + 0·C in row-major order. The quantised cases are timed
    // against this float routine as well.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, c->M, c->N, c->K, 1.0f, c->A, c->K,
                c->B, c->N, 0.0f, c->C, c->N);
}
static void blas_gemm_nt(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, c->M, c->N, c->K, 1.0f, c->A, c->K, c->B,
                c->K, 0.0f, c->C, c->N);
}
static void blas_gemv(void* p)
{
    ctx* c = static_cast<ctx*>(p);
    // For the one-row case, A times B is computed as B transposed times the vector A. B is passed
    // as a K-by-N row-major matrix with Trans, giving N outputs in C.
    cblas_sgemv(CblasRowMajor, CblasTrans, c->K, c->N, 1.0f, c->B, c->N, c->A, 1, 0.0f, c->C, 1);
}

typedef struct bench_case {
    const char* name;
    int M, N, K;
    bench_fn ours, ref;
    // The minimum ratio of our rate to OpenBLAS's that counts as passing; quant picks the "i"
    // unit.
    double target;
    int quant;
} bench_case;

static int run_cases(int with_targets)
{
    // With a target of 0.80, our rate must reach at least 80 % of OpenBLAS's in that case, or the
    // run fails.
    const bench_case cases[] = {
        {"packed 16, 4-row tiles", 3136, 64, 576, ours_packed16_tiles, blas_gemm_nn, 0.80, 0},
        {"packed 16, conv tiles", 3136, 64, 576, ours_packed16_conv_tiles, blas_gemm_nn, 0.80, 0},
        {"plain 'N' 512^3", 512, 512, 512, ours_plain, blas_gemm_nn, 0.55, 0},
        {"gemm_f32_nt vs sgemm(B^T)", 64, 1008, 1024, ours_nt, blas_gemm_nt, 0.45, 0},
        {"one row 'N' vs sgemv", 1, 1008, 1024, ours_plain, blas_gemv, 0.75, 0},
        {"gemm_i8_t (int ops)", 3136, 64, 576, ours_i8_t, blas_gemm_nn, 0.70, 1},
        {"gemm_i8_panel8 (int ops)", 3136, 64, 576, ours_panel8, blas_gemm_nn, 0.70, 1},
        {"i8 columns, 4-row tiles", 3136, 64, 576, ours_columns_tiles, blas_gemm_nn, 0.70, 1},
    };
    const int runs = 5;
    int failed = 0;
    printf("Our kernels: %s; OpenBLAS core: %s (%s)\n", cpu_isa_name(), openblas_get_corename(),
           with_targets ? "targets apply" : "its own kernel choice, no targets");
    printf("%-28s %10s %10s %8s %8s\n", "case", "ours", "openblas", "ratio", "target");
    for (size_t n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
        const bench_case* bc = &cases[n];
        ctx c;
        memset(&c, 0, sizeof c);
        c.M = bc->M, c.N = bc->N, c.K = bc->K;
        size_t mk = (size_t)c.M * c.K, kn = (size_t)c.K * c.N, mn = (size_t)c.M * c.N;
        float* A = rand_floats(mk, 1);
        float* B = rand_floats(kn, 2);
        float* Bp = static_cast<float*>(malloc(kn * sizeof(float)));
        /* B packed in panels of 16 columns */
        size_t o = 0;
        // Bp holds B in panels of 16 columns, each panel K rows of up to 16 values. With full
        // panels, element (k, j) lands at (j0/16)·16·K + k·16 + (j − j0); N = 64 gives 4 panels. A
        // narrower last panel still leaves exactly K·N values written.
        for (int j0 = 0; j0 < c.N; j0 += 16)
            for (int k = 0; k < c.K; ++k)
                for (int j = j0; j < j0 + 16 && j < c.N; ++j)
                    Bp[o++] = B[(size_t)k * c.N + j];
        c.A = A, c.B = B, c.Bp = Bp;
        c.C = static_cast<float*>(malloc(mn * sizeof(float)));
        int8_t* qa = rand_i8(mk, 3);
        int8_t* qb = rand_i8(kn, 4);
        int8_t* qc = static_cast<int8_t*>(malloc(mn));
        // bias and rz are zero-filled; mult and shift are set per column below.
        int32_t* bias = static_cast<int32_t*>(calloc((size_t)c.N, sizeof(int32_t)));
        int32_t* mult = static_cast<int32_t*>(malloc((size_t)c.N * sizeof(int32_t)));
        int32_t* shift = static_cast<int32_t*>(malloc((size_t)c.N * sizeof(int32_t)));
        int32_t* rz = static_cast<int32_t*>(calloc((size_t)c.N, sizeof(int32_t)));
        static const float s_in = 0.02f, s_w = 0.01f, s_out = 0.5f;
        static const int32_t zero = 0;
        // Every column gets the same real multiplier, 0.02 · 0.01 / 0.5 = 0.0004, split by
        // quantize_multiplier into a fixed-point mult and shift.
        for (int j = 0; j < c.N; ++j)
            quantize_multiplier(&mult[j], &shift[j], s_in * s_w / s_out);
        c.qa = qa, c.qb = qb, c.qc = qc, c.bias = bias, c.mult = mult, c.shift = shift, c.rz = rz;
        // All four parameter sets share the one zero point 0; only the bias's set is 32-bit.
        c.qo = (nn_quant_params){1, &zero, 1, &s_out, 1, NN_TYPE_I8};
        c.qi = (nn_quant_params){1, &zero, 1, &s_in, 1, NN_TYPE_I8};
        c.qw = (nn_quant_params){1, &zero, 1, &s_w, 1, NN_TYPE_I8};
        c.qbias = (nn_quant_params){1, &zero, 1, &s_in, 4, NN_TYPE_I32};
        c.q6 = gemm_quant_q6(&c.qo);
        float* factors = static_cast<float*>(malloc((size_t)c.N * sizeof(float)));
        int32_t* init = static_cast<int32_t*>(malloc((size_t)c.N * sizeof(int32_t)));
        // The column stage is made once here, outside the timed calls, so ours_columns_tiles times
        // only the product.
        gemm_i8_columns_fill(factors, init, c.N, bias, &c.qo, &c.qi, &c.qw, &c.qbias, rz);
        c.cols = (gemm_i8_columns){factors, init, 0, c.q6, gemm_i8_has_min(qb, kn), nullptr};

        double t_ours = best_time(bc->ours, &c, runs);
        double t_ref = best_time(bc->ref, &c, runs);
        // Two operations per multiply-add: 3136·64·576 gives 231,211,008 operations, so a 1 ms
        // call rates about 231 per nanosecond, printed as 231.21.
        double ops = 2.0 * c.M * c.N * c.K;
        double r_ours = ops / t_ours * 1e-9, r_ref = ops / t_ref * 1e-9;
        double ratio = r_ours / r_ref;
        // A case counts as below target only in the targeted child; the other child never fails.
        int below = with_targets && ratio < bc->target;
        failed |= below;
        if (with_targets)
            printf("%-28s %9.2f%s %9.2fG %8.3f %8.2f%s\n", bc->name, r_ours, bc->quant ? "i" : "G",
                   r_ref, ratio, bc->target, below ? "  BELOW TARGET" : "");
        else
            printf("%-28s %9.2f%s %9.2fG %8.3f %8s\n", bc->name, r_ours, bc->quant ? "i" : "G",
                   r_ref, ratio, "-");
        // Every buffer of the case is freed before the next case allocates its own.
        free(A), free(B), free(Bp), free(c.C), free(qa), free(qb), free(qc);
        free(bias), free(mult), free(shift), free(rz), free(factors), free(init);
    }
    return failed;
}

/* Runs this program again with the given OPENBLAS_CORETYPE (NULL: unset). */
static int run_child(const char* self, const char* coretype)
{
    // Returns 2 when fork fails, exec fails or the child does not exit normally. Otherwise it
    // returns the child's exit status, which is run_cases' 0 or 1.
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        if (coretype)
            setenv("OPENBLAS_CORETYPE", coretype, 1);
        else
            unsetenv("OPENBLAS_CORETYPE");
        // The child's mode follows coretype alone: "targets" when a core type is set, "info" when
        // it is not. main compares it with strcmp.
        setenv("KESTRUNE_GEMM_BENCH_CHILD", coretype ? "targets" : "info", 1);
        // /proc/self/exe reruns this same binary whatever argv[0] holds; self becomes only the new
        // process's argv[0].
        execl("/proc/self/exe", self, (char*)NULL);
        _exit(2);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) < 0 || !WIFEXITED(st))
        return 2;
    return WEXITSTATUS(st);
}

int main(int argc, char** argv)
{
    (void)argc;
    // The variable marks a child, which runs the cases instead of forking again.
    const char* child = getenv("KESTRUNE_GEMM_BENCH_CHILD");
    openblas_set_num_threads(1);
    if (child) {
        // Line buffering pushes each result line out as it is printed, so a child's lines are not
        // held back in its buffer.
        setvbuf(stdout, NULL, _IOLBF, 0);
        return run_cases(strcmp(child, "targets") == 0);
    }
#if defined(__x86_64__)
    const char* targeted = "Nehalem";
#else
    const char* targeted = NULL; /* OpenBLAS picks its NEON kernels */
#endif
    int st = run_child(argv[0], targeted);
    // The blank line is flushed before the second child starts writing to the same output, so it
    // falls between the two tables.
    fflush(stdout);
    printf("\n");
    fflush(stdout);
    run_child(argv[0], NULL);
    // Only the first child's status decides the exit code; any nonzero status, including 2 for a
    // child that did not run, gives 1.
    return st == 0 ? 0 : 1;
}
