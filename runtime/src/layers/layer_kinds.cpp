/* The layer-kind registry's rows. */
#include "layers/layer_kinds.h"

#include <array>
#include <iterator>

#include "context/context_internal.h"
#include "context/load.h"
#include "context/shape_check.h"
#include "layers/layers.h"

namespace kestrune {
namespace {

namespace rule = shape_rules;
using T = LayerTensor;

/* A kind that is named but that nothing runs. */
constexpr LayerKind named(int code, const char* name)
{
    // The fields follow LayerKind's order: an activation tensor, no view inputs, not a source and
    // not streaming. The parse, shape rule, step and load hook are all null, so the kind has a
    // name but a step of it gets status 5.
    return {code, name, T::activation, 0, false, false, nullptr, nullptr, nullptr, nullptr};
}

/* A source of data: input, constant, variable. */
constexpr LayerKind source(int code, const char* name, T tensor)
{
    // `source` is set, which marks the row as one of the leading layers that a run starts past.
    // Its step is step_nothing, not null, so it does not take the status-5 path of a kind with no
    // step.
    return {code, name, tensor, 0, true, false, nullptr, nullptr, step_nothing, nullptr};
}

/* A kind that runs, with its tensor made as an activation unless `tensor`
 * says otherwise. */
constexpr LayerKind runs(int code, const char* name, nn_layer_handler step, ParamParse parse = nullptr,
                         ShapeRule shape = nullptr)
{
    // `parse` and `shape` default to null. Rows such as quant, dequant and batchnorm therefore
    // have no parameter record and no shape check, and the step refuses what it cannot use.
    return {code, name, T::activation, 0, false, false, parse, shape, step, nullptr};
}

/* An operator that writes its output while it reads its inputs. */
constexpr LayerKind streaming(int code, const char* name, nn_layer_handler step, ParamParse parse,
                              ShapeRule shape)
{
    // The only difference from `runs` is that writes_while_reading is set. Its output may not be
    // one of its inputs, and the load checks "alt_input" for every kind that has it set.
    return {code, name, T::activation, 0, false, true, parse, shape, step, nullptr};
}

// A row whose tensor is made from input 0's bytes, with the type taken from input 0 (view) or from
// its own datatype (retyped). `inputs` is the number of inputs the view needs: 2 for copy, 1 for
// fill and reshape. A view has no shape rule.
constexpr LayerKind view(int code, const char* name, T tensor, uint8_t inputs, nn_layer_handler step,
                         ParamParse parse = nullptr)
{
    return {code, name, tensor, inputs, false, false, parse, nullptr, step, nullptr};
}

// Rows must stay in strictly ascending code order and end at NN_LAYER_FINAL, or the static_assert
// below fails. A code between rows with no row of its own keeps a null entry in by_code. GRU is
// written out in full because it is the only row here with a load hook.
constexpr LayerKind kinds[] = {
    named(NN_LAYER_NONE, "none"),
    source(NN_LAYER_INPUT, "input", T::activation),
    source(NN_LAYER_CONSTANT, "constant", T::constant),
    source(NN_LAYER_VARIABLE, "variable", T::activation),
    runs(NN_LAYER_PAD, "pad", do_pad, parse_pad_params, rule::pad),
    runs(NN_LAYER_CONCAT, "concat", do_concat, parse_concat_params, rule::concat),
    runs(NN_LAYER_SLICE, "slice", do_slice, parse_axes_params, rule::slice),
    runs(NN_LAYER_SHUFFLE, "shuffle", do_shuffle, parse_axes_params),
    view(NN_LAYER_COPY, "copy", T::view, 2, step_copy),
    view(NN_LAYER_FILL, "fill", T::view, 1, step_fill, parse_fill_params),
    runs(NN_LAYER_QUANT, "quant", step_quant),
    runs(NN_LAYER_DEQUANT, "dequant", step_dequant),
    runs(NN_LAYER_RESIZE, "resize", do_resize, parse_resize_params, rule::resize),
    runs(NN_LAYER_ADD, "add", do_add, nullptr, rule::binary),
    runs(NN_LAYER_SUBTRACT, "subtract", do_subtract, nullptr, rule::binary),
    runs(NN_LAYER_MULTIPLY, "multiply", do_multiply, nullptr, rule::binary),
    runs(NN_LAYER_DIVIDE, "divide", do_divide, nullptr, rule::binary),
    runs(NN_LAYER_ABS, "abs", do_abs, nullptr, rule::unary),
    runs(NN_LAYER_SQRT, "sqrt", do_sqrt, nullptr, rule::unary),
    runs(NN_LAYER_RSQRT, "rsqrt", do_rsqrt, parse_rsqrt_params, rule::unary),
    runs(NN_LAYER_LOG, "log", do_log, nullptr, rule::unary),
    runs(NN_LAYER_EXP, "exp", do_exp, nullptr, rule::unary),
    named(NN_LAYER_POW, "pow"),
    runs(NN_LAYER_SIGMOID, "sigmoid", do_sigmoid, nullptr, rule::unary),
    runs(NN_LAYER_TANH, "tanh", do_tanh, nullptr, rule::unary),
    runs(NN_LAYER_RELU, "relu", do_relu, nullptr, rule::unary),
    runs(NN_LAYER_RELU6, "relu6", do_relu6, nullptr, rule::unary),
    runs(NN_LAYER_SOFTMAX, "softmax", do_softmax, nullptr, rule::unary),
    runs(NN_LAYER_PRELU, "prelu", do_prelu, nullptr, rule::unary),
    runs(NN_LAYER_LEAKY_RELU, "leaky_relu", do_leaky_relu, parse_leaky_relu_params, rule::unary),
    named(NN_LAYER_ELU, "elu"),
    runs(NN_LAYER_SWISH, "swish", do_swish, parse_swish_params, rule::swish),
    named(NN_LAYER_MISH, "mish"),
    streaming(NN_LAYER_MATMUL, "matmul", do_matmul, parse_matrix_params, rule::matmul),
    streaming(NN_LAYER_DENSE, "dense", do_dense, parse_matrix_params, rule::dense),
    streaming(NN_LAYER_LINEAR, "linear", do_linear, parse_matrix_params, rule::linear),
    streaming(NN_LAYER_CONV2D, "conv2d", do_conv2d, parse_window_params, rule::conv2d),
    streaming(NN_LAYER_POOL2D, "pool2d", do_pool2d, parse_window_params, rule::pool2d),
    streaming(NN_LAYER_DECONV2D, "deconv2d", do_deconv2d, parse_window_params, rule::deconv2d),
    runs(NN_LAYER_REDUCE_SUM, "reduce_sum", do_reduce_sum, parse_axes_params, rule::reduction),
    runs(NN_LAYER_REDUCE_MIN, "reduce_min", do_reduce_min, parse_axes_params, rule::reduction),
    runs(NN_LAYER_REDUCE_MAX, "reduce_max", do_reduce_max, parse_axes_params, rule::reduction),
    runs(NN_LAYER_REDUCE_MEAN, "reduce_mean", do_reduce_mean, parse_axes_params, rule::reduction),
    runs(NN_LAYER_REDUCE_PRODUCT, "reduce_product", do_reduce_product, parse_axes_params, rule::reduction),
    {NN_LAYER_GRU, "gru", T::activation, 0, false, false, nullptr, nullptr, do_gru, load_gru_layer},
    view(NN_LAYER_RESHAPE, "reshape", T::retyped, 1, step_reshape),
    runs(NN_LAYER_BATCHNORM, "batchnorm", step_batchnorm),
    named(NN_LAYER_SOFTPLUS, "softplus"),
    named(NN_LAYER_NMS, "nms"),
    named(NN_LAYER_IMAGE_STANDARDIZE, "image_standardize"),
    named(NN_LAYER_SVM, "svm"),
    runs(NN_LAYER_SVM_UPDATE_KERNEL, "svm_update_kernel", do_svm_update_kernel),
    runs(NN_LAYER_SVM_DECISION_STATS, "svm_decision_stats", do_svm_decision_stats),
    runs(NN_LAYER_SVM_SOFT_PROBABILITY, "svm_soft_probability", do_svm_soft_probability),
    named(NN_LAYER_DECODE, "decode"),
    named(NN_LAYER_DECODE_SSD, "decode_ssd"),
    runs(NN_LAYER_DECODE_CENTERNET, "decode_centernet", do_decode_centernet),
    named(NN_LAYER_DECODE_YOLO, "decode_yolo"),
    runs(NN_LAYER_USER_OP, "user_op", do_user_op, parse_user_op_params),
    named(NN_LAYER_FINAL, "final"),
};

// Checked at compile time: each code must be strictly greater than the one before it, so no code
// appears twice. The first code must not be negative and the last must equal kLastLayerCode.
// by_code is indexed by code, so a row whose code fell outside that range would index past the
// table.
constexpr bool ascending_codes()
{
    for (size_t i = 1; i < std::size(kinds); ++i)
        if (kinds[i - 1].code >= kinds[i].code)
            return false;
    return kinds[0].code >= 0 && kinds[std::size(kinds) - 1].code == kLastLayerCode;
}
static_assert(ascending_codes(), "one row per code, none past the last");

/* Row by code, for constant-time lookup on every step. */
constexpr std::array<const LayerKind*, kLastLayerCode + 1> by_code = [] {
    // The array is value-initialised to null pointers, so any code in range without a row stays
    // null.
    std::array<const LayerKind*, kLastLayerCode + 1> table{};
    // Each entry holds the address of an element of the static `kinds` array. That address is a
    // constant expression, so the whole table is built at compile time.
    for (const LayerKind& k : kinds)
        table[static_cast<size_t>(k.code)] = &k;
    return table;
}();

} // namespace

// The lookup returns NULL both for codes out of range and for codes in range that have no row.
// Callers must handle NULL before reading any field.
const LayerKind* layer_kind(int code)
{
    // The range check comes before the cast to size_t. Cast first, a negative code would turn into
    // a huge index.
    if (code < 0 || code > kLastLayerCode)
        return nullptr;
    return by_code[static_cast<size_t>(code)];
}

// `count` is written without any check, so the caller must pass a valid pointer. The rows come
// back in ascending code order, as the static_assert guarantees.
const LayerKind* layer_kinds(size_t* count)
{
    *count = std::size(kinds);
    return kinds;
}

} // namespace kestrune
