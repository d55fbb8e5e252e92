/* FLOAT32 convolution whose filter rows are short (a network's first layer:
 * 3x3 over 3 channels), its input read where it lies instead of
 * through an im2col tile (aarch64).
 *
 * Each output pixel's filter rows are read straight from the input rows (one
 * run of KW * Cin values each); filter rows above or below the image read a
 * row of zeros, and the pixels whose window is cut at the left or right go
 * through a small window of their own, zero where it lies outside the image:
 * the taps of an im2col row.  Each output value is the bias (or 0) plus the
 * products in k order (k = (ky * KW + kx) * Cin + c), each a fused
 * multiply-add; RELU (1) and RELU6 (2) are fused into the store, the caller
 * applies other codes.  The filter is read as the layer holds it, [KH, KW,
 * Cin, Cout] (row k at k * Cout). */
#ifndef KESTRUNE_KERNELS_CONV_F32_SHORT_H
#define KESTRUNE_KERNELS_CONV_F32_SHORT_H

#include <stddef.h>
#include <stdint.h>

#include "kernels/conv_i8_short.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 where the NEON body takes the geometry: aarch64, kh <= 4, kw * cin of
 * 9 (a filter row of 3 pixels of 3 channels, or 9 of 1, 1 of 9), cout a
 * multiple of 16. */
int kernel_conv_f32_short_fits(const conv_short_geom* g);

/* Floats of the zero row kernel_conv_f32_short_row reads for the filter rows
 * outside the image. */
size_t kernel_conv_f32_short_zero_count(const conv_short_geom* g);

/* Output row y of one image into out (ow * cout values); zero: that many
 * zeros; bias: cout values or NULL; activation 0, 1 or 2.  Defined on
 * aarch64 only. */
void kernel_conv_f32_short_row(float* out, const conv_short_geom* g, int32_t y,
                               const float* image, const float* zero, const float* filter,
                               const float* bias, int32_t activation);

#ifdef __cplusplus
}
#endif

#endif
