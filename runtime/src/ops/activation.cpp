/* Activation operators. */
#include <math.h>
#include <stdalign.h>
#include <stdio.h>

#include "kernels/fixed_point.h"
#include "kernels/kernels.h"
#include "ops/frame.h"
#include "ops/ops.h"
#include "platform.h"
#include "tensor/tensor_internal.h"

#include <optional>

using kestrune::quantise_back;
using kestrune::run_on_views;

namespace {

bool quantised_8bit(const nn_tensor* t)
{
    return t->type == NN_TYPE_I8 || t->type == NN_TYPE_U8;
}

/* Arguments, then the engine's unary slot: the status when the call is
 * answered there, none when the CPU path is to run. */
std::optional<int> unary_start(nn_tensor* out, nn_tensor* in, int kind)
{
    // Null tensors are refused before the engine is asked. A true from engine_unary means the
    // engine handled the call and its status, 0 included, is returned; nullopt sends the caller to
    // its CPU path.
    if (!out || !in)
        return NN_ERROR_INVALID_PARAMETER;
    int status;
    if (engine_unary(out, in, kind, &status))
        return status;
    return std::nullopt;
}

} // namespace

typedef void (*unary_kernel)(float* out, int32_t count, const float* in);

/* sigmoid, fast sigmoid, tanh: FLOAT32 work through the frame's views. */
static int logistic_family(nn_tensor* out, nn_tensor* in, int kind, unary_kernel kernel)
{
    // The test is on the optional holding a value, not on the status, so an engine success of 0
    // also returns here.
    if (auto answered = unary_start(out, in, kind))
        return *answered;
    // The clock starts after the engine step, so the stored time covers only the CPU work.
    int64_t start = clock_now_ns();
    int32_t count = nn_tensor_volume(in);
    // count comes from the input: the output must hold at least as many values, and any beyond
    // count are not written by the kernel.
    if (nn_tensor_volume(out) < count)
        return NN_ERROR_SHAPE_MISMATCH;
    return run_on_views(out, in, nullptr, start,
                        [&](float* o, const float* x, const float*) { kernel(o, count, x); });
}

NN_API int nn_sigmoid(nn_tensor* output, nn_tensor* input)
{
    return logistic_family(output, input, NN_ACTIVATION_SIGMOID, kernel_sigmoid_f32);
}

NN_API int nn_sigmoid_fast(nn_tensor* output, nn_tensor* input)
{
    return logistic_family(output, input, NN_ACTIVATION_SIGMOID_FAST, kernel_sigmoid_fast_f32);
}

NN_API int nn_tanh(nn_tensor* output, nn_tensor* input)
{
    return logistic_family(output, input, NN_ACTIVATION_TANH, kernel_tanh_f32);
}

// Relies on the type codes from NN_TYPE_I8 to NN_TYPE_U32 forming one contiguous range.
static bool integer_type(uint32_t type)
{
    return type >= NN_TYPE_I8 && type <= NN_TYPE_U32;
}

namespace {

/* The pointwise activations with a FLOAT32 and a quantised form: FLOAT32
 * throughout, or integer output with an integer input (in_8bit: INT8 or
 * UINT8).  On the output mapped read-write and the input read-only runs
 * f32(out, in, count) or quant(out, in, count, out_q, in_q); then the time. */
template <typename F32, typename Quant>
int pointwise(nn_tensor* out, nn_tensor* in, bool in_8bit, int64_t start, F32&& f32_fn,
              Quant&& quant_fn)
{
    // Here count comes from the output, and the input must have at least that many values.
    int32_t count = nn_tensor_volume(out);
    const bool f32 = out->type == NN_TYPE_F32;
    const bool in_ok = in_8bit ? quantised_8bit(in) : integer_type(in->type);
    // A FLOAT32 output needs a FLOAT32 input; any other output must be an integer type. For the
    // rectifiers any integer input passes, while swish and leaky relu accept only INT8 or UINT8.
    if (f32 ? in->type != NN_TYPE_F32 : (!integer_type(out->type) || !in_ok))
        return NN_ERROR_TYPE_MISMATCH;
    if (nn_tensor_volume(in) < count)
        return NN_ERROR_SHAPE_MISMATCH;
    kestrune::OutInMaps maps(out, in);
    // A mapping failure returns its status before any time is stored.
    if (maps.status())
        return maps.status();
    if (f32) {
        f32_fn(maps.out.as<float>(), maps.in.as<float>(), count);
    } else {
        nn_quant_params oq, iq;
        nn_tensor_quant_params(out, &oq);
        nn_tensor_quant_params(in, &iq);
        quant_fn(maps.out.data(), maps.in.data(), count, &oq, &iq);
    }
    // The time is stored only once the kernel has run.
    op_store_time(out, start);
    return 0;
}

} // namespace

