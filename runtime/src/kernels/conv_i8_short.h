/* INT8 convolution whose filter rows are short (a network's first layer:
 * 3x3 over 3 channels), its input read where it lies instead of through an
 * im2col tile.
 *
 * Each output pixel's filter rows are read straight from the input rows (one
 * run of KW * Cin bytes each, gathered in registers into the im2col order
 * k = (ky * KW + kx) * Cin + c); filter rows above or below the image read a
 * row of the input zero point, and the pixels whose window is cut at the left
 * or right go through a small window of their own, filled with the input
 * zero point where it lies outside the image.  A tap at the zero point adds
 * z_in * w, which the column stage's start value (the bias less z_in times the
 * column sum) takes off again, so the integer sums are exactly the im2col
 * product's and the output bytes those of the layout-8 column kernels
 * (kernel_gemm_i8_panel8_columns) over an im2col tile.
 *
 * The filter comes as gemm_i8_dot_pack groups it (blocks of 16 columns,
 * 4 k-values per column and group).  The dot-product body runs where the CPU
 * has it, the widening (ARMv8.0) body elsewhere on aarch64; other targets
 * have neither (kernel_conv_i8_short_fits is 0 there). */
#ifndef KESTRUNE_KERNELS_CONV_I8_SHORT_H
#define KESTRUNE_KERNELS_CONV_I8_SHORT_H

#include <stddef.h>
#include <stdint.h>

#include "kernels/gemm_quant.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The geometry of one image: input h x w x cin, filter kh x kw, strides,
 * the top and left padding, output width ow and cout channels. */
typedef struct conv_short_geom {
    int32_t h, w, cin;
    int32_t kh, kw, sh, sw, top, left;
    int32_t ow, cout;
} conv_short_geom;

/* What every short-row body needs of the geometry: a filter and an output
 * row, cout a multiple of 16, strides of at least 1. */
static inline int conv_short_geom_usable(const conv_short_geom* g)
{
    return g->kh >= 1 && g->kw >= 1 && g->cin >= 1 && g->cout >= 16 && g->cout % 16 == 0 &&
           g->sh >= 1 && g->sw >= 1 && g->ow >= 1;
}

/* Elements of the row a body reads for the filter rows outside the image:
 * the input columns under one output row, and one vector load past them. */
static inline size_t conv_short_zero_elements(const conv_short_geom* g)
{
    return (size_t)g->ow * (size_t)g->sw * (size_t)g->cin + 16;
}

/* 1 where a vector body takes the geometry: aarch64, kh <= 4, a filter row
 * of at most 16 bytes, kh * kw * cin <= 32, cout a multiple of 16, strides of
 * at least 1. */
int kernel_conv_i8_short_fits(const conv_short_geom* g);

/* Bytes of the zero-point row kernel_conv_i8_short_row reads for the filter
 * rows outside the image. */
size_t kernel_conv_i8_short_zero_bytes(const conv_short_geom* g);

/* Output row y of one image into out (ow * cout bytes).  image: the image's
 * first byte; end: the end of the memory that may be read (16-byte loads of a
 * run stay below it, the pixels that would not go through their own
 * window); zero: kernel_conv_i8_short_zero_bytes bytes of the input zero
 * point z_in; grouped: the filter as gemm_i8_dot_pack groups it; cols: the
 * column stage (output zero point within -128..127).  Activation as the
 * column kernels: 1 RELU, 2 RELU6, others none.  Defined on aarch64 only. */
void kernel_conv_i8_short_row(int8_t* out, const conv_short_geom* g, int32_t y,
                              const int8_t* image, const int8_t* end, const int8_t* zero,
                              int8_t z_in, const int8_t* grouped, int32_t activation,
                              const gemm_i8_columns* cols);

/* The bodies, for differential tests: `count` pixels, pixel x's filter row ky
 * at rows[ky] + x * step (16 bytes readable from there), with the geometry's
 * kh, kw, cin and cout.  Defined on aarch64 only. */
typedef void conv_i8_short_pixels_kernel(int8_t* out, int32_t count, const int8_t* const* rows,
                                         size_t step, const conv_short_geom* g,
                                         const int8_t* grouped, int32_t activation,
                                         const gemm_i8_columns* cols);
conv_i8_short_pixels_kernel conv_i8_short_pixels_v80;
/* Only where gemm_i8_dot_available() (elsewhere the widening body). */
conv_i8_short_pixels_kernel conv_i8_short_pixels_dot;

#ifdef __cplusplus
}
#endif

#endif
