/* Quantised GEMM: the driver, choosing a kernel by the operands' types,
 * B's layout and the CPU.  The kernels are in gemm_quant_portable.cpp,
 * gemm_quant_neon.cpp, gemm_quant_dot.cpp (SDOT) and, on x86-64,
 * gemm_quant_avx2.cpp and gemm_quant_vnni.cpp. */
#include "kernels/gemm_quant.h"

#include <cassert>
#include <cstddef>

#include "kernels/cpu_isa.h"
#include "kernels/fixed_point.h"
#include "kernels/gemm_x86.h"
#include "platform.h"

namespace {

/* The columns kernel of this process: the dot-product body where the CPU
 * has the instructions (SDOT on aarch64, VNNI or else AVX2 on x86-64), else
 * the widening one; chosen at the first call. */
gemm_i8_columns_kernel* columns_kernel()
{
#if defined(__x86_64__)
    static gemm_i8_columns_kernel* const chosen =
        cpu_isa_avx512_vnni() ? gemm_i8_panel8_columns_vnni
        : cpu_isa_avx2()      ? gemm_i8_panel8_columns_avx2
                              : gemm_i8_panel8_columns_v80;
#else
    static gemm_i8_columns_kernel* const chosen =
        gemm_i8_dot_available() ? gemm_i8_panel8_columns_dot : gemm_i8_panel8_columns_v80;
#endif
    return chosen;
}

} // namespace

int32_t gemm_i8_has_min(const int8_t* b, size_t n)
{
    /* 64 bytes at a time without an early exit inside, which the compiler
     * vectorises: it runs on every layer run */
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        int found = 0;
        for (size_t k = 0; k < 64; ++k)
            found |= b[i + k] == -128;
        if (found)
            return 1;
    }
    for (; i < n; ++i)
        if (b[i] == -128)
            return 1;
    return 0;
}

int gemm_i8_dot_available(void)
{
#if defined(__aarch64__)
    /* HWCAP_ASIMDDP: bit 20 of the first capability word */
    return cpu_has_feature(CPU_FEATURE_CODE(0, 20));
#elif defined(__x86_64__)
    return cpu_isa_avx512_vnni();
#else
    return 0;
#endif
}

int gemm_i8_dot_packed_read(void)
{
#if defined(__aarch64__)
    return 1;
#else
    return gemm_i8_dot_available();
#endif
}

void kernel_gemm_i8_panel8_columns(int8_t* C, const int8_t* A, const int8_t* B,
                                   int32_t activation, int32_t M, int32_t N, int32_t K,
                                   const gemm_i8_columns* cols)
{
    if (M < 1 || N < 1 || K < 1 || !cols)
        return;
    columns_kernel()(C, A, B, activation, M, N, K, cols);
}

/* ---- driver ----------------------------------------------------------- */

/* Every zero point of the record equals z (no zero points count as 0). */
int quant_zeros_all(const nn_quant_params* q, int32_t z)
{
    if (!q->zeros || !q->zeros_count)
        return z == 0;
    for (size_t i = 0; i < q->zeros_count; ++i)
        if (q->zeros[i] != z)
            return 0;
    return 1;
}

int gemm_quant(void* C, const void* A, char transpose_a, const void* B, char layout,
               const int32_t* bias, int32_t activation, int32_t M, int32_t N, int32_t K,
               const nn_quant_params* out_q, const nn_quant_params* in_q,
               const nn_quant_params* w_q, const nn_quant_params* bias_q,
               const int32_t* multipliers, const int32_t* shifts, const int32_t* reduce_zero)
{
    (void)transpose_a; /* A is always M×K */
    const int lay = static_cast<unsigned char>(layout);
    if ((lay != 'T' && lay != 'N' && lay != 8) || !out_q || !in_q || !w_q)
        return NN_ERROR_INVALID_PARAMETER;
    if (M < 1 || N < 1 || K < 1)
        return 0;
    const uint32_t to = out_q->type, ti = in_q->type, tw = w_q->type;
    const bool complete = multipliers && shifts && reduce_zero;
    const int32_t z_in = quant_zero(in_q), z_out = quant_zero(out_q), z_w = quant_zero(w_q);
    const int32_t z_b = bias ? quant_zero(bias_q) : 0;
    /* The INT8 fast kernels take the weights as symmetric: only then. */
    const bool all_i8 =
        to == NN_TYPE_I8 && ti == NN_TYPE_I8 && tw == NN_TYPE_I8 && quant_zeros_all(w_q, 0);
    /* the operands as the INT8 kernels read them */
    int8_t* const c8 = static_cast<int8_t*>(C);
    const int8_t* const a8 = static_cast<const int8_t*>(A);
    const int8_t* const b8 = static_cast<const int8_t*>(B);
    /* the per-channel arrays' output stage, q6 worked out for the kernels
     * that take it */
    gemm_quant_stage stage = {bias, multipliers, shifts, reduce_zero, activation,
                              z_in, z_w,  z_out,       z_b,    0};
    const auto with_q6 = [&]() {
        stage.q6 = gemm_quant_q6(out_q);
        return &stage;
    };

    if (lay == 'T') {
        if (all_i8 && complete) {
            if (M > 1)
                gemm_i8_t(c8, a8, b8, M, N, K, with_q6());
            else
                gemm_i8_t_row(c8, a8, b8, M, N, K, with_q6());
        } else if (to == NN_TYPE_U8 && ti == NN_TYPE_U8 && tw == NN_TYPE_U8 && complete &&
                   quant_zeros_all(w_q, z_w) && z_w >= 0 && z_w <= 255) {
            gemm_u8_t(static_cast<uint8_t*>(C), static_cast<const uint8_t*>(A),
                      static_cast<const uint8_t*>(B), M, N, K, with_q6());
        } else {
            gemm_quant_t_general(C, A, B, bias, activation, M, N, K, out_q, in_q, w_q, bias_q,
                                 multipliers, shifts);
        }
    } else if (lay == 'N') {
        if (all_i8 && complete)
            gemm_i8_n(c8, a8, b8, M, N, K, with_q6());
        else
            gemm_quant_n_general(C, A, B, bias, activation, M, N, K, out_q, in_q, w_q, bias_q,
                                 multipliers, shifts);
    } else {
        if (all_i8 && (reduce_zero || (z_in >= -255 && z_in <= 255)))
            gemm_i8_panel8(c8, a8, b8, bias, activation, M, N, K, out_q, in_q, w_q, bias_q,
                           reduce_zero, with_q6()->q6);
        else
            gemm_quant_panel8_general(C, A, B, bias, activation, M, N, K, out_q, in_q, w_q,
                                      bias_q, multipliers, shifts);
    }
    return 0;
}

/* An unknown layout is a caller's fault: caught in debug builds. */
void kernel_gemm_quant(void* c, const void* a, char transpose_a, const void* b, char b_layout,
                       const int32_t* bias, int32_t activation, int32_t m, int32_t n, int32_t k,
                       const nn_quant_params* out_q, const nn_quant_params* in_q,
                       const nn_quant_params* w_q, const nn_quant_params* bias_q,
                       const int32_t* multipliers, const int32_t* shifts,
                       const int32_t* reduce_zero)
{
    const int status = gemm_quant(c, a, transpose_a, b, b_layout, bias, activation, m, n, k,
                                  out_q, in_q, w_q, bias_q, multipliers, shifts, reduce_zero);
    assert(status == 0 && "kernel_gemm_quant: unknown B layout or missing record");
    (void)status;
}