static int rectifier(nn_tensor* out, nn_tensor* in, int code)
{
    if (auto answered = unary_start(out, in, code))
        return *answered;
    int64_t start = clock_now_ns();
    return pointwise(
        out, in, false, start,
        [&](float* o, const float* x, int32_t count) {
            // Any code other than RELU runs the RELU6 kernel; only nn_relu and nn_relu6 call this.
            if (code == NN_ACTIVATION_RELU)
                kernel_relu_f32(o, count, x);
            else
                kernel_relu6_f32(o, count, x);
        },
        [&](void* o, const void* x, int32_t count, const nn_quant_params* oq,
            const nn_quant_params* iq) {
            // The quantised rectifier goes through the requantisation routine with the activation
            // code and no per-channel multipliers or shifts.
            requantize_accumulators(o, count, x, code, oq, iq, nullptr, nullptr);
        });
}

NN_API int nn_relu(nn_tensor* output, nn_tensor* input)
{
    return rectifier(output, input, NN_ACTIVATION_RELU);
}

NN_API int nn_relu6(nn_tensor* output, nn_tensor* input)
{
    return rectifier(output, input, NN_ACTIVATION_RELU6);
}

/* swish and leaky relu: FLOAT32 kernels or the quantised entries. */
static int swish_or_leaky(nn_tensor* out, nn_tensor* in, int leaky, float alpha)
{
    // No engine slot is tried here, so the null check that unary_start makes for the other
    // activations is made before pointwise dereferences the tensors.
    if (!out || !in)
        return NN_ERROR_INVALID_PARAMETER;
    int64_t start = clock_now_ns();
    return pointwise(
        out, in, true, start,
        [&](float* o, const float* x, int32_t count) {
            if (leaky)
                kernel_leaky_relu_f32(o, count, x, alpha);
            else
                kernel_swish_f32(o, count, x);
        },
        [&](void* o, const void* x, int32_t count, const nn_quant_params* oq,
            const nn_quant_params* iq) {
            if (leaky)
                kernel_leaky_relu_quant(o, count, x, oq, iq, alpha);
            else
                kernel_swish_quant(o, count, x, oq, iq);
        });
}

NN_API int nn_swish(nn_tensor* output, nn_tensor* input)
{
    return swish_or_leaky(output, input, 0, 0.0f);
}

NN_API int nn_leaky_relu(nn_tensor* output, nn_tensor* input, float alpha)
{
    return swish_or_leaky(output, input, 1, alpha);
}

NN_API int nn_prelu(nn_tensor* output, nn_tensor* input, nn_tensor* slope)
{
    if (!output || !input || !slope)
        return NN_ERROR_INVALID_PARAMETER;
    // The slope repeats over the input, so its volume k must divide the input's v: with v = 24 and
    // k = 6 the kernel runs 4 rows of 6. An empty input passes whatever the slope, and a slope of
    // volume 0 skips the kernel.
    int32_t v = nn_tensor_volume(input), k = nn_tensor_volume(slope);
    if (v != 0 && (k <= 0 || v % k != 0))
        return NN_ERROR_INVALID_SHAPE;
    if (nn_tensor_volume(output) < v)
        return NN_ERROR_SHAPE_MISMATCH;
    // maps.a() is the input and maps.b() the slope, in the order they are given here; the kernel
    // works on their FLOAT32 frames.
    kestrune::FrameMaps maps(output, input, slope);
    if (maps.status())
        return maps.status();
    int64_t start = clock_now_ns();
    if (k > 0)
        kernel_prelu_f32(maps.out(), v / k, maps.a(), k, maps.b());
    // The FLOAT32 result is converted back into the output's own type, and the time is stored
    // whatever that status is.
    int status = quantise_back(output, maps.out());
    op_store_time(output, start);
    return status;
}

