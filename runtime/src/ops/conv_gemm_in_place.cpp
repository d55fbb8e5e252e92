/* The GEMM-based convolution paths that read the input in place instead of
 * through im2col rows: on x86-64 FLOAT32 with short filter rows and a wide
 * panel tile, on aarch64 the short-row kernels of a network's first layer. */
#include <string.h>

#include "core/row_shares.h"
#include "kernels/conv_f32_short.h"
#include "kernels/conv_i8_short.h"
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

/* Short filter rows (few input channels) make the im2col copies cost as
 * much as the products: where the CPU has a wide panel tile that reads its A
 * rows in place, output pixels whose window lies inside the image are read
 * straight from the input, one segment per filter row inside it, and only
 * the columns at the left and right edges go through an im2col row. */
constexpr int32_t kInPlaceRunMax = 64; /* KW * Cin */

bool in_place_fits(const conv_geom& g, int quantised, char layout)
{
#if defined(__x86_64__)
    return !quantised && layout == 16 && (int64_t)g.kw * g.cin <= kInPlaceRunMax &&
           conv_f32_panels16_wide() != nullptr;
#else
    (void)g;
    (void)quantised;
    (void)layout;
    return false;
#endif
}

/* Output rows [r0, r1) (over all batch images) of a FLOAT32 convolution
 * with width-16 panels B, edge columns through `edge` (room for one im2col
 * row of K floats). */
void in_place_rows(const conv_geom& g, const float* in, float* out, const float* B,
                   const float* bias, int32_t activation, int32_t k, float* edge, int64_t r0,
                   int64_t r1)
{
    conv_f32_panels16_kernel* tile = conv_f32_panels16_wide();
    const size_t px = (size_t)g.cin;
    const size_t in_image = (size_t)g.h * (size_t)g.w * px;
    const int32_t run = g.kw * g.cin;
    /* columns [x0, x1) have every tap inside the row */
    int32_t x0 = (g.left + g.sw - 1) / g.sw;
    int32_t x1 = g.w >= g.kw ? (int32_t)(((int64_t)g.w - g.kw + g.left) / g.sw + 1) : 0;
    if (x1 > g.ow)
        x1 = g.ow;
    if (x0 > x1)
        x0 = x1 = g.ow;
    const float* seg[16];
    int32_t b_row[16];
    im2col_job ij = {(unsigned char*)edge, NULL, &g, sizeof(float), 0, 0, 0, 1, k};
    static const int32_t first_row = 0;
    for (int64_t r = r0; r < r1; ++r) {
        const int32_t n = (int32_t)(r / g.oh), y = (int32_t)(r % g.oh);
        const float* image = in + (size_t)n * in_image;
        float* row_out = out + (size_t)r * (size_t)g.ow * (size_t)g.cout;
        ij.in = (const unsigned char*)image;
        ij.y = y;
        const auto edge_columns = [&](int32_t from, int32_t to) {
            for (int32_t x = from; x < to; ++x) {
                ij.x0 = x;
                im2col_worker(&ij, 0, 1);
                const float* a = edge;
                tile(row_out + (size_t)x * (size_t)g.cout, &a, &first_row, 1, k, k, B, bias,
                     activation, 1, g.cout, k);
            }
        };
        edge_columns(0, x0);
        if (x0 < x1) {
            int segs = 0;
            for (int32_t ky = 0; ky < g.kh; ++ky) {
                const int32_t iy = y * g.sh - g.top + ky;
                if (iy < 0 || iy >= g.h)
                    continue;
                seg[segs] = image + ((size_t)iy * (size_t)g.w + (size_t)(x0 * g.sw - g.left)) * px;
                b_row[segs] = ky * run;
                ++segs;
            }
            /* no filter row inside: the bias alone, like an im2col row of 0 */
            tile(row_out + (size_t)x0 * (size_t)g.cout, seg, b_row, segs, run, g.sw * g.cin, B,
                 bias, activation, x1 - x0, g.cout, k);
        }
        edge_columns(x1 > x0 ? x1 : x0, g.ow);
        if (activation > NN_RELU6)
            apply_activation(row_out, (uint32_t)g.ow * (uint32_t)g.cout, row_out, activation);
    }
}

/* An INT8 convolution with short filter rows (a network's first layer) on
 * aarch64: every output row read in place by kernel_conv_i8_short_row,
 * the threads sharing whole rows.  False (nothing written) where the kernel
 * does not take the layer: another layout or target, no column stage, an
 * output zero point outside -128..127, no memory for the zero-point row. */
