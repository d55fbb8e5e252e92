/* 2-D convolution: nn_conv and nn_conv_ex with their engine slot, checks and
 * variant choice, and the filter objects they keep ("filter_aux_dilated",
 * "filter_aux_unpacked").  The GEMM-based variants are in conv_gemm.cpp. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kernels/fixed_point.h"
#include "kernels/kernels.h"
#include "ops/conv_internal.h"
#include "ops/frame.h"
#include "ops/prepared_quant.h"
#include "platform.h"
#include "tensor/tensor_internal.h"
#include "tensor/tensor_record.h"

using kestrune::ReadMap;
using kestrune::UniqueTensor;
using kestrune::WriteMap;

// nn_conv has no padding argument and passes these zeros; kNoDilation goes to the CPU path once
// any dilation has been built into the filter.
constexpr int32_t kNoPadding[8] = {0, 0, 0, 0, 0, 0, 0, 0};
constexpr int32_t kNoDilation[4] = {1, 1, 1, 1};

// Reads NHWC input and output extents and a [KH, KW, Cin, Cout] filter. Padding is read as head
// and tail pairs per dimension (top from entry 2, left and right from 4 and 5), and a NULL
// strides, padding or dilations array counts as 1, 0 and 1.
void conv_geom_read(conv_geom* g, const nn_tensor* output, const nn_tensor* input,
                    const nn_tensor* filter, const int32_t* strides, const int32_t* padding,
                    const int32_t* dilations)
{
    g->n = input->shape[0];
    g->h = input->shape[1];
    g->w = input->shape[2];
    g->cin = input->shape[3];
    g->oh = output->shape[1];
    g->ow = output->shape[2];
    g->cout = output->shape[3];
    g->kh = filter->shape[0];
    g->kw = filter->shape[1];
    g->sh = strides ? strides[1] : 1;
    g->sw = strides ? strides[2] : 1;
    g->top = padding ? padding[2] : 0;
    g->left = padding ? padding[4] : 0;
    g->right = padding ? padding[5] : 0;
    g->dh = dilations ? dilations[1] : 1;
    g->dw = dilations ? dilations[2] : 1;
}

// The farthest offset a walk reaches, (count-1)*stride plus (taps-1)*dilation summed in 64 bits,
// must stay below INT32_MAX. With 100 output rows, stride 2, 3 taps and dilation 4 it is 198 + 8 =
// 206; a count or tap number of 1 or less adds nothing.
int conv_reach_ok(int32_t count, int32_t stride, int32_t taps, int32_t dilation)
{
    const int64_t far = (int64_t)(count > 1 ? count - 1 : 0) * stride +
                        (int64_t)(taps > 1 ? taps - 1 : 0) * dilation;
    return far < INT32_MAX;
}

/* The output's rows and columns with the filter's taps, walked with these
 * strides and dilations, stay within 32-bit coordinates; and a dilated
 * window is no larger than the padded input (a larger one fits no output
 * position, and its gap-filled filter would cost memory and work out of
 * all proportion to the layer). */
