/* The cache-tiled im2col GEMM convolution: each tile an im2col fill of the
 * cache and one GEMM (short filter rows read the input in place instead,
 * conv_gemm_in_place.cpp). */
#include <omp.h>
#include <stdio.h>
#include <string.h>

#include "core/row_shares.h"
#include "kernels/fixed_point.h"
#include "kernels/gemm_quant.h"
#include "kernels/kernels.h"
#include "ops/conv_gemm_internal.h"
#include "ops/conv_internal.h"
#include "ops/frame.h"
#include "resource.h"
#include "tensor/tensor_internal.h"
#include "tensor/tensor_record.h"

namespace {

/* Process-wide: the insufficient-cache warning was printed. */
int cache_warning_printed;

} // namespace

int conv_cache_warning_printed(void)
{
    return cache_warning_printed;
}

namespace kestrune {
namespace conv_gemm {

namespace {

/* n bytes from src to dst; short runs (a few channels of a few taps) in
 * fixed-size pieces, the last one overlapping the one before, instead of a
 * call per run. */
inline void copy_run(unsigned char* dst, const unsigned char* src, size_t n)
{
    if (n >= 16) {
        if (n > 64) {
            memcpy(dst, src, n);
            return;
        }
        for (size_t i = 0; i + 16 < n; i += 16)
            memcpy(dst + i, src + i, 16);
        memcpy(dst + n - 16, src + n - 16, 16);
    } else if (n >= 8) {
        memcpy(dst, src, 8);
        memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4) {
        memcpy(dst, src, 4);
        memcpy(dst + n - 4, src + n - 4, 4);
    } else {
        for (size_t i = 0; i < n; ++i)
            dst[i] = src[i];
    }
}

} // namespace

/* Tile columns [c0, c1): each column's KH filter rows of KW taps, taps
 * outside the image filled with j->fill.  A filter row wholly inside the
 * image is one run of the input row (its taps are neighbouring pixels). */
void im2col_worker(const im2col_job* j, int32_t c0, int32_t c1)
{
    const conv_geom* g = j->g;
    const size_t es = j->es;
    const size_t px = (size_t)g->cin * es;
    const size_t row = (size_t)j->k * es;
    const size_t taps = (size_t)g->kw * px;
    const int32_t iy0 = j->y * g->sh - g->top;
    for (int32_t c = c0; c < c1; ++c) {
        const int32_t ix0 = (j->x0 + c) * g->sw - g->left;
        const bool inside = ix0 >= 0 && (int64_t)ix0 + g->kw <= g->w;
        for (int32_t ky = 0; ky < g->kh; ++ky) {
            unsigned char* dst = j->cache + (size_t)c * row + (size_t)ky * taps;
            const int32_t iy = iy0 + ky;
            if (iy < 0 || iy >= g->h) {
                memset(dst, j->fill, taps);
                continue;
            }
            const unsigned char* src = j->in + (size_t)iy * (size_t)g->w * px;
            if (inside) {
                copy_run(dst, src + (size_t)ix0 * px, taps);
                continue;
            }
            for (int32_t kx = 0; kx < g->kw; ++kx) {
                const int32_t ix = ix0 + kx;
                if (ix < 0 || ix >= g->w)
                    memset(dst + (size_t)kx * px, j->fill, px);
                else
                    copy_run(dst + (size_t)kx * px, src + (size_t)ix * px, px);
            }
        }
    }
}

namespace {

/* The tiles of nn_conv_gemm on mapped operands: each an im2col fill of the
 * cache and one GEMM, in one OpenMP region.  Every mapping is given back on
 * return, before the activation operator runs. */
int tiled_gemm(nn_tensor* output, nn_tensor* cache, nn_tensor* input, nn_tensor* filter,
               nn_tensor* bias, const conv_geom& g, int32_t k, int32_t activation)
{
    const int quantised = input->type != NN_TYPE_F32;
    const size_t es = nn_tensor_element_size(input);
    const size_t tile_row = (size_t)k * es;
    const size_t cache_size = nn_tensor_size(cache);
    conv_b b;
    int status = prepare_b("nn_conv_gemm", output, input, filter, k, g.cout, g.ow,
                           nn_tensor_aux_object_by_name(filter, "filter_reducezero") != NULL, &b);
    if (status)
        return status;
    gemm_operands o{};
    ReadWriteMap tile_map;
    if (o.map(output, input, bias) || !tile_map.map(cache))
        return NN_ERROR_TENSOR_NO_DATA;
    unsigned char* tile = tile_map.as<unsigned char>();
    unsigned char fill = 0;
    if (quantised) {
        read_quantisation(output, input, filter, bias, &o);
        fill = (unsigned char)(quant_zero(&o.in_q) & 0xff);
    }
    /* The threads of the whole product, and each one's slice of the cache
     * where they share output rows. */
    const int64_t rows = (int64_t)g.n * g.oh;
    const int team = nn_team_for(rows * g.ow * (int64_t)g.cout * k, NN_GRAIN_GEMM_MACS);
    const size_t slice = cache_size / (size_t)team / 64 * 64;
    if (!quantised) {
        /* the filter as the layer holds it, [KH, KW, Cin, Cout] */
        ReadMap f;
        if (filter->panel_size == 0 && f.map(filter) &&
            short_rows_f32(g, o, f.as<float>(), activation, team))
            return 0;
    }
    if (in_place_fits(g, quantised, b.layout) && g.kh <= 16) {
        if (tile_row <= slice) {
            const RowShares shares(rows, 1, team);
#pragma omp parallel num_threads(team)
            {
                float* edge = (float*)(tile + (size_t)omp_get_thread_num() * slice);
                shares.run([&](int64_t r0, int64_t r1) {
                    in_place_rows(g, o.in.as<float>(), o.out.as<float>(), (const float*)b.data(),
                                  o.bias.as<float>(), activation, k, edge, r0, r1);
                });
            }
            return 0;
        }
    }
    /* Columns per tile: OW (17 starts at 16), halved until the tile fits. */
    int32_t width = g.ow == 17 ? 16 : g.ow;
    while (width > 1 && (size_t)width * tile_row > cache_size)
        width /= 2;

    gemm_job j;
    fill_job(&j, &o, &b, input, output, bias, activation, g.cout, k);
    column_stage stage;
    if (quantised) {
        stage.attach(&j, filter);
        if (short_rows_i8(g, o, j, input, filter, team))
            return 0;
    }
    const size_t oes = nn_tensor_element_size(output);
    im2col_job ij = {tile, NULL, &g, es, fill, 0, 0, 0, k};
    const unsigned char* in_base = o.in.as<unsigned char>();
    unsigned char* out_base = o.out.as<unsigned char>();
    const size_t in_image = (size_t)g.h * (size_t)g.w * g.cin * es;
    /* The tiles of output row y of batch image n, from the tile width
     * down; with `split` the threads share each tile's rows, else the
     * calling thread does them all. */
    auto walk_row = [&](gemm_job& jr, im2col_job& ir, int32_t n, int32_t y, int32_t top,
                        bool split) {
        ir.in = in_base + (size_t)n * in_image;
        int32_t x = 0;
        for (int32_t w = top; w > 0; w /= 2)
            while (g.ow - x >= w) {
                ir.y = y;
                ir.x0 = x;
                ir.cols = w;
                jr.a = ir.cache;
                jr.m = w;
                jr.c = out_base + (((size_t)n * (size_t)g.oh + (size_t)y) * (size_t)g.ow +
                                   (size_t)x) *
                                      (size_t)g.cout * oes;
                if (split) {
                    /* One region per tile.  Each thread fills the im2col
                     * rows of exactly the GEMM rows it multiplies, so no
                     * thread reads a row another one writes. */
                    const int tile_team = gemm_team(&jr);
                    const RowShares shares(jr.m, gemm_row_unit(&jr, quantised), tile_team);
#pragma omp parallel num_threads(tile_team)
                    shares.run([&](int64_t r0, int64_t r1) {
                        im2col_worker(&ir, (int32_t)r0, (int32_t)r1);
                        gemm_worker(&jr, quantised, (int32_t)r0, (int32_t)r1);
                    });
                } else {
                    im2col_worker(&ir, 0, w);
                    gemm_worker(&jr, quantised, 0, w);
                }
                x += w;
            }
    };

    /* Where one row's tiles are too little work for the team, the threads
     * share the output rows instead, each with its own tile in its own
     * slice of the cache (the same products, in fewer regions). */
    j.m = width;
    const int row_team = gemm_team(&j);
    int32_t slice_width = width;
    while (slice_width > 1 && (size_t)slice_width * tile_row > slice)
        slice_width /= 2;
    if (team > row_team && (size_t)slice_width * tile_row <= slice) {
        const RowShares shares(rows, 1, team);
#pragma omp parallel num_threads(team)
        {
            gemm_job jt = j;
            im2col_job it = ij;
            it.cache = tile + (size_t)omp_get_thread_num() * slice;
            shares.run([&](int64_t r0, int64_t r1) {
                for (int64_t i = r0; i < r1; ++i)
                    walk_row(jt, it, (int32_t)(i / g.oh), (int32_t)(i % g.oh), slice_width, false);
            });
        }
        return 0;
    }
    for (int32_t n = 0; n < g.n; ++n)
        for (int32_t y = 0; y < g.oh; ++y)
            walk_row(j, ij, n, y, width, true);
    return 0;
}

} // namespace

} // namespace conv_gemm
} // namespace kestrune