bool short_rows_i8(const conv_geom& g, const gemm_operands& o, const gemm_job& j,
                   nn_tensor* input, nn_tensor* filter, int team)
{
#if defined(__aarch64__)
    const conv_short_geom sg = {g.h,  g.w,    g.cin, g.kh, g.kw, g.sh,
                                g.sw, g.top, g.left, g.ow, g.cout};
    if (!j.columns || j.layout != 8 || j.columns->z_out < -128 || j.columns->z_out > 127 ||
        !kernel_conv_i8_short_fits(&sg))
        return false;
    const int8_t* grouped = dot_panels(filter, &j, true);
    const size_t zero_bytes = kernel_conv_i8_short_zero_bytes(&sg);
    platform::unique_malloc<int8_t[]> zero(platform::malloc_array<int8_t>(zero_bytes));
    if (!grouped || !zero)
        return false;
    const int8_t z_in = (int8_t)quant_zero(&o.in_q);
    memset(zero.get(), z_in, zero_bytes);
    const int8_t* in = o.in.as<int8_t>();
    const int8_t* end = in + nn_tensor_size(input);
    int8_t* out = (int8_t*)o.out.data();
    const size_t in_image = (size_t)g.h * (size_t)g.w * (size_t)g.cin;
    const size_t out_row = (size_t)g.ow * (size_t)g.cout;
    const int64_t rows = (int64_t)g.n * g.oh;
    const int8_t* zp = zero.get();
    const gemm_i8_columns* cols = j.columns;
    const int32_t activation = j.activation;
    const RowShares shares(rows, 1, team);
#pragma omp parallel num_threads(team)
    shares.run([&](int64_t r0, int64_t r1) {
        for (int64_t i = r0; i < r1; ++i)
            kernel_conv_i8_short_row(out + (size_t)i * out_row, &sg, (int32_t)(i % g.oh),
                                     in + (size_t)(i / g.oh) * in_image, end, zp, z_in, grouped,
                                     activation, cols);
    });
    return true;
#else
    (void)g;
    (void)o;
    (void)j;
    (void)input;
    (void)filter;
    (void)team;
    return false;
#endif
}

/* A FLOAT32 convolution with short filter rows (a network's first layer) on
 * aarch64: every output row read in place by kernel_conv_f32_short_row, the
 * threads sharing whole rows; activations other than RELU and RELU6 applied
 * to each finished row.  False (nothing written) where the kernel does not
 * take the layer or no memory is left for the zero row. */
bool short_rows_f32(const conv_geom& g, const gemm_operands& o, const float* filter,
                    int32_t activation, int team)
{
#if defined(__aarch64__)
    const conv_short_geom sg = {g.h,  g.w,    g.cin, g.kh, g.kw, g.sh,
                                g.sw, g.top, g.left, g.ow, g.cout};
    if (!kernel_conv_f32_short_fits(&sg))
        return false;
    const size_t zero_count = kernel_conv_f32_short_zero_count(&sg);
    platform::unique_malloc<float[]> zero(platform::malloc_array<float>(zero_count));
    if (!zero)
        return false;
    for (size_t i = 0; i < zero_count; ++i)
        zero[i] = 0.0f;
    const float* in = o.in.as<float>();
    float* out = (float*)o.out.data();
    const float* bias = o.bias.as<float>();
    const size_t in_image = (size_t)g.h * (size_t)g.w * (size_t)g.cin;
    const size_t out_row = (size_t)g.ow * (size_t)g.cout;
    const int64_t rows = (int64_t)g.n * g.oh;
    const float* zp = zero.get();
    const int32_t fused = activation == NN_RELU || activation == NN_RELU6 ? activation : 0;
    const RowShares shares(rows, 1, team);
#pragma omp parallel num_threads(team)
    shares.run([&](int64_t r0, int64_t r1) {
        for (int64_t i = r0; i < r1; ++i) {
            float* row = out + (size_t)i * out_row;
            kernel_conv_f32_short_row(row, &sg, (int32_t)(i % g.oh),
                                      in + (size_t)(i / g.oh) * in_image, zp, filter, bias,
                                      fused);
            if (!fused && activation != 0)
                apply_activation(row, (uint32_t)out_row, row, activation);
        }
    });
    return true;
#else
    (void)g;
    (void)o;
    (void)filter;
    (void)activation;
    (void)team;
    return false;
#endif
}

} // namespace conv_gemm
} // namespace kestrune
