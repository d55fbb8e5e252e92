/* What the GEMM-based convolution variants share: the B operand, the mapped
 * operands, the GEMM job and its OpenMP row workers, the INT8 column stage
 * and the im2col fill (conv_gemm.cpp: workers and the 1x1 product;
 * conv_gemm_filter.cpp: preparing B; conv_gemm_tiled.cpp: the cache-tiled
 * im2col product; conv_gemm_in_place.cpp: the paths that read the input in
 * place). */
#ifndef KESTRUNE_OPS_CONV_GEMM_INTERNAL_H
#define KESTRUNE_OPS_CONV_GEMM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "core/scoped.h"
#include "kernels/gemm_quant.h"
#include "ops/conv_internal.h"
#include "resource.h"

namespace kestrune {
namespace conv_gemm {

/* ---- preparing B (conv_gemm_filter.cpp) ---------------------------------- */

/* The B operand: its layout and the mapping of the tensor that holds it. */
struct conv_b {
    ReadMap map;
    char layout;

    const void* data() const { return map.data(); }
};

/* The B operand of the GEMM: data, layout, and the tensor mapped for it.
 * rows is the GEMM's row count (OW for the tiled variant, M for 1x1). */
int prepare_b(const char* label, nn_tensor* output, nn_tensor* input, nn_tensor* filter,
              int32_t k, int32_t cout, int32_t rows, int have_reduce_zero, conv_b* b);

/* ---- GEMM workers (conv_gemm.cpp) ---------------------------------------- */

struct gemm_job {
    void* c;               /* first result row */
    const void* a;         /* first A row */
    const void* b;
    char layout;
    const void* bias;
    int32_t activation;
    int32_t m, n, k;
    size_t a_es, c_es;     /* element sizes of A and C */
    const nn_quant_params *out_q, *in_q, *w_q, *bias_q;
    const int32_t *multipliers, *shifts, *reduce_zero;
    const gemm_i8_columns* columns; /* the INT8 layout-8 column stage, or NULL */
};

/* The unit of rows the threads' shares of j are made of (RowShares). */
int32_t gemm_row_unit(const gemm_job* j, int quantised);

/* Rows [r0, r1) of j, one kernel call per row tile. */
void gemm_worker(const gemm_job* j, int quantised, int32_t r0, int32_t r1);

/* Threads for the product of j: one grain of multiply-accumulates each. */
int gemm_team(const gemm_job* j);

/* The whole product of j in one OpenMP region. */
void run_gemm(const gemm_job* j, int quantised);

/* Mapped operands (output read-write, input and bias read-only, given back
 * when the owner ends) and quantisation of a GEMM-based variant. */
struct gemm_operands {
    ReadWriteMap out;
    ReadMap in, bias;
    nn_quant_params out_q, in_q, w_q, bias_q;
    const int32_t *multipliers, *shifts, *reduce_zero;

    int map(nn_tensor* output, nn_tensor* input, nn_tensor* b) noexcept
    {
        if (!out.map(output) || !in.map(input) || (b && !bias.map(b)))
            return NN_ERROR_TENSOR_NO_DATA;
        return 0;
    }
};

void read_quantisation(nn_tensor* output, nn_tensor* input, nn_tensor* filter,
                       nn_tensor* bias, gemm_operands* o);

void fill_job(gemm_job* j, const gemm_operands* o, const conv_b* b, nn_tensor* input,
              nn_tensor* output, nn_tensor* bias, int32_t activation, int32_t n, int32_t k);

/* "filter_aux_panel_dot": the filter's layout-8 panels as the dot-product
 * kernel groups them, made at the layer's first run where the CPU has the
 * instructions (or, `any_cpu`, where a short-row convolution reads them on
 * any CPU) and kept with the filter (conv_gemm_filter.cpp); NULL where it is
 * not made. */
const int8_t* dot_panels(nn_tensor* filter, const gemm_job* j, bool any_cpu = false);

/* The column stage of an INT8 product over layout-8 panels with the column
 * sums (the operands gemm_quant gives gemm_i8_panel8), made once per call
 * instead of once per row tile.  Without it (another product, or no memory
 * for its arrays) the job keeps the per-tile kernel. */
struct column_stage {
    platform::unique_malloc<float[]> factors;
    platform::unique_malloc<int32_t[]> init;
    gemm_i8_columns columns;

    void attach(gemm_job* j, nn_tensor* filter);
};

/* ---- im2col (conv_gemm_tiled.cpp) ---------------------------------------- */

struct im2col_job {
    unsigned char* cache;
    const unsigned char* in; /* this batch image */
    const conv_geom* g;
    size_t es;
    unsigned char fill;
    int32_t y, x0, cols, k;
};

/* Tile columns [c0, c1): each column's KH filter rows of KW taps, taps
 * outside the image filled with j->fill. */
void im2col_worker(const im2col_job* j, int32_t c0, int32_t c1);

/* ---- reading the input in place (conv_gemm_in_place.cpp) ----------------- */

/* FLOAT32 with short filter rows on a CPU with a wide panel tile (x86-64):
 * output pixels whose window lies inside the image read straight from the
 * input. */
bool in_place_fits(const conv_geom& g, int quantised, char layout);

/* Output rows [r0, r1) (over all batch images) of a FLOAT32 convolution
 * with width-16 panels B, edge columns through `edge` (room for one im2col
 * row of K floats). */
void in_place_rows(const conv_geom& g, const float* in, float* out, const float* B,
                   const float* bias, int32_t activation, int32_t k, float* edge, int64_t r0,
                   int64_t r1);

/* An INT8 convolution with short filter rows on aarch64, every output row
 * read in place; false (nothing written) where the kernel does not take it. */
bool short_rows_i8(const conv_geom& g, const gemm_operands& o, const gemm_job& j,
                   nn_tensor* input, nn_tensor* filter, int team);

/* A FLOAT32 convolution with short filter rows on aarch64, every output row
 * read in place; false (nothing written) where the kernel does not take it. */
bool short_rows_f32(const conv_geom& g, const gemm_operands& o, const float* filter,
                    int32_t activation, int team);

} // namespace conv_gemm
} // namespace kestrune

#endif
