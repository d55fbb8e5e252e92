/* The wide x86-64 bodies of the FLOAT32 -> UINT8/INT8 quantisation kernels
 * (nn_quantize_u8 and nn_quantize_i8 in tensor/quant_kernels.h), each built
 * in its own file for its vector extension (cpu_isa.h) and called only after
 * the CPU check.  Same arguments and the same bytes as the portable body:
 * zero + roundf(x / scale) in single precision, halves away from zero, a NaN
 * level storing the zero point, then saturation. */
#ifndef KESTRUNE_KERNELS_QUANTIZE_X86_H
#define KESTRUNE_KERNELS_QUANTIZE_X86_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void nn_quantize_u8_avx2(const float* x, uint8_t* q, size_t n, const int32_t* zeros,
                         const float* scales, size_t step);
void nn_quantize_i8_avx2(const float* x, int8_t* q, size_t n, const int32_t* zeros,
                         const float* scales, size_t step);
void nn_quantize_u8_avx512(const float* x, uint8_t* q, size_t n, const int32_t* zeros,
                           const float* scales, size_t step);
void nn_quantize_i8_avx512(const float* x, int8_t* q, size_t n, const int32_t* zeros,
                           const float* scales, size_t step);

#ifdef __cplusplus
}
#endif

#endif
