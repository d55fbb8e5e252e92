/* Preparing the B operand of the GEMM-based convolution variants: the
 * filter, or its panel-packed copy "filter_aux_panel", and for the INT8 dot
 * product those panels grouped by 4 k, "filter_aux_panel_dot". */
#include <stdio.h>

#include "kernels/gemm_quant.h"
#include "kernels/kernels.h"
#include "ops/conv_gemm_internal.h"
#include "ops/conv_internal.h"
#include "ops/frame.h"
#include "resource.h"
#include "tensor/tensor_internal.h"
#include "tensor/tensor_record.h"

// Returns 1 for a width of 0 (no panel) and 0 for any width that does not divide Cout. FLOAT32
// filters accept widths 1, 4, 8 and 16. Other types accept only 1, or 8 when output, input and
// filter are all INT8. For example, Cout 24 with width 16 leaves 24 % 16 = 8, so the result is 0.
int conv_panel_ok(uint32_t w, const nn_tensor* output, const nn_tensor* input,
                  const nn_tensor* filter)
{
    const int32_t cout = filter->shape[3];
    if (w == 0)
        return 1;
    if (cout % (int32_t)w != 0)
        return 0;
    if (filter->type == NN_TYPE_F32)
        return w == 1 || w == 4 || w == 8 || w == 16;
    return w == 1 || (w == 8 && output->type == NN_TYPE_I8 && input->type == NN_TYPE_I8 &&
                      filter->type == NN_TYPE_I8);
}

