/* The GEMM-based convolution variants' OpenMP row workers, their operands
 * and INT8 column stage, and the 1x1 product.  Preparing B is
 * conv_gemm_filter.cpp; the cache-tiled im2col product conv_gemm_tiled.cpp. */
#include <omp.h>
#include <string.h>

#include "core/row_shares.h"
#include "kernels/fixed_point.h"
#include "kernels/gemm_quant.h"
#include "kernels/gemm_x86.h"
#include "kernels/kernels.h"
#include "ops/conv_gemm_internal.h"
#include "ops/conv_internal.h"
#include "ops/frame.h"
#include "resource.h"
#include "tensor/tensor_internal.h"
#include "tensor/tensor_record.h"

namespace kestrune {
namespace conv_gemm {

namespace {

int32_t rows_per_tile(const gemm_job* j, int quantised)
{
    const int lay = (unsigned char)j->layout;
    if (j->m <= 4)
        return 1;
    if (j->m <= 8)
        return 2;
    if (!quantised)
        return lay == 16 ? gemm_f32_panels16_rows() : lay == 'N' || lay == 8 ? 4 : 2;
    return lay == 8 || lay == 16 ? 4 : 2;
}

/* Rows [r0, r1) of j, one kernel call per row tile. */
template <bool quantised>
void gemm_rows(const gemm_job* j, int32_t r0, int32_t r1)
{
    /* The column-stage kernel takes 64 rows or more a call (its row tiles
     * are its own); on aarch64 the float kernel of 16-wide panels 64 rows (a
     * call per 4-row tile costs a quarter of the tile's own set-up at 64
     * input channels), on x86-64 a wide float panel tile all the rows at
     * once; the others one row tile. */
#if defined(__aarch64__)
    const bool many = quantised ? j->columns != NULL : (unsigned char)j->layout == 16;
    /* the column-stage kernel's call set-up weighs on small K: as many rows
     * as 16 KiB of A, at least 64 */
    const int32_t a_rows = quantised && j->k > 0 ? 16384 / j->k / 4 * 4 : 0;
    const int32_t many_rows = a_rows > 64 ? a_rows : 64;
    const int32_t rpt = many ? many_rows : rows_per_tile(j, quantised);
#else
    int32_t rpt = rows_per_tile(j, quantised);
    if (quantised && j->columns)
        rpt = 64;
    else if (!quantised && j->layout == 16 && gemm_f32_panels16_wide() && r1 > r0)
        rpt = r1 - r0;
#endif
    for (; r0 < r1; r0 += rpt) {
        const int32_t m = r1 - r0 < rpt ? r1 - r0 : rpt;
        if constexpr (quantised) {
            if (j->columns) {
                kernel_gemm_i8_panel8_columns(
                    (int8_t*)j->c + (size_t)r0 * (size_t)j->n,
                    (const int8_t*)j->a + (size_t)r0 * (size_t)j->k, (const int8_t*)j->b,
                    j->activation, m, j->n, j->k, j->columns);
                continue;
            }
            kernel_gemm_quant((unsigned char*)j->c + (size_t)r0 * (size_t)j->n * j->c_es,
                              (const unsigned char*)j->a + (size_t)r0 * (size_t)j->k * j->a_es,
                              'N', j->b, j->layout, (const int32_t*)j->bias, j->activation, m,
                              j->n, j->k, j->out_q, j->in_q, j->w_q, j->bias_q, j->multipliers,
                              j->shifts, j->reduce_zero);
        } else {
            kernel_gemm_f32((float*)j->c + (size_t)r0 * (size_t)j->n,
                            (const float*)j->a + (size_t)r0 * (size_t)j->k, 'N',
                            (const float*)j->b, j->layout, (const float*)j->bias, j->activation,
                            m, j->n, j->k);
        }
    }
}

} // namespace

/* The rows of j that the threads' shares are made of (RowShares): whole
 * row tiles, except where a wide x86-64 float tile takes a chunk's rows in
 * one call (its widest tiles, then tiles of 4, 2 and 1): there fours, since
 * in 12-row units 784 rows leave some threads 9 units (108 rows) where the
 * average is 98. */
int32_t gemm_row_unit(const gemm_job* j, int quantised)
{
#if defined(__x86_64__)
    if (!quantised && j->layout == 16 && j->m > 8 && gemm_f32_panels16_wide())
        return 4;
#endif
    return rows_per_tile(j, quantised);
}

void gemm_worker(const gemm_job* j, int quantised, int32_t r0, int32_t r1)
{
    if (quantised)
        gemm_rows<true>(j, r0, r1);
    else
        gemm_rows<false>(j, r0, r1);
}

/* Threads for the product of j: one grain of multiply-accumulates each. */
int gemm_team(const gemm_job* j)
{
    return nn_team_for((int64_t)j->m * j->n * j->k, NN_GRAIN_GEMM_MACS);
}

void run_gemm(const gemm_job* j, int quantised)
{
    const int team = gemm_team(j);
    const kestrune::RowShares shares(j->m, gemm_row_unit(j, quantised), team);
#pragma omp parallel num_threads(team)
    shares.run([&](int64_t r0, int64_t r1) { gemm_worker(j, quantised, (int32_t)r0, (int32_t)r1); });
}

void read_quantisation(nn_tensor* output, nn_tensor* input, nn_tensor* filter,
                       nn_tensor* bias, gemm_operands* o)
{
    nn_tensor_quant_params(output, &o->out_q);
    nn_tensor_quant_params(input, &o->in_q);
    nn_tensor_quant_params(filter, &o->w_q);
    if (bias)
        nn_tensor_quant_params(bias, &o->bias_q);
    o->multipliers = (const int32_t*)nn_tensor_aux_object_by_name(filter, "filter_multiplier");
    o->shifts = (const int32_t*)nn_tensor_aux_object_by_name(filter, "filter_shifts");
    o->reduce_zero = (const int32_t*)nn_tensor_aux_object_by_name(filter, "filter_reducezero");
}

void fill_job(gemm_job* j, const gemm_operands* o, const conv_b* b, nn_tensor* input,
              nn_tensor* output, nn_tensor* bias, int32_t activation, int32_t n, int32_t k)
{
    memset(j, 0, sizeof *j);
    j->b = b->data();
    j->layout = b->layout;
    j->bias = o->bias.data();
    j->activation = activation;
    j->n = n;
    j->k = k;
    j->a_es = nn_tensor_element_size(input);
    j->c_es = nn_tensor_element_size(output);
    j->out_q = &o->out_q;
    j->in_q = &o->in_q;
    j->w_q = &o->w_q;
    j->bias_q = bias ? &o->bias_q : NULL;
    j->multipliers = o->multipliers;
    j->shifts = o->shifts;
    j->reduce_zero = o->reduce_zero;
}

void column_stage::attach(gemm_job* j, nn_tensor* filter)
{
    const nn_quant_params* q[3] = {j->out_q, j->in_q, j->w_q};
    if (j->layout != 8 || !j->reduce_zero || j->n < 1 || j->k < 1)
        return;
    for (const nn_quant_params* p : q)
        if (p->type != NN_TYPE_I8)
            return;
    if (!quant_zeros_all(j->w_q, 0))
        return;
    factors = platform::malloc_array<float>((size_t)j->n);
    init = platform::malloc_array<int32_t>((size_t)j->n);
    if (!factors || !init)
        return;
    const int32_t* bias = (const int32_t*)j->bias;
    gemm_i8_columns_fill(factors.get(), init.get(), j->n, bias, j->out_q, j->in_q, j->w_q,
                         j->bias_q, j->reduce_zero);
    columns = {factors.get(), init.get(), quant_zero(j->out_q), gemm_quant_q6(j->out_q),
               gemm_i8_has_min((const int8_t*)j->b, (size_t)j->n * (size_t)j->k),
               dot_panels(filter, j)};
    j->columns = &columns;
}

} // namespace conv_gemm
} // namespace kestrune