static int check_reach(const nn_tensor* output, const nn_tensor* input, const nn_tensor* filter,
                       const int32_t* strides, const int32_t* padding, const int32_t* dilations)
{
    // Dilations default to 1 when no array is given, as in conv_geom_read.
    const int32_t dh = dilations ? dilations[1] : 1, dw = dilations ? dilations[2] : 1;
    if (!conv_reach_ok(output->shape[1], strides[1], filter->shape[0], dh) ||
        !conv_reach_ok(output->shape[2], strides[2], filter->shape[1], dw))
        return NN_ERROR_INVALID_PARAMETER;
    /* The padded input, too, stays within 32-bit coordinates: the kernels
     * take input rows and columns relative to the padding before it. */
    const int64_t room_h = (int64_t)input->shape[1] + (padding ? (int64_t)padding[2] + padding[3] : 0);
    const int64_t room_w = (int64_t)input->shape[2] + (padding ? (int64_t)padding[4] + padding[5] : 0);
    const int64_t before_h = (int64_t)input->shape[1] + (padding ? padding[2] : 0);
    const int64_t before_w = (int64_t)input->shape[2] + (padding ? padding[4] : 0);
    if (room_h >= INT32_MAX || room_w >= INT32_MAX || before_h >= INT32_MAX || before_w >= INT32_MAX)
        return NN_ERROR_INVALID_PARAMETER;
    // Only a dilated filter is checked against the padded input: 3 taps with dilation 2 span 5
    // rows, so an input of 3 rows with 1 row of padding each side (room 5) fits, and one with no
    // padding does not.
    if (dh > 1 || dw > 1) {
        const int64_t span_h = (int64_t)(filter->shape[0] - 1) * dh + 1;
        const int64_t span_w = (int64_t)(filter->shape[1] - 1) * dw + 1;
        if (span_h > room_h || span_w > room_w)
            return NN_ERROR_INVALID_PARAMETER;
    }
    return 0;
}

static int is_q8(uint32_t t)
{
    return t == NN_TYPE_I8 || t == NN_TYPE_U8;
}

// An object under the name that is freed by anything but nn_aux_free_tensor is flagged foreign and
// not returned, so it is never read as a tensor record; the callers then build their own copy.
static nn_tensor* tensor_by_name(const nn_tensor* t, const char* name, int* foreign)
{
    void* obj = nn_tensor_aux_object_by_name(t, name);
    *foreign = obj && nn_tensor_aux_free_by_name(t, name) != nn_aux_free_tensor;
    return *foreign ? NULL : (nn_tensor*)obj;
}

// Ownership passes either way: on a failed attach the object is released here, so callers must not
// touch it after an error.
int conv_attach_tensor(nn_tensor* t, const char* name, nn_tensor* object)
{
    int err = aux_attach_named(t, name, object, nn_aux_free_tensor, 1);
    if (err)
        nn_tensor_release(object);
    return err;
}

namespace {

/* A malloc'ed copy of n values (NULL when the allocation fails). */
template <typename T>
T* heap_copy(const T* values, size_t n)
{
    // Callers pass only a non-zero n.
    T* copy = static_cast<T*>(malloc(n * sizeof *copy));
    if (copy)
        memcpy(copy, values, n * sizeof *copy);
    return copy;
}

} // namespace

/* Copies the quantisation of src to dst (owned copies). */
static int copy_quantisation(nn_tensor* dst, const nn_tensor* src)
{
    // Zeros and scales are copied only when the source has them, and the destination takes
    // ownership of each copy through the final 1; the quantisation axis is always copied. The
    // first failed copy returns, leaving any zeros already set on dst.
    size_t nz = 0, ns = 0;
    const int32_t* z = nn_tensor_zeros(src, &nz);
    const float* s = nn_tensor_scales(src, &ns);
    if (z && nz) {
        int32_t* zc = heap_copy(z, nz);
        if (!zc)
            return NN_ERROR_OUT_OF_MEMORY;
        nn_tensor_set_zeros(dst, nz, zc, 1);
    }
    if (s && ns) {
        float* sc = heap_copy(s, ns);
        if (!sc)
            return NN_ERROR_OUT_OF_MEMORY;
        nn_tensor_set_scales(dst, ns, sc, 1);
    }
    nn_tensor_set_axis(dst, (uint8_t)nn_tensor_axis(src));
    return 0;
}

/* ---- unpacked copy of a pre-packed filter ------------------------------ */