/* Rows of the softmax: the axis is the last dimension from 1 on with an
 * extent above 1; every batch entry is normalised the same way. */
NN_API int nn_softmax(nn_tensor* output, nn_tensor* input)
{
    if (!output || !input)
        return NN_ERROR_INVALID_PARAMETER;
    const int dims = input->dims;
    const int32_t* shape = input->shape;
    int32_t length = 1, a = 1, b = 1;
    int axis = 0;
    // The softmax axis is the last dimension from index 1 with an extent above 1. Dimension 0 is
    // never chosen, so a tensor with no such dimension keeps axis 0 and rows of length 1.
    for (int k = 1; k < dims; ++k)
        if (shape[k] > 1)
            axis = k;
    if (axis > 0) {
        length = shape[axis];
        int32_t ext[2] = {1, 1};
        int place = 1;
        // a and b take up to two dimensions just before the axis, never dimension 0; the entry
        // count is what is left of the volume. Shape [2,3,4,5] gives axis 3, length 5, a = 3, b =
        // 4, 12 rows per entry, entry 60 and 2 entries, so 24 rows of 5 are normalised.
        for (int k = axis - 1; k >= 1 && place >= 0; --k)
            ext[place--] = shape[k];
        a = ext[0];
        b = ext[1];
    }
    const int32_t volume = nn_tensor_volume(input);
    if (nn_tensor_volume(output) < volume)
        return NN_ERROR_SHAPE_MISMATCH;
    int64_t rows_per_entry = (int64_t)a * b;
    int64_t entry = rows_per_entry * length;
    // A zero extent among a or b makes entry 0, which leaves no entries and no kernel call.
    int64_t entries = entry > 0 ? volume / entry : 0;

    int64_t start = clock_now_ns();
    return run_on_views(output, input, nullptr, start, [&](float* o, const float* x, const float*) {
        for (int64_t r = 0; r < entries * rows_per_entry; ++r)
            kernel_softmax_f32(o + r * length, length, x + r * length);
    });
}

NN_API int nn_batchnorm(nn_tensor* output, nn_tensor* scratch, nn_tensor* input, nn_tensor* mean,
                        nn_tensor* variance, nn_tensor* offset, nn_tensor* scale,
                        nn_tensor* epsilon)
{
    if (!output || !scratch || !input || !mean || !variance || !offset || !scale || !epsilon)
        return NN_ERROR_INVALID_PARAMETER;
    // The scratch tensor must hold at least the variance's bytes, since tmp views it with the
    // variance's type and shape.
    if (nn_tensor_size(scratch) < nn_tensor_size(variance))
        return NN_ERROR_OUT_OF_MEMORY;
    // The view's record lives in this 16-byte aligned stack buffer, bound to the output's engine.
    alignas(16) unsigned char memory[NN_TENSOR_RECORD_SIZE];
    /* A view record in place: released (not freed) when the owner ends. */
    kestrune::UniqueTensor view(nn_tensor_init(memory, nn_tensor_engine(output)));
    if (!view)
        return NN_ERROR_OUT_OF_MEMORY;
    nn_tensor* tmp = view.get();
    int status = nn_tensor_view(tmp, (nn_type)variance->type, variance->dims, variance->shape,
                                scratch, 0);
    // tmp becomes sqrt(variance + epsilon) before output is built in place as (input - mean) *
    // scale / tmp + offset. Each step runs only while the previous status is 0, and the first
    // failure is returned.
    if (!status)
        status = nn_add(tmp, variance, epsilon);
    if (!status)
        status = nn_sqrt(tmp, tmp);
    if (!status)
        status = nn_subtract(output, input, mean);
    if (!status)
        status = nn_multiply(output, output, scale);
    if (!status)
        status = nn_divide(output, output, tmp);
    if (!status)
        status = nn_add(output, output, offset);
    return status;
}