using namespace kestrune::conv_gemm;

int nn_conv_1x1(nn_tensor* output, nn_tensor* input, nn_tensor* filter, nn_tensor* bias,
                int32_t activation)
{
    const int quantised = input->type != NN_TYPE_F32;
    const int32_t cin = input->shape[3], cout = output->shape[3];
    const int64_t m64 = (int64_t)output->shape[0] * output->shape[1] * output->shape[2];
    if (m64 > INT32_MAX)
        return NN_ERROR_INVALID_SHAPE;
    const int32_t m = (int32_t)m64;
    {
        /* Every mapping is given back before the activation operator runs. */
        conv_b b;
        int status = prepare_b("nn_conv_1x1", output, input, filter, cin, cout, m,
                               nn_tensor_aux_object_by_name(filter, "filter_reducezero") != NULL,
                               &b);
        if (status)
            return status;
        gemm_operands o{};
        status = o.map(output, input, bias);
        if (status)
            return status;
        if (quantised)
            read_quantisation(output, input, filter, bias, &o);
        gemm_job j;
        fill_job(&j, &o, &b, input, output, bias, activation, cout, cin);
        column_stage stage;
        if (quantised)
            stage.attach(&j, filter);
        j.c = o.out.data();
        j.a = o.in.data();
        j.m = m;
        run_gemm(&j, quantised);
    }
    return quantised ? conv_quantised_activation(output, activation) : 0;
}