nn_tensor* conv_filter_unpacked(nn_tensor* filter, const char* label, int* status)
{
    // A panel size of 0 marks an unpacked filter, which is used as it is. A packed one needs a
    // positive output-channel count divisible by the panel width, or the call reports
    // NOT_IMPLEMENTED and returns NULL.
    const uint32_t w = filter->panel_size;
    if (w == 0)
        return filter;
    if (filter->shape[3] < 1 || filter->shape[3] % (int32_t)w != 0) {
        *status = NN_ERROR_NOT_IMPLEMENTED;
        return NULL;
    }
    int foreign = 0;
    nn_tensor* copy = tensor_by_name(filter, "filter_aux_unpacked", &foreign);
    // A copy from an earlier call is reused when its volume and type still match the filter;
    // otherwise a new one is built.
    if (copy && nn_tensor_volume(copy) == nn_tensor_volume(filter) && copy->type == filter->type)
        return copy;
    // The copy is made with a NULL engine, unlike the dilated filter, which takes the output's.
    UniqueTensor made(nn_tensor_init(NULL, NULL));
    if (!made) {
        fprintf(stderr, "%s unable to create auxiliary unpacked tensor for filter: out of memory\n",
                label);
        *status = NN_ERROR_OUT_OF_MEMORY;
        return NULL;
    }
    // The packed filter's shape is the logical [KH, KW, Cin, Cout], so the copy is allocated with
    // it and then given the filter's quantisation.
    int err = nn_tensor_alloc(made.get(), (nn_type)filter->type, 4, filter->shape);
    if (!err)
        err = copy_quantisation(made.get(), filter);
    if (err) {
        *status = err;
        return NULL;
    }
    {
        WriteMap dst(made.get());
        ReadMap src(filter);
        if (!dst || !src) {
            *status = NN_ERROR_TENSOR_NO_DATA;
            return NULL;
        }
        const int64_t cout = filter->shape[3];
        const int64_t k = (int64_t)filter->shape[0] * filter->shape[1] * filter->shape[2];
        const size_t es = nn_tensor_element_size(filter);
        unsigned char* d = dst.as<unsigned char>();
        const unsigned char* p = src.as<unsigned char>();
        /* Panel p holds columns p*w .. p*w+w-1 as k rows of w values. */
        for (int64_t co = 0; co < cout; ++co) {
            // Each output channel's column is gathered from its panel and lane into row-major [k,
            // cout]. With w = 4, k = 2 and cout = 8, channel 6 is panel 1, lane 2: its row 0 is
            // read from element 1*2*4 + 0 + 2 = 10 and written to element 6.
            const int64_t panel = co / w, lane = co % w;
            for (int64_t r = 0; r < k; ++r)
                memcpy(d + (size_t)(r * cout + co) * es,
                       p + (size_t)(panel * k * w + r * w + lane) * es, es);
        }
    }
    // The tensor leaves its owner before it is attached, because conv_attach_tensor releases it on
    // failure; on success the filter owns it.
    copy = made.release();
    err = conv_attach_tensor(filter, "filter_aux_unpacked", copy);
    if (err) {
        *status = err;
        return NULL;
    }
    return copy;
}

/* ---- "filter_aux_dilated" ---------------------------------------------- */