namespace kestrune {
namespace conv_gemm {

namespace {

// Gives the filter back its saved shape, printing the error if that fails and returning it.
int restore_filter(const char* label, nn_tensor* filter, const int32_t shape[4])
{
    int err = nn_tensor_reshape(filter, 4, shape);
    if (err)
        fprintf(stderr, "%s failed to restore filter shape [%d %d %d %d]: %s\n", label, shape[0],
                shape[1], shape[2], shape[3], nn_strerror(err));
    return err;
}

// Reshapes the filter in place as [1, k, Cout/w, w] and shuffles it with axes 1 and 2 exchanged
// into a new tensor attached as "filter_aux_panel". Every exit after the reshape must restore the
// original shape, or the filter would keep the packed view.
int build_panel(const char* label, nn_tensor* filter, int32_t k, int32_t cout, int32_t w)
{
    const int32_t orig[4] = {filter->shape[0], filter->shape[1], filter->shape[2],
                             filter->shape[3]};
    // For example, k 27, Cout 32 and w 8 give {1, 27, 4, 8}; the caller must pass a w that divides
    // Cout.
    const int32_t packed[4] = {1, k, cout / w, w};
    int err = nn_tensor_reshape(filter, 4, packed);
    if (err) {
        fprintf(stderr, "%s failed to reshape filter tensor [%d %d %d %d]: %s\n", label,
                packed[0], packed[1], packed[2], packed[3], nn_strerror(err));
        return err;
    }
    // The UniqueTensor owns the panel until attach takes it, so each early return frees it.
    UniqueTensor aux(nn_tensor_init(NULL, filter->engine));
    /* The panel is released and the filter's shape restored. */
    auto fail = [&](const char* step, int e) {
        fprintf(stderr, "%s failed to %s auxiliary tensor for filter cache: %s\n", label, step,
                nn_strerror(e));
        aux.reset();
        restore_filter(label, filter, orig);
        return e;
    };
    err = aux ? nn_tensor_alloc(aux.get(), (nn_type)filter->type, 4, packed)
              : NN_ERROR_OUT_OF_MEMORY;
    if (err)
        return fail("create", err);
    static const int32_t order[4] = {0, 2, 1, 3};
    err = nn_tensor_shuffle(aux.get(), filter, 4, order);
    if (err)
        return fail("shuffle", err);
    // If restoring fails here, the panel is released when aux goes out of scope.
    err = restore_filter(label, filter, orig);
    if (err)
        return err;
    return conv_attach_tensor(filter, "filter_aux_panel", aux.release());
}

} // namespace

/* The B operand of the GEMM: data, layout, and the tensor mapped for it.
 * rows is the GEMM's row count (OW for the tiled variant, M for 1x1). */
int prepare_b(const char* label, nn_tensor* output, nn_tensor* input, nn_tensor* filter,
              int32_t k, int32_t cout, int32_t rows, int have_reduce_zero, conv_b* b)
{
    // A nonzero panel_size means the filter itself is already packed: width 1 maps to layout 'T',
    // any other width to its value as a char.
    if (filter->panel_size != 0) {
        b->layout = filter->panel_size == 1 ? 'T' : (char)filter->panel_size;
        return b->map.map(filter) ? 0 : NN_ERROR_TENSOR_NO_DATA;
    }
    // A stored object under this name counts only if it is freed by nn_aux_free_tensor; anything
    // else is refused rather than read as a tensor.
    if (nn_tensor_aux_object_by_name(filter, "filter_aux_panel") &&
        nn_tensor_aux_free_by_name(filter, "filter_aux_panel") != nn_aux_free_tensor) {
        fprintf(stderr, "incompatible auxiliary object for conv2d\n");
        return NN_ERROR_INTERNAL;
    }
    nn_tensor* panel = (nn_tensor*)nn_tensor_aux_object_by_name(filter, "filter_aux_panel");
    if (!panel) {
        const int* widths = NULL;
        gemm_panel_widths(&widths);
        int32_t w = 0;
        // The list ends at 0, and its first width that divides Cout wins; w stays 0 if none does.
        for (const int* p = widths; *p; ++p)
            if (cout % *p == 0) {
                w = *p;
                break;
            }
        // A FLOAT32 filter with no dividing width is used unpacked, as layout 'N'.
        if (filter->type == NN_TYPE_F32) {
            if (w == 0) {
                b->layout = 'N';
                return b->map.map(filter) ? 0 : NN_ERROR_TENSOR_NO_DATA;
            }
        } else {
            const int all_i8 = input->type == NN_TYPE_I8 && filter->type == NN_TYPE_I8 &&
                               output->type == NN_TYPE_I8;
            // Width 8 needs all-INT8 operands, a listed width of at least 8 dividing Cout, and
            // either k / Cout <= 8 or reduce-zero sums with 9 to 16 rows. For example, k 27 and
            // Cout 32 give 0 <= 8, so the width is 8. Everything else gets width 1.
            w = all_i8 && w >= 8 &&
                        (k / cout <= 8 || (have_reduce_zero && rows >= 9 && rows <= 16))
                    ? 8
                    : 1;
        }
        int err = build_panel(label, filter, k, cout, w);
        if (err)
            return err;
        panel = (nn_tensor*)nn_tensor_aux_object_by_name(filter, "filter_aux_panel");
    }
    /* The width the stored panel was built with, whatever this call's rule. */
    const int32_t w = panel->shape[3];
    // A panel stored by an earlier call for another k, Cout or type fails these checks and returns
    // NN_ERROR_NOT_IMPLEMENTED.
    if (nn_tensor_volume(panel) != k * cout || w < 1 || cout % w != 0 ||
        !conv_panel_ok((uint32_t)w, output, input, filter))
        return NN_ERROR_NOT_IMPLEMENTED;
    b->layout = w == 1 ? 'T' : (char)w;
    if (!b->map.map(panel)) {
        fprintf(stderr, "%s failed to map auxiliary tensor for filter cache: %s\n", label,
                nn_strerror(NN_ERROR_TENSOR_NO_DATA));
        return NN_ERROR_TENSOR_NO_DATA;
    }
    return 0;
}

namespace {

/* Which panels and sizes "filter_aux_panel_dot" was made from, kept in front
 * of it. */
struct dot_panels_head {
    // The packed bytes follow this header directly, at head + 1.
    const void* source;
    int32_t n, k;
};

} // namespace

// A stored buffer is reused only when its free function, source B, n and k all match; a mismatch
// returns NULL instead of repacking. Without dot instructions (unless any_cpu) or with a zero
// packed size, the result is NULL.
const int8_t* dot_panels(nn_tensor* filter, const gemm_job* j, bool any_cpu)
{
    static const char name[] = "filter_aux_panel_dot";
    const size_t bytes = gemm_i8_dot_packed_size(j->n, j->k);
    if (!(any_cpu || gemm_i8_dot_packed_read()) || bytes == 0)
        return NULL;
    auto* head = (dot_panels_head*)nn_tensor_aux_object_by_name(filter, name);
    if (head) {
        const bool same = nn_tensor_aux_free_by_name(filter, name) == free_aux_buffer &&
                          head->source == j->b && head->n == j->n && head->k == j->k;
        return same ? (const int8_t*)(head + 1) : NULL;
    }
    platform::unique_malloc<unsigned char[]> made(
        platform::malloc_array<unsigned char>(sizeof(dot_panels_head) + bytes));
    if (!made)
        return NULL;
    head = (dot_panels_head*)made.get();
    *head = {j->b, j->n, j->k};
    gemm_i8_dot_pack((int8_t*)(head + 1), (const int8_t*)j->b, j->n, j->k);
    // A nonzero result is a failure, and made still owns and frees the buffer.
    if (aux_attach_named(filter, name, made.get(), free_aux_buffer, 1))
        return NULL;
    // The filter owns the buffer from here on through free_aux_buffer.
    made.release();
    return (const int8_t*)(head + 1);
}

} // namespace conv_gemm
} // namespace kestrune
