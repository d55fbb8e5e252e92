/* Windowed layers: conv2d, deconv2d and pool2d, with the padding they absorb
 * from a preceding pad layer. */
#include <stdio.h>
#include <string.h>

#include "layers/layer_common.h"
#include "layers/layers.h"
#include "layers/quant_prep.h"

/* The strides (3 entries at least) then data, filter and the bias when
 * there is a third input. */
static int conv_arguments(const layer_call* c, int32_t strides[4], nn_tensor* in[3])
{
    int status = layer_required_list4(c, c->params->window.strides, "strides", 1, strides);
    // A failing strides list returns before any input is looked up; otherwise the status of
    // fetching data, filter and optional bias is returned as it is.
    return status != NN_SUCCESS ? status : layer_inputs_with_bias(c, in);
}

int do_conv2d(nn_context* ctx, size_t layer)
{
    layer_call c;
    layer_call_init(&c, ctx, layer, "do_conv2d");
    const WindowParams& w = c.params->window;
    int32_t strides[4];
    nn_tensor* in[3];
    int status = conv_arguments(&c, strides, in);
    if (status != NN_SUCCESS)
        return status;

    // groups defaults to 1; a groups parameter that is present without a value is refused rather
    // than taken as 1.
    int32_t groups = 1;
    if (w.groups.present) {
        if (!w.groups.has) {
            fprintf(stderr, "missing data from groups paramter\r\n");
            return NN_ERROR_INVALID_PARAMETER;
        }
        groups = w.groups.value;
    }
    int32_t activation = 0;
    status = layer_activation(&c, w.activation, "conv", &activation);
    if (status != NN_SUCCESS)
        return status;

    // Only entries 1 and 2 (H and W) of a dilation list are used, so batch and channel dilation
    // stay 1 whatever the model gives.
    int32_t dilations[4] = {1, 1, 1, 1};
    if (w.dilations.present) {
        int32_t d[4];
        if (!list4(w.dilations, KESTRUNE_NHWC_LIST_MIN, 1, d))
            return layer_short_list(&c, "dilations", KESTRUNE_NHWC_LIST_MIN, w.dilations.count);
        dilations[1] = d[1];
        dilations[2] = d[2];
    }

    // pad holds a head and tail pair per NHWC dimension: pad[2], pad[3] for H and pad[4], pad[5]
    // for W, as the operators read them.
    int32_t pad[8];
    layer_pad_array(w.head, w.tail, pad);
    nn_tensor* data = NULL;
    // With alt_input the convolution reads another tensor than in[0], the one a preceding pad
    // layer left unpadded, and applies the padding itself; without it, status still holds the
    // activation's success.
    if (c.params->alt_input.present)
        status = layer_data_input(&c, c.params->alt_input, &data);
    else
        data = in[0];
    if (status != NN_SUCCESS)
        return status;

    nn_tensor* out = step_output(ctx, layer);
    // Quantised data gets its filter objects prepared before the operator runs, with n the
    // output's channel count. reduce_zero is off only for the depthwise case nn_conv_ex picks,
    // groups equal to n and not 1: with n = 32, groups 32 skips the column sums while groups 1 or
    // 4 makes them.
    if (nn_tensor_type(data) != NN_TYPE_F32) {
        const int32_t n = nn_tensor_shape(out)[3];
        quant_prep q = {
            .input = data,
            .output = out,
            .weights = in[1],
            .channels = n,
            .per_channel = 1,
            .reduce_zero = groups == 1 || groups != n,
            .accum_cache = 0,
            .lists = &w.quant,
        };
        // NULL: the prepared arrays stay attached to the filter, where the quantised kernels look
        // them up by name.
        status = quant_prepare(&c, &q, NULL);
        if (status != NN_SUCCESS)
            return status;
    }
    return nn_conv_ex(out, ctx->cache, data, in[1], in[2], strides, pad, dilations, groups,
                      activation);
}

// Floor of (k-1)/2, never negative: 3 and 4 give 1, 1 gives 0, and 0 or a negative extent also
// gives 0.
static int32_t half_extent(int32_t k)
{
    int32_t h = (k - 1) / 2;
    return h > 0 ? h : 0;
}

int do_deconv2d(nn_context* ctx, size_t layer)
{
    layer_call c;
    layer_call_init(&c, ctx, layer, "do_deconv2d");
    int32_t strides[4];
    nn_tensor* in[3];
    int status = conv_arguments(&c, strides, in);
    if (status != NN_SUCCESS)
        return status;
    const WindowParams& w = c.params->window;
    int32_t activation = 0;
    status = layer_activation(&c, w.activation, "conv", &activation);
    if (status != NN_SUCCESS)
        return status;

    nn_tensor* out = step_output(ctx, layer);
    int32_t pad[8];
    layer_pad_array(w.head, w.tail, pad);
    /* "Same" padding from the filter: H from its dimension 1, W from its
     * dimension 0, whatever "head" and "tail" gave. */
    const int32_t* is = nn_tensor_shape(in[0]);
    const int32_t* os = nn_tensor_shape(out);
    const int32_t* fs = nn_tensor_shape(in[1]);
    // Same padding is chosen only when the output is exactly input times stride: input H 8, stride
    // 2, output H 16 and a filter extent 3 give ph = 1, while any other output height gives 0. The
    // product is widened so it cannot overflow.
    int32_t ph = (int64_t)is[1] * strides[1] == os[1] ? half_extent(fs[1]) : 0;
    int32_t pw = (int64_t)is[2] * strides[2] == os[2] ? half_extent(fs[0]) : 0;
    pad[2] = pad[3] = ph;
    pad[4] = pad[5] = pw;
    return nn_transpose_conv2d_ex(out, ctx->cache, in[0], in[1], in[2], strides, pad, activation);
}

int do_pool2d(nn_context* ctx, size_t layer)
{
    layer_call c;
    layer_call_init(&c, ctx, layer, "do_pool2d");
    const WindowParams& w = c.params->window;
    int32_t ksize[4], strides[4];
    // Both lists are required, and the status of the first failure is returned.
    int status = layer_required_list4(&c, w.ksize, "ksize", 1, ksize);
    if (status == NN_SUCCESS)
        status = layer_required_list4(&c, w.strides, "strides", 1, strides);
    if (status != NN_SUCCESS)
        return status;
    if (!w.pooling.present)
        return layer_missing(&c, "pooling");
    const char* pooling = w.pooling.text;
    // A pooling parameter present without text is reported as missing data, not as a missing
    // parameter.
    if (!pooling)
        return layer_missing_data(&c, "pooling");

    int32_t pad[8];
    layer_pad_array(w.head, w.tail, pad);
    nn_tensor* data = NULL;
    // Unlike conv2d, the data input is always resolved through layer_data_input, whether alt_input
    // is present or not.
    status = layer_data_input(&c, c.params->alt_input, &data);
    if (status != NN_SUCCESS)
        return status;

    nn_tensor* out = step_output(ctx, layer);
    // Exact, case-sensitive names; only the average pool takes the context's cache.
    if (strcmp(pooling, "MAXIMUM") == 0)
        return nn_maxpool_ex(out, data, ksize, strides, pad);
    if (strcmp(pooling, "AVERAGE") == 0)
        return nn_avgpool_ex(out, data, ctx->cache, ksize, strides, pad);
    printf("%s [%s] unsupported pooling type: %s\r\n", c.label, layer_call_name(&c), pooling);
    return NN_ERROR_NOT_IMPLEMENTED;
}