static nn_tensor* dilated_filter(nn_tensor* output, nn_tensor* filter, const int32_t* dilations,
                                 int* status)
{
    // Taps are spread d apart with gaps between them, so a filter extent of 3 with dilation 2
    // becomes 5.
    const int32_t d1 = dilations[1], d2 = dilations[2];
    const int32_t kh = filter->shape[0], kw = filter->shape[1];
    const int32_t shape[4] = {(kh - 1) * d1 + 1, (kw - 1) * d2 + 1, filter->shape[2],
                              filter->shape[3]};
    int foreign = 0;
    nn_tensor* d = tensor_by_name(filter, "filter_aux_dilated", &foreign);
    // An earlier dilated copy is reused when its type and shape still fit these dilations.
    if (d && d->type == filter->type && nn_tensor_shape_equal(d->shape, shape))
        return d;

    // Dilation copies whole taps in the plain layout, so a packed filter is unpacked first, and
    // that copy is kept on the filter too.
    nn_tensor* src = conv_filter_unpacked(filter, "nn_conv_ex", status);
    if (!src)
        return NULL;
    UniqueTensor made(nn_tensor_init(NULL, output->engine));
    if (!made) {
        fprintf(stderr, "%s unable to create auxiliary dilated tensor for filter: out of memory\n",
                "nn_conv_ex");
        *status = NN_ERROR_OUT_OF_MEMORY;
        return NULL;
    }
    int err = nn_tensor_alloc(made.get(), (nn_type)filter->type, 4, shape);
    if (err) {
        fprintf(stderr, "%s unable to alloc auxiliary dilated tensor ", "nn_conv_ex");
        *status = err;
        return NULL;
    }
    // Gaps must read as zero. FLOAT32 bytes of 0 do, and an integer filter fills its gaps with the
    // low byte of its first zero point, after its quantisation is copied over.
    unsigned char fill = 0;
    if (filter->type >= NN_TYPE_I8 && filter->type <= NN_TYPE_U64) {
        err = copy_quantisation(made.get(), filter);
        if (err) {
            *status = err;
            return NULL;
        }
        size_t nz = 0;
        const int32_t* z = nn_tensor_zeros(filter, &nz);
        if (z && nz)
            fill = (unsigned char)(z[0] & 0xff);
    }
    {
        WriteMap dst(made.get());
        ReadMap in(src);
        if (!dst || !in) {
            *status = NN_ERROR_TENSOR_NO_DATA;
            return NULL;
        }
        unsigned char* o = dst.as<unsigned char>();
        const unsigned char* x = in.as<unsigned char>();
        // block is one tap: Cin*Cout elements in bytes.
        const size_t block = (size_t)shape[2] * (size_t)shape[3] * nn_tensor_element_size(filter);
        memset(o, fill, block * (size_t)shape[0] * (size_t)shape[1]);
        // Source tap (i/d1, j/d2) lands at row i and column j, every d-th position: with kw = 3
        // and d2 = 2, taps 0, 1 and 2 go to columns 0, 2 and 4, and columns 1 and 3 keep the fill.
        for (int32_t i = 0; i < shape[0]; i += d1)
            for (int32_t j = 0; j < shape[1]; j += d2)
                memcpy(o + ((size_t)i * (size_t)shape[1] + (size_t)j) * block,
                       x + ((size_t)(i / d1) * (size_t)kw + (size_t)(j / d2)) * block, block);
    }
    // The same hand-over as for the unpacked copy: released from its owner, then owned by the
    // filter, or released on failure.
    d = made.release();
    err = conv_attach_tensor(filter, "filter_aux_dilated", d);
    if (err) {
        *status = err;
        return NULL;
    }
    return d;
}

/* The dilated filter has the filter's output channels: it reads the
 * per-channel objects of the filter itself and their record (borrowed,
 * refreshed every call).
 * The column sums hold for it only when the gaps are zero. */
static void lend_channel_objects(nn_tensor* dilated, nn_tensor* filter)
{
    // The objects are borrowed with no free function, so the dilated copy never frees the filter's
    // objects.
    static const char* const names[4] = {"filter_multiplier", "filter_shifts",
                                         "filter_reducezero", PREPARED_QUANT_NAME};
    size_t nz = 0;
    const int32_t* z = nn_tensor_zeros(filter, &nz);
    // The filter's column sums include nothing for the gaps, so they hold for the dilated copy
    // only when the fill is 0, meaning an absent zero point or one whose low byte is 0.
    const int zero_gaps = !z || !nz || (z[0] & 0xff) == 0;
    for (int i = 0; i < 4; ++i) {
        void* obj = nn_tensor_aux_object_by_name(filter, names[i]);
        if (i == 2 && !zero_gaps)
            obj = NULL;
        // A name the filter lacks is still cleared on the dilated copy when it holds one, so no
        // pointer from an earlier call survives.
        if (obj || nn_tensor_aux_object_by_name(dilated, names[i]))
            nn_tensor_set_aux_object_by_name(dilated, names[i], obj, NULL, false, false);
    }
}