using namespace kestrune::conv_gemm;

int nn_conv_gemm(nn_tensor* output, nn_tensor* cache, nn_tensor* input, nn_tensor* filter,
                 nn_tensor* bias, const int32_t* strides, const int32_t* padding,
                 const int32_t* dilations, int32_t groups, int32_t activation)
{
    (void)dilations;
    (void)groups;
    conv_geom g;
    conv_geom_read(&g, output, input, filter, strides, padding, NULL);
    const int quantised = input->type != NN_TYPE_F32;
    const size_t es = nn_tensor_element_size(input);
    const int64_t k64 = (int64_t)g.kh * g.kw * g.cin;
    if (k64 > INT32_MAX)
        return NN_ERROR_INVALID_SHAPE;
    const int32_t k = (int32_t)k64;
    const size_t tile_row = (size_t)k * es;
    const size_t cache_size = nn_tensor_size(cache);
    if (tile_row >= cache_size) {
        if (!cache_warning_printed) {
            cache_warning_printed = 1;
            printf("warning: insufficient cache (%dB) for conv2d tile (%dB)\n", (int)cache_size,
                   (int)tile_row);
            fflush(stdout);
        }
        return nn_conv2d_direct(output, input, filter, bias, strides, padding, activation);
    }
    const int status = tiled_gemm(output, cache, input, filter, bias, g, k, activation);
    if (status)
        return status;
    return quantised ? conv_quantised_activation(output, activation) : 0;
}