/* ---- checks of the CPU path -------------------------------------------- */

/* Types: FLOAT32 throughout (FLOAT32 bias), or INT8/UINT8 input, filter and
 * output with an INT32 bias. */
static int check_types(const nn_tensor* output, const nn_tensor* input, const nn_tensor* filter,
                       const nn_tensor* bias)
{
    if (input->type == NN_TYPE_F32) {
        if (filter->type != NN_TYPE_F32 || output->type != NN_TYPE_F32 ||
            (bias && bias->type != NN_TYPE_F32))
            return NN_ERROR_TYPE_MISMATCH;
        return 0;
    }
    if (!is_q8(input->type) || !is_q8(filter->type) || !is_q8(output->type) ||
        (bias && bias->type != NN_TYPE_I32))
        return NN_ERROR_TYPE_MISMATCH;
    return 0;
}

// All four extents must be at least 1; a zero or negative extent is an invalid shape.
static int all_positive(const nn_tensor* t)
{
    for (int i = 0; i < 4; ++i)
        if (t->shape[i] < 1)
            return 0;
    return 1;
}

/* An ordinary convolution: batches agree, filter [KH, KW, Cin, Cout], a bias
 * of at least Cout values. */
static int check_shapes(const nn_tensor* output, const nn_tensor* input, const nn_tensor* filter,
                        const nn_tensor* bias)
{
    if (!all_positive(output) || !all_positive(input) || !all_positive(filter))
        return NN_ERROR_INVALID_SHAPE;
    // Batches must agree, the filter's dimension 2 must equal the input channels, and its
    // dimension 3 the output channels; the bias only needs to be long enough.
    if (output->shape[0] != input->shape[0] || filter->shape[2] != input->shape[3] ||
        filter->shape[3] != output->shape[3])
        return NN_ERROR_SHAPE_MISMATCH;
    if (bias && nn_tensor_volume(bias) < output->shape[3])
        return NN_ERROR_SHAPE_MISMATCH;
    return 0;
}

static int check_params(const int32_t* strides, const int32_t* padding,
                        const int32_t* dilations)
{
    // Strides of H and W must be at least 1, the padding entries read as top, left and right must
    // not be negative, and dilations must be at least 1; NULL padding or dilations pass.
    if (!strides || strides[1] < 1 || strides[2] < 1)
        return NN_ERROR_INVALID_PARAMETER;
    if (padding && (padding[2] < 0 || padding[4] < 0 || padding[5] < 0))
        return NN_ERROR_INVALID_PARAMETER;
    if (dilations && (dilations[1] < 1 || dilations[2] < 1))
        return NN_ERROR_INVALID_PARAMETER;
    return 0;
}

/* The parameters, then the reach of the window walk. */
static int check_call(const nn_tensor* output, const nn_tensor* input, const nn_tensor* filter,
                      const int32_t* strides, const int32_t* padding, const int32_t* dilations)
{
    // check_params runs first, so check_reach, which reads strides without a NULL test, never sees
    // a NULL array.
    int status = check_params(strides, padding, dilations);
    if (!status)
        status = check_reach(output, input, filter, strides, padding, dilations);
    return status;
}

/* Depthwise: filter [KH, KW, 1, CH], input, output and filter channels
 * equal; a channel multiplier is not implemented. */
static int check_depthwise(const nn_tensor* output, const nn_tensor* input,
                           const nn_tensor* filter, const nn_tensor* bias)
{
    if (!all_positive(output) || !all_positive(input) || !all_positive(filter))
        return NN_ERROR_INVALID_SHAPE;
    if (output->shape[0] != input->shape[0] || filter->shape[2] != 1)
        return NN_ERROR_SHAPE_MISMATCH;
    const int32_t ch = input->shape[3];
    // A channel multiplier, where output and filter channels are a multiple of the input's, is
    // told apart from other mismatches: 8 input channels with 16 output and filter channels report
    // NOT_IMPLEMENTED, while 12 report SHAPE_MISMATCH.
    if (output->shape[3] != ch || filter->shape[3] != ch) {
        if (filter->shape[3] == output->shape[3] && output->shape[3] > ch &&
            output->shape[3] % ch == 0)
            return NN_ERROR_NOT_IMPLEMENTED;
        return NN_ERROR_SHAPE_MISMATCH;
    }
    if (bias && nn_tensor_volume(bias) < ch)
        return NN_ERROR_SHAPE_MISMATCH;
    // A packed filter is not unpacked for the depthwise kernel.
    if (filter->panel_size != 0)
        return NN_ERROR_NOT_IMPLEMENTED;
    return 0;
}

/* The quantised kernels (GEMM and depthwise) fuse only RELU and RELU6: the
 * other codes are applied afterwards by their operators, as the direct
 * variant does. */
int conv_quantised_activation(nn_tensor* output, int32_t activation)
{
    // The activations run in place on the output; RELU, RELU6 and any other code fall to the
    // default case and return 0.
    switch (activation) {
    case NN_SIGMOID: return nn_sigmoid(output, output);
    case NN_SIGMOID_FAST: return nn_sigmoid_fast(output, output);
    case NN_TANH: return nn_tanh(output, output);
    default: return 0;
    }
}

/* The CPU part of nn_conv / nn_conv_ex after the engine step. */
static int conv_cpu(nn_tensor* output, nn_tensor* cache, nn_tensor* input, nn_tensor* filter,
                    nn_tensor* bias, const int32_t* strides, const int32_t* padding,
                    const int32_t* dilations, int depthwise, int32_t groups, int32_t activation)
{
    // Types are checked first; the quantised record check and the shape checks come after.
    int status = check_types(output, input, filter, bias);
    if (status)
        return status;
    /* Multipliers and shifts the layer handler made for fewer channels
     * (for another layer sharing the filter) are not read past their end. */
    if (input->type != NN_TYPE_F32 && !prepared_quant_covers(filter, output->shape[3]))
        return NN_ERROR_INVALID_QUANTIZATION;
    if (depthwise) {
        status = check_depthwise(output, input, filter, bias);
        if (status)
            return status;
        status = nn_conv_depthwise(output, cache, input, filter, bias, strides, padding,
                                   dilations, activation);
        // Only the quantised result gets the follow-up activation.
        if (!status && input->type != NN_TYPE_F32)
            status = conv_quantised_activation(output, activation);
        return status;
    }
    status = check_shapes(output, input, filter, bias);
    if (status)
        return status;
    // A packed filter must have a layout that conv_panel_ok accepts for these shapes.
    if (!conv_panel_ok(filter->panel_size, output, input, filter))
        return NN_ERROR_NOT_IMPLEMENTED;
    conv_geom g;
    // No dilation is read here: any dilation was built into the filter by nn_conv_ex before this
    // path.
    conv_geom_read(&g, output, input, filter, strides, padding, NULL);
    /* The 1x1 product reads N*OH*OW input rows: only when they are the input. */
    if (g.kh == 1 && g.kw == 1 && g.sh == 1 && g.sw == 1 && g.oh == g.h && g.ow == g.w &&
        g.top == 0 && g.left == 0)
        return nn_conv_1x1(output, input, filter, bias, activation);
    // With a cache the GEMM variant runs with groups; without one the direct variant runs, and it
    // takes no groups.
    if (cache)
        return nn_conv_gemm(output, cache, input, filter, bias, strides, padding, kNoDilation,
                            groups, activation);
    return nn_conv2d_direct(output, input, filter, bias, strides, padding, activation);
}

NN_API int nn_conv(nn_tensor* output, nn_tensor* cache, nn_tensor* input, nn_tensor* filter,
                   nn_tensor* bias, const int32_t strides[4], int32_t groups, int32_t activation)
{
    if (!output || !input || !filter || !strides)
        return NN_ERROR_INVALID_PARAMETER;
    // The engine is asked before any check, with no padding, and its status is final.
    nn_engine* e = nn_shared_engine3(output, input, filter);
    if (e && e->conv)
        return e->conv(output, cache, input, filter, bias, strides, kNoPadding, groups,
                       activation);
    int status = check_call(output, input, filter, strides, NULL, NULL);
    if (status)
        return status;
    const int64_t start = clock_now_ns();
    // nn_conv also treats groups 0 as depthwise, and nn_conv_ex does not. With 16 output channels,
    // groups 0 or 16 is depthwise, and groups 1 never is, even for one output channel.
    const int depthwise = groups == 0 || (groups == output->shape[3] && groups != 1);
    status = conv_cpu(output, cache, input, filter, bias, strides, kNoPadding, kNoDilation,
                      depthwise, groups, activation);
    // The time is stored even when the CPU path fails.
    op_store_time(output, start);
    return status;
}

NN_API int nn_conv_ex(nn_tensor* output, nn_tensor* cache, nn_tensor* input, nn_tensor* filter,
                      nn_tensor* bias, const int32_t strides[4], const int32_t padding[8],
                      const int32_t dilations[4], int32_t groups, int32_t activation)
{
    if (!output || !input || !filter || !strides || !padding || !dilations)
        return NN_ERROR_INVALID_PARAMETER;
    // Unlike nn_conv, the checks run before any engine is asked.
    int status = check_call(output, input, filter, strides, padding, dilations);
    if (status)
        return status;
    const int64_t start = clock_now_ns();
    const int depthwise = groups == output->shape[3] && groups != 1;
    const int dilated = dilations[1] > 1 || dilations[2] > 1;

    if (depthwise) {
        // An engine is tried only when the output has one. It is offered the gap-filled filter
        // when dilated, and NOT_IMPLEMENTED from it falls through to the CPU path.
        if (output->engine) {
            nn_tensor* offered = filter;
            if (dilated) {
                offered = dilated_filter(output, filter, dilations, &status);
                if (!offered)
                    return status;
            }
            nn_engine* e = nn_shared_engine3(output, input, offered);
            if (e && e->conv) {
                status = e->conv(output, cache, input, offered, bias, strides, padding, groups,
                                 activation);
                if (status != NN_ERROR_NOT_IMPLEMENTED)
                    return status;
            }
        }
        // The CPU depthwise path gets the original filter with the real dilations, not the
        // gap-filled copy.
        status = conv_cpu(output, cache, input, filter, bias, strides, padding, dilations, 1,
                          groups, activation);
        op_store_time(output, start);
        return status;
    }

    nn_tensor* f = filter;
    if (dilated) {
        // The filter's extents are checked here because dilated_filter sizes its copy from them,
        // before conv_cpu makes its shape checks.
        if (!all_positive(filter))
            return NN_ERROR_INVALID_SHAPE;
        f = dilated_filter(output, filter, dilations, &status);
        if (!f)
            return status;
    }
    // For an ordinary convolution the engine's status is final, with no CPU fallback.
    nn_engine* e = nn_shared_engine3(output, input, f);
    if (e && e->conv)
        return e->conv(output, cache, input, f, bias, strides, padding, groups, activation);
    // The CPU path checks the prepared record on the filter it is given, so the dilated copy
    // borrows the filter's record and arrays afresh each call, where that check and the quantised
    // kernels find them.
    if (f != filter)
        lend_channel_objects(f, filter);
    // kNoDilation, because the gaps are already in f.
    status = conv_cpu(output, cache, input, f, bias, strides, padding, kNoDilation, 0, groups,
                      activation);
    op_store_time(output, start);
    return status;
}

