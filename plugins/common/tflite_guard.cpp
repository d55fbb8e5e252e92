/* The TensorFlow Lite model check: the whole file verified as a flatbuffer
 * against the tables of the TensorFlow Lite 2.4 schema (read here by field
 * number, no generated schema code), then every index, builtin code, option
 * table, stride, constant shape list, quantisation and tensor size that Arm
 * NN's parser or TensorFlow Lite would trust.
 *
 * Every fact about the format is one constexpr table below: the layout of
 * each schema table, the builtin operators with the options type each takes,
 * the option fields that must be at least 1, the constant inputs each
 * operator reads as a list, the element sizes and the custom operators that
 * need their options. */
#include "model_guard.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <string>

namespace {

using flatbuffers::Offset;
using flatbuffers::String;
using flatbuffers::Table;
using flatbuffers::Vector;
using flatbuffers::Verifier;

/* The vtable slot of field number `id`. */
constexpr flatbuffers::voffset_t slot(int id)
{
    return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

// ---- reading tables by field number -----------------------------------------

template <class T>
T scalar(const Table* t, int id, T fallback)
{
    return t->GetField<T>(slot(id), fallback);
}
template <class T>
const Vector<T>* vector(const Table* t, int id)
{
    return t->GetPointer<const Vector<T>*>(slot(id));
}
const Table* table(const Table* t, int id)
{
    return t->GetPointer<const Table*>(slot(id));
}
const Vector<Offset<Table>>* tables(const Table* t, int id)
{
    return vector<Offset<Table>>(t, id);
}
template <class V>
size_t count(const V* v)
{
    return v ? v->size() : 0;
}

// Field numbers of the schema tables.
namespace model_f { constexpr int operator_codes = 1, subgraphs = 2, buffers = 4, metadata_buffer = 5, metadata = 6; }
namespace opcode_f { constexpr int deprecated_builtin_code = 0, custom_code = 1, builtin_code = 3; }
namespace subgraph_f { constexpr int tensors = 0, inputs = 1, outputs = 2, operators = 3; }
namespace tensor_f { constexpr int shape = 0, type = 1, buffer = 2, quantization = 4; }
namespace quant_f { constexpr int scale = 2, zero_point = 3, quantized_dimension = 6; }
namespace operator_f {
constexpr int opcode_index = 0, inputs = 1, outputs = 2, options_type = 3, options = 4, custom_options = 5,
              intermediates = 8;
}
namespace buffer_f { constexpr int data = 0; }
namespace metadata_f { constexpr int buffer = 1; }

// ---- the schema's table layouts ---------------------------------------------

/* A table's fields in field-number order, one character each: '1' '2' '4'
 * '8' a scalar of that many bytes, 'b' a vector of bytes, 'h' of 16-bit, 'i'
 * of 32-bit and 'l' of 64-bit values, 's' a string, 't' a table and 'T' a
 * vector of tables (of the layouts in `children`, in order), 'u' a union
 * (its type byte, then its value, two field numbers; members by `member`). */
struct Layout {
    const char* name;
    const char* fields;
    std::array<const Layout*, 5> children;
    const Layout* (*member)(uint8_t type);
};

const Layout* quantization_detail(uint8_t type);
const Layout* sparse_index_vector(uint8_t type);
const Layout* builtin_options(uint8_t type);

constexpr Layout custom_quantization_layout{"CustomQuantization", "b", {}, nullptr};
constexpr Layout quantization_layout{"QuantizationParameters", "iiilu4", {}, quantization_detail};
constexpr Layout int32_vector_layout{"Int32Vector", "i", {}, nullptr};
constexpr Layout uint16_vector_layout{"Uint16Vector", "h", {}, nullptr};
constexpr Layout uint8_vector_layout{"Uint8Vector", "b", {}, nullptr};
constexpr Layout dimension_layout{"DimensionMetadata", "14uu", {}, sparse_index_vector};
constexpr Layout sparsity_layout{"SparsityParameters", "iiT", {&dimension_layout}, nullptr};
constexpr Layout tensor_layout{"Tensor", "i14st1ti", {&quantization_layout, &sparsity_layout}, nullptr};
constexpr Layout operator_layout{"Operator", "4iiub1bi", {}, builtin_options};
constexpr Layout subgraph_layout{"SubGraph", "TiiTs", {&tensor_layout, &operator_layout}, nullptr};
constexpr Layout opcode_layout{"OperatorCode", "1s44", {}, nullptr};
constexpr Layout buffer_layout{"Buffer", "b", {}, nullptr};
constexpr Layout metadata_layout{"Metadata", "s4", {}, nullptr};
constexpr Layout tensor_map_layout{"TensorMap", "s4", {}, nullptr};
constexpr Layout signature_layout{"SignatureDef", "TTss", {&tensor_map_layout, &tensor_map_layout}, nullptr};
constexpr Layout model_layout{"Model",
                              "4TTsTiTT",
                              {&opcode_layout, &subgraph_layout, &buffer_layout, &metadata_layout, &signature_layout},
                              nullptr};

const Layout* quantization_detail(uint8_t type)
{
    return type == 1 ? &custom_quantization_layout : nullptr;
}

const Layout* sparse_index_vector(uint8_t type)
{
    constexpr const Layout* members[] = {nullptr, &int32_vector_layout, &uint16_vector_layout, &uint8_vector_layout};
    return type < std::size(members) ? members[type] : nullptr;
}

/* The BuiltinOptions union's members, by union type (from 1), with their
 * layouts. */
constexpr Layout option_layouts[] = {
    {"NONE", "", {}, nullptr},
    {"Conv2DOptions", "144144", {}, nullptr},
    {"DepthwiseConv2DOptions", "1444144", {}, nullptr},
    {"ConcatEmbeddingsOptions", "4ii", {}, nullptr},
    {"LSHProjectionOptions", "1", {}, nullptr},
    {"Pool2DOptions", "144441", {}, nullptr},
    {"SVDFOptions", "411", {}, nullptr},
    {"RNNOptions", "11", {}, nullptr},
    {"FullyConnectedOptions", "1111", {}, nullptr},
    {"SoftmaxOptions", "4", {}, nullptr},
    {"ConcatenationOptions", "41", {}, nullptr},
    {"AddOptions", "11", {}, nullptr},
    {"L2NormOptions", "1", {}, nullptr},
    {"LocalResponseNormalizationOptions", "4444", {}, nullptr},
    {"LSTMOptions", "14411", {}, nullptr},
    {"ResizeBilinearOptions", "4411", {}, nullptr},
    {"CallOptions", "4", {}, nullptr},
    {"ReshapeOptions", "i", {}, nullptr},
    {"SkipGramOptions", "441", {}, nullptr},
    {"SpaceToDepthOptions", "4", {}, nullptr},
    {"EmbeddingLookupSparseOptions", "1", {}, nullptr},
    {"MulOptions", "1", {}, nullptr},
    {"PadOptions", "", {}, nullptr},
    {"GatherOptions", "4", {}, nullptr},
    {"BatchToSpaceNDOptions", "", {}, nullptr},
    {"SpaceToBatchNDOptions", "", {}, nullptr},
    {"TransposeOptions", "", {}, nullptr},
    {"ReducerOptions", "1", {}, nullptr},
    {"SubOptions", "11", {}, nullptr},
    {"DivOptions", "1", {}, nullptr},
    {"SqueezeOptions", "i", {}, nullptr},
    {"SequenceRNNOptions", "111", {}, nullptr},
    {"StridedSliceOptions", "44444", {}, nullptr},
    {"ExpOptions", "", {}, nullptr},
    {"TopKV2Options", "", {}, nullptr},
    {"SplitOptions", "4", {}, nullptr},
    {"LogSoftmaxOptions", "", {}, nullptr},
    {"CastOptions", "11", {}, nullptr},
    {"DequantizeOptions", "", {}, nullptr},
    {"MaximumMinimumOptions", "", {}, nullptr},
    {"ArgMaxOptions", "1", {}, nullptr},
    {"LessOptions", "", {}, nullptr},
    {"NegOptions", "", {}, nullptr},
    {"PadV2Options", "", {}, nullptr},
    {"GreaterOptions", "", {}, nullptr},
    {"GreaterEqualOptions", "", {}, nullptr},
    {"LessEqualOptions", "", {}, nullptr},
    {"SelectOptions", "", {}, nullptr},
    {"SliceOptions", "", {}, nullptr},
    {"TransposeConvOptions", "144", {}, nullptr},
    {"SparseToDenseOptions", "1", {}, nullptr},
    {"TileOptions", "", {}, nullptr},
    {"ExpandDimsOptions", "", {}, nullptr},
    {"EqualOptions", "", {}, nullptr},
    {"NotEqualOptions", "", {}, nullptr},
    {"ShapeOptions", "1", {}, nullptr},
    {"PowOptions", "", {}, nullptr},
    {"ArgMinOptions", "1", {}, nullptr},
    {"FakeQuantOptions", "4441", {}, nullptr},
    {"PackOptions", "44", {}, nullptr},
    {"LogicalOrOptions", "", {}, nullptr},
    {"OneHotOptions", "4", {}, nullptr},
    {"LogicalAndOptions", "", {}, nullptr},
    {"LogicalNotOptions", "", {}, nullptr},
    {"UnpackOptions", "44", {}, nullptr},
    {"FloorDivOptions", "", {}, nullptr},
    {"SquareOptions", "", {}, nullptr},
    {"ZerosLikeOptions", "", {}, nullptr},
    {"FillOptions", "", {}, nullptr},
    {"BidirectionalSequenceLSTMOptions", "144111", {}, nullptr},
    {"BidirectionalSequenceRNNOptions", "1111", {}, nullptr},
    {"UnidirectionalSequenceLSTMOptions", "14411", {}, nullptr},
    {"FloorModOptions", "", {}, nullptr},
    {"RangeOptions", "", {}, nullptr},
    {"ResizeNearestNeighborOptions", "11", {}, nullptr},
    {"LeakyReluOptions", "4", {}, nullptr},
    {"SquaredDifferenceOptions", "", {}, nullptr},
    {"MirrorPadOptions", "1", {}, nullptr},
    {"AbsOptions", "", {}, nullptr},
    {"SplitVOptions", "4", {}, nullptr},
    {"UniqueOptions", "1", {}, nullptr},
    {"ReverseV2Options", "", {}, nullptr},
    {"AddNOptions", "", {}, nullptr},
    {"GatherNdOptions", "", {}, nullptr},
    {"CosOptions", "", {}, nullptr},
    {"WhereOptions", "", {}, nullptr},
    {"RankOptions", "", {}, nullptr},
    {"ReverseSequenceOptions", "44", {}, nullptr},
    {"MatrixDiagOptions", "", {}, nullptr},
    {"QuantizeOptions", "", {}, nullptr},
    {"MatrixSetDiagOptions", "", {}, nullptr},
    {"HardSwishOptions", "", {}, nullptr},
    {"IfOptions", "44", {}, nullptr},
    {"WhileOptions", "44", {}, nullptr},
    {"DepthToSpaceOptions", "4", {}, nullptr},
    {"NonMaxSuppressionV4Options", "", {}, nullptr},
    {"NonMaxSuppressionV5Options", "", {}, nullptr},
    {"ScatterNdOptions", "", {}, nullptr},
    {"SelectV2Options", "", {}, nullptr},
    {"DensifyOptions", "", {}, nullptr},
    {"SegmentSumOptions", "", {}, nullptr},
    {"BatchMatMulOptions", "11", {}, nullptr},
    {"CumsumOptions", "11", {}, nullptr},
};
constexpr uint8_t option_type_count = std::size(option_layouts);

const Layout* builtin_options(uint8_t type)
{
    return type > 0 && type < option_type_count ? &option_layouts[type] : nullptr;
}

// ---- builtin operators ------------------------------------------------------

/* Every builtin operator of the schema, by code, with the options type it
 * takes (0: none). */
struct Builtin {
    const char* name;
    uint8_t options;
};
constexpr Builtin builtins[] = {
    {"ADD", 11},
    {"AVERAGE_POOL_2D", 5},
    {"CONCATENATION", 10},
    {"CONV_2D", 1},
    {"DEPTHWISE_CONV_2D", 2},
    {"DEPTH_TO_SPACE", 94},
    {"DEQUANTIZE", 38},
    {"EMBEDDING_LOOKUP", 0},
    {"FLOOR", 0},
    {"FULLY_CONNECTED", 8},
    {"HASHTABLE_LOOKUP", 0},
    {"L2_NORMALIZATION", 12},
    {"L2_POOL_2D", 5},
    {"LOCAL_RESPONSE_NORMALIZATION", 13},
    {"LOGISTIC", 0},
    {"LSH_PROJECTION", 4},
    {"LSTM", 14},
    {"MAX_POOL_2D", 5},
    {"MUL", 21},
    {"RELU", 0},
    {"RELU_N1_TO_1", 0},
    {"RELU6", 0},
    {"RESHAPE", 17},
    {"RESIZE_BILINEAR", 15},
    {"RNN", 7},
    {"SOFTMAX", 9},
    {"SPACE_TO_DEPTH", 19},
    {"SVDF", 6},
    {"TANH", 0},
    {"CONCAT_EMBEDDINGS", 3},
    {"SKIP_GRAM", 18},
    {"CALL", 16},
    {"CUSTOM", 0},
    {"EMBEDDING_LOOKUP_SPARSE", 20},
    {"PAD", 22},
    {"UNIDIRECTIONAL_SEQUENCE_RNN", 31},
    {"GATHER", 23},
    {"BATCH_TO_SPACE_ND", 24},
    {"SPACE_TO_BATCH_ND", 25},
    {"TRANSPOSE", 26},
    {"MEAN", 27},
    {"SUB", 28},
    {"DIV", 29},
    {"SQUEEZE", 30},
    {"UNIDIRECTIONAL_SEQUENCE_LSTM", 71},
    {"STRIDED_SLICE", 32},
    {"BIDIRECTIONAL_SEQUENCE_RNN", 70},
    {"EXP", 33},
    {"TOPK_V2", 34},
    {"SPLIT", 35},
    {"LOG_SOFTMAX", 36},
    {"DELEGATE", 0},
    {"BIDIRECTIONAL_SEQUENCE_LSTM", 69},
    {"CAST", 37},
    {"PRELU", 0},
    {"MAXIMUM", 39},
    {"ARG_MAX", 40},
    {"MINIMUM", 39},
    {"LESS", 41},
    {"NEG", 42},
    {"PADV2", 43},
    {"GREATER", 44},
    {"GREATER_EQUAL", 45},
    {"LESS_EQUAL", 46},
    {"SELECT", 47},
    {"SLICE", 48},
    {"SIN", 0},
    {"TRANSPOSE_CONV", 49},
    {"SPARSE_TO_DENSE", 50},
    {"TILE", 51},
    {"EXPAND_DIMS", 52},
    {"EQUAL", 53},
    {"NOT_EQUAL", 54},
    {"LOG", 0},
    {"SUM", 27},
    {"SQRT", 0},
    {"RSQRT", 0},
    {"SHAPE", 55},
    {"POW", 56},
    {"ARG_MIN", 57},
    {"FAKE_QUANT", 58},
    {"REDUCE_PROD", 27},
    {"REDUCE_MAX", 27},
    {"PACK", 59},
    {"LOGICAL_OR", 60},
    {"ONE_HOT", 61},
    {"LOGICAL_AND", 62},
    {"LOGICAL_NOT", 63},
    {"UNPACK", 64},
    {"REDUCE_MIN", 27},
    {"FLOOR_DIV", 65},
    {"REDUCE_ANY", 27},
    {"SQUARE", 66},
    {"ZEROS_LIKE", 67},
    {"FILL", 68},
    {"FLOOR_MOD", 72},
    {"RANGE", 73},
    {"RESIZE_NEAREST_NEIGHBOR", 74},
    {"LEAKY_RELU", 75},
    {"SQUARED_DIFFERENCE", 76},
    {"MIRROR_PAD", 77},
    {"ABS", 78},
    {"SPLIT_V", 79},
    {"UNIQUE", 80},
    {"CEIL", 0},
    {"REVERSE_V2", 81},
    {"ADD_N", 82},
    {"GATHER_ND", 83},
    {"COS", 84},
    {"WHERE", 85},
    {"RANK", 86},
    {"ELU", 0},
    {"REVERSE_SEQUENCE", 87},
    {"MATRIX_DIAG", 88},
    {"QUANTIZE", 89},
    {"MATRIX_SET_DIAG", 90},
    {"ROUND", 0},
    {"HARD_SWISH", 91},
    {"IF", 92},
    {"WHILE", 93},
    {"NON_MAX_SUPPRESSION_V4", 95},
    {"NON_MAX_SUPPRESSION_V5", 96},
    {"SCATTER_ND", 97},
    {"SELECT_V2", 98},
    {"DENSIFY", 99},
    {"SEGMENT_SUM", 100},
    {"BATCH_MATMUL", 101},
    {"PLACEHOLDER_FOR_GREATER_OP_CODES", 0},
    {"CUMSUM", 102},
};
constexpr int32_t builtin_count = static_cast<int32_t>(std::size(builtins));
/* Codes from this one on are only in the 32-bit field; the byte field holds it. */
constexpr int32_t placeholder_code = 127;
constexpr int32_t custom_code = 32;

namespace op {
constexpr int32_t average_pool_2d = 1, conv_2d = 3, depthwise_conv_2d = 4, depth_to_space = 5, l2_pool_2d = 12,
                  max_pool_2d = 17, resize_bilinear = 23, space_to_depth = 26, pad = 34, batch_to_space_nd = 37,
                  space_to_batch_nd = 38, transpose = 39, mean = 40, strided_slice = 45, split = 49, arg_max = 56,
                  arg_min = 79, padv2 = 60, slice = 65, transpose_conv = 67, expand_dims = 70, sum = 74,
                  reduce_prod = 81, reduce_max = 82, reduce_min = 89, reduce_any = 91, resize_nearest_neighbor = 97,
                  mirror_pad = 100, split_v = 102, call = 31, if_ = 118, while_ = 119, add = 0, sub = 41, mul = 18,
                  div = 42, concatenation = 2, fully_connected = 9;
}

/* Option fields of bounded range: strides, dilations and filter sizes
 * divide and step, so at least 1, and TensorFlow Lite's kernels hold them
 * (and the paddings they make) in 16 bits; the padding and fused activation
 * enumerations index tables. Absent: the schema's default. */
constexpr int32_t int16_max = 32767, int32_max = 2147483647;
struct FieldRange {
    int32_t code;
    int field;
    int bytes;  // 1 (an enumeration) or 4
    int32_t fallback, min, max;
    const char* name;
};
constexpr FieldRange option_ranges[] = {
    {op::conv_2d, 1, 4, 0, 1, int16_max, "stride_w"},
    {op::conv_2d, 2, 4, 0, 1, int16_max, "stride_h"},
    {op::conv_2d, 4, 4, 1, 1, int16_max, "dilation_w_factor"},
    {op::conv_2d, 5, 4, 1, 1, int16_max, "dilation_h_factor"},
    {op::depthwise_conv_2d, 1, 4, 0, 1, int16_max, "stride_w"},
    {op::depthwise_conv_2d, 2, 4, 0, 1, int16_max, "stride_h"},
    {op::depthwise_conv_2d, 5, 4, 1, 1, int16_max, "dilation_w_factor"},
    {op::depthwise_conv_2d, 6, 4, 1, 1, int16_max, "dilation_h_factor"},
    {op::transpose_conv, 1, 4, 0, 1, int16_max, "stride_w"},
    {op::transpose_conv, 2, 4, 0, 1, int16_max, "stride_h"},
    {op::average_pool_2d, 1, 4, 0, 1, int16_max, "stride_w"},
    {op::average_pool_2d, 2, 4, 0, 1, int16_max, "stride_h"},
    {op::average_pool_2d, 3, 4, 0, 1, int16_max, "filter_width"},
    {op::average_pool_2d, 4, 4, 0, 1, int16_max, "filter_height"},
    {op::max_pool_2d, 1, 4, 0, 1, int16_max, "stride_w"},
    {op::max_pool_2d, 2, 4, 0, 1, int16_max, "stride_h"},
    {op::max_pool_2d, 3, 4, 0, 1, int16_max, "filter_width"},
    {op::max_pool_2d, 4, 4, 0, 1, int16_max, "filter_height"},
    {op::l2_pool_2d, 1, 4, 0, 1, int16_max, "stride_w"},
    {op::l2_pool_2d, 2, 4, 0, 1, int16_max, "stride_h"},
    {op::l2_pool_2d, 3, 4, 0, 1, int16_max, "filter_width"},
    {op::l2_pool_2d, 4, 4, 0, 1, int16_max, "filter_height"},
    {op::space_to_depth, 0, 4, 0, 1, int32_max, "block_size"},
    {op::depth_to_space, 0, 4, 0, 1, int32_max, "block_size"},
    {op::split, 0, 4, 0, 1, int32_max, "num_splits"},
    {op::split_v, 0, 4, 0, 1, int32_max, "num_splits"},
    {op::conv_2d, 0, 1, 0, 0, 1, "padding"},
    {op::conv_2d, 3, 1, 0, 0, 5, "fused_activation_function"},
    {op::depthwise_conv_2d, 0, 1, 0, 0, 1, "padding"},
    {op::depthwise_conv_2d, 4, 1, 0, 0, 5, "fused_activation_function"},
    {op::transpose_conv, 0, 1, 0, 0, 1, "padding"},
    {op::average_pool_2d, 0, 1, 0, 0, 1, "padding"},
    {op::average_pool_2d, 5, 1, 0, 0, 5, "fused_activation_function"},
    {op::max_pool_2d, 0, 1, 0, 0, 1, "padding"},
    {op::max_pool_2d, 5, 1, 0, 0, 5, "fused_activation_function"},
    {op::l2_pool_2d, 0, 1, 0, 0, 1, "padding"},
    {op::l2_pool_2d, 5, 1, 0, 0, 5, "fused_activation_function"},
    {op::add, 0, 1, 0, 0, 5, "fused_activation_function"},
    {op::sub, 0, 1, 0, 0, 5, "fused_activation_function"},
    {op::mul, 0, 1, 0, 0, 5, "fused_activation_function"},
    {op::div, 0, 1, 0, 0, 5, "fused_activation_function"},
    {op::concatenation, 1, 1, 0, 0, 5, "fused_activation_function"},
    {op::fully_connected, 0, 1, 0, 0, 5, "fused_activation_function"},
};

/* Inputs and outputs of a fixed rank: the NHWC images and filters of the
 * spatial operators (TensorFlow Lite refuses other ranks, Arm NN asserts). */
struct RankRule {
    int32_t code;
    bool output;
    int index;
    int rank;
};
constexpr RankRule rank_rules[] = {
    {op::conv_2d, false, 0, 4},           {op::conv_2d, false, 1, 4},           {op::conv_2d, true, 0, 4},
    {op::depthwise_conv_2d, false, 0, 4}, {op::depthwise_conv_2d, false, 1, 4}, {op::depthwise_conv_2d, true, 0, 4},
    {op::transpose_conv, false, 1, 4},    {op::transpose_conv, false, 2, 4},    {op::transpose_conv, true, 0, 4},
    {op::average_pool_2d, false, 0, 4},   {op::average_pool_2d, true, 0, 4},    {op::max_pool_2d, false, 0, 4},
    {op::max_pool_2d, true, 0, 4},        {op::l2_pool_2d, false, 0, 4},        {op::l2_pool_2d, true, 0, 4},
    {op::space_to_depth, false, 0, 4},    {op::space_to_depth, true, 0, 4},     {op::depth_to_space, false, 0, 4},
    {op::depth_to_space, true, 0, 4},     {op::resize_bilinear, false, 0, 4},   {op::resize_bilinear, true, 0, 4},
    {op::resize_nearest_neighbor, false, 0, 4}, {op::resize_nearest_neighbor, true, 0, 4},
};

/* Convolution filters spread by their dilation: (size - 1) x dilation + 1
 * in 16 bits as well, per filter dimension ([out, h, w, in] or [1, h, w, c]). */
struct DilatedFilter {
    int32_t code;
    int dimension;
    int dilation_field;
    const char* name;
};
constexpr DilatedFilter dilated_filters[] = {
    {op::conv_2d, 1, 5, "height"},           {op::conv_2d, 2, 4, "width"},
    {op::depthwise_conv_2d, 1, 6, "height"}, {op::depthwise_conv_2d, 2, 5, "width"},
};

/* Option fields that name a subgraph. */
struct SubgraphField {
    int32_t code;
    int field;
};
constexpr SubgraphField subgraph_fields[] = {
    {op::call, 0}, {op::if_, 0}, {op::if_, 1}, {op::while_, 0}, {op::while_, 1},
};

/* Constant inputs an operator reads as a list of integers (Arm NN's parser
 * reads them from the file; TensorFlow Lite sizes its output by them). Each
 * must be a constant INT32 or INT64 tensor of the element count given
 * relative to the rank of input `of`, with values in the range given. */
enum class Count { rank, rank_by_2, spatial, spatial_by_2, one, two, four, up_to_rank };
enum class Values { any, axis, axis_of_expanded, permutation, nonzero, positive };
struct ListInput {
    int32_t code;
    int input;
    int of;  // the input whose rank sizes the list
    Count count;
    Values values;
    const char* name;
};
constexpr ListInput list_inputs[] = {
    {op::mean, 1, 0, Count::up_to_rank, Values::axis, "axis"},
    {op::sum, 1, 0, Count::up_to_rank, Values::axis, "axis"},
    {op::reduce_prod, 1, 0, Count::up_to_rank, Values::axis, "axis"},
    {op::reduce_max, 1, 0, Count::up_to_rank, Values::axis, "axis"},
    {op::reduce_min, 1, 0, Count::up_to_rank, Values::axis, "axis"},
    {op::reduce_any, 1, 0, Count::up_to_rank, Values::axis, "axis"},
    {op::transpose, 1, 0, Count::rank, Values::permutation, "permutation"},
    {op::pad, 1, 0, Count::rank_by_2, Values::any, "paddings"},
    {op::padv2, 1, 0, Count::rank_by_2, Values::any, "paddings"},
    {op::mirror_pad, 1, 0, Count::rank_by_2, Values::any, "paddings"},
    {op::strided_slice, 1, 0, Count::rank, Values::any, "begin"},
    {op::strided_slice, 2, 0, Count::rank, Values::any, "end"},
    {op::strided_slice, 3, 0, Count::rank, Values::nonzero, "strides"},
    {op::slice, 1, 0, Count::rank, Values::any, "begin"},
    {op::slice, 2, 0, Count::rank, Values::any, "size"},
    {op::space_to_batch_nd, 1, 0, Count::spatial, Values::positive, "block_shape"},
    {op::space_to_batch_nd, 2, 0, Count::spatial_by_2, Values::any, "paddings"},
    {op::batch_to_space_nd, 1, 0, Count::spatial, Values::positive, "block_shape"},
    {op::batch_to_space_nd, 2, 0, Count::spatial_by_2, Values::any, "crops"},
    {op::split, 0, 1, Count::one, Values::axis, "axis"},
    {op::split_v, 2, 0, Count::one, Values::axis, "axis"},
    {op::arg_max, 1, 0, Count::one, Values::axis, "axis"},
    {op::arg_min, 1, 0, Count::one, Values::axis, "axis"},
    {op::expand_dims, 1, 0, Count::one, Values::axis_of_expanded, "axis"},
    {op::resize_bilinear, 1, 0, Count::two, Values::positive, "size"},
    {op::resize_nearest_neighbor, 1, 0, Count::two, Values::positive, "size"},
    {op::transpose_conv, 0, 2, Count::four, Values::positive, "output_shape"},
};

/* Custom operators whose implementations read their options unchecked. */
constexpr const char* custom_ops_needing_options[] = {"TFLite_Detection_PostProcess"};

// ---- tensor types -----------------------------------------------------------

struct TensorType {
    const char* name;
    uint8_t bytes;
    bool per_channel;  // per-channel quantisation accepted
};
/* By schema value. STRING's data has no fixed size: one byte per element. */
constexpr TensorType tensor_types[] = {
    {"FLOAT32", 4, false}, {"FLOAT16", 2, false}, {"INT32", 4, true},     {"UINT8", 1, false},
    {"INT64", 8, true},    {"STRING", 1, false},  {"BOOL", 1, false},     {"INT16", 2, true},
    {"COMPLEX64", 8, false}, {"INT8", 1, true},   {"FLOAT64", 8, false},  {"COMPLEX128", 16, false},
};
constexpr int8_t type_int32 = 2, type_int64 = 4, type_string = 5;

// ---- the check --------------------------------------------------------------

class Check {
public:
    Check(const uint8_t* bytes, size_t size, std::string& reason) : bytes_(bytes), size_(size), reason_(reason) {}

    bool run()
    {
        if (size_ < 8 || !flatbuffers::BufferHasIdentifier(bytes_, "TFL3"))
            return refuse("not a TensorFlow Lite file (no \"TFL3\" identifier)");
        if (size_ >= FLATBUFFERS_MAX_BUFFER_SIZE)
            return refuse("file of " + std::to_string(size_) + " bytes, above the 2 GiB of a flatbuffer");
        if (reinterpret_cast<uintptr_t>(bytes_) % 8 != 0)
            return refuse("model bytes not 8-byte aligned in memory");
        Verifier verifier(bytes_, size_);
        const uoffset_t root = verifier.VerifyOffset(0);
        if (root == 0)
            return refuse("not a valid flatbuffer (root offset out of bounds)");
        model_ = reinterpret_cast<const Table*>(bytes_ + root);
        if (!verify(verifier, model_, model_layout))
            return refuse(std::string("not a valid flatbuffer (") + failed_in_ +
                          " table out of bounds, misaligned or nested too deeply)");
        return model() && opcodes() && subgraphs();
    }

private:
    using uoffset_t = flatbuffers::uoffset_t;

    const uint8_t* bytes_;
    size_t size_;
    std::string& reason_;
    const char* failed_in_ = "";
    const Table* model_ = nullptr;
    const Vector<Offset<Table>>* opcodes_ = nullptr;
    const Vector<Offset<Table>>* subgraphs_ = nullptr;
    const Vector<Offset<Table>>* buffers_ = nullptr;
    const Vector<Offset<Table>>* tensors_ = nullptr;  // of the subgraph being checked
    std::string where_;                                // "subgraph 1 " when there are several

    bool refuse(const std::string& why)
    {
        reason_ = where_ + why;
        return false;
    }

    // -- structure --

    bool verify(Verifier& v, const Table* t, const Layout& layout)
    {
        if (!verify_fields(v, t, layout)) {
            if (!*failed_in_)
                failed_in_ = layout.name;
            return false;
        }
        return true;
    }

    bool verify_fields(Verifier& v, const Table* t, const Layout& layout)
    {
        if (!t->VerifyTableStart(v))
            return false;
        size_t child = 0;
        int id = 0;
        for (const char* f = layout.fields; *f; ++f, ++id) {
            const flatbuffers::voffset_t s = slot(id);
            bool ok = true;
            switch (*f) {
            case '1': ok = t->VerifyField<uint8_t>(v, s, 1); break;
            case '2': ok = t->VerifyField<uint16_t>(v, s, 2); break;
            case '4': ok = t->VerifyField<uint32_t>(v, s, 4); break;
            case '8': ok = t->VerifyField<uint64_t>(v, s, 8); break;
            case 'b': ok = t->VerifyOffset(v, s) && v.VerifyVector(vector<uint8_t>(t, id)); break;
            case 'h': ok = t->VerifyOffset(v, s) && v.VerifyVector(vector<uint16_t>(t, id)); break;
            case 'i': ok = t->VerifyOffset(v, s) && v.VerifyVector(vector<uint32_t>(t, id)); break;
            case 'l': ok = t->VerifyOffset(v, s) && v.VerifyVector(vector<uint64_t>(t, id)); break;
            case 's': ok = t->VerifyOffset(v, s) && v.VerifyString(t->GetPointer<const String*>(s)); break;
            case 't': {
                const Layout& inner = *layout.children[child++];
                ok = t->VerifyOffset(v, s);
                if (ok && table(t, id))
                    ok = verify(v, table(t, id), inner);
                break;
            }
            case 'T': {
                const Layout& inner = *layout.children[child++];
                ok = t->VerifyOffset(v, s) && v.VerifyVector(tables(t, id));
                if (ok && tables(t, id))
                    for (const Table* item : *tables(t, id))
                        if (!(ok = verify(v, item, inner)))
                            break;
                break;
            }
            case 'u': {
                ok = t->VerifyField<uint8_t>(v, s, 1) && t->VerifyOffset(v, slot(id + 1));
                const Table* value = ok ? table(t, id + 1) : nullptr;
                if (value) {
                    const Layout* inner = layout.member(scalar<uint8_t>(t, id, 0));
                    ok = inner && verify(v, value, *inner);
                }
                ++id;
                break;
            }
            }
            if (!ok)
                return false;
        }
        return v.EndTable();
    }

    // -- the model --

    bool model()
    {
        opcodes_ = tables(model_, model_f::operator_codes);
        subgraphs_ = tables(model_, model_f::subgraphs);
        buffers_ = tables(model_, model_f::buffers);
        if (count(opcodes_) == 0)
            return refuse("no operator codes");
        if (count(subgraphs_) == 0)
            return refuse("no subgraphs");
        if (!buffers_)
            return refuse("no buffer list");
        if (const auto* list = vector<int32_t>(model_, model_f::metadata_buffer))
            for (int32_t b : *list)
                if (b < 0 || static_cast<size_t>(b) >= buffers_->size())
                    return refuse("metadata buffer " + std::to_string(b) + " of " + std::to_string(buffers_->size()));
        if (const auto* list = tables(model_, model_f::metadata))
            for (const Table* m : *list) {
                const uint32_t b = scalar<uint32_t>(m, metadata_f::buffer, 0);
                if (b >= buffers_->size())
                    return refuse("metadata names buffer " + std::to_string(b) + " of " +
                                  std::to_string(buffers_->size()));
            }
        return true;
    }

    /* The builtin code of an operator code, as TensorFlow Lite reads it (the
     * larger of the two fields); -1 when the fields disagree or are out of
     * the schema's range. Arm NN reads the byte field only: the two agree
     * when the byte field holds min(code, 127). */
    int32_t builtin_code(const Table* opcode, std::string& why) const
    {
        const int32_t old_code = scalar<int8_t>(opcode, opcode_f::deprecated_builtin_code, 0);
        const int32_t new_code = scalar<int32_t>(opcode, opcode_f::builtin_code, 0);
        if (old_code < 0 || new_code < 0 || new_code >= builtin_count) {
            why = "builtin code " + std::to_string(new_code < 0 || new_code >= builtin_count ? new_code : old_code) +
                  " outside 0.." + std::to_string(builtin_count - 1);
            return -1;
        }
        const int32_t code = std::max(old_code, new_code);
        if (old_code != std::min(code, placeholder_code)) {
            why = "builtin codes " + std::to_string(old_code) + " and " + std::to_string(new_code) + " disagree";
            return -1;
        }
        return code;
    }

    bool opcodes()
    {
        for (uoffset_t i = 0; i < opcodes_->size(); ++i) {
            const Table* opcode = opcodes_->Get(i);
            std::string why;
            const int32_t code = builtin_code(opcode, why);
            if (code < 0)
                return refuse("operator code " + std::to_string(i) + ": " + why);
            const String* name = opcode->GetPointer<const String*>(slot(opcode_f::custom_code));
            if (code == custom_code && (!name || name->size() == 0))
                return refuse("operator code " + std::to_string(i) + ": custom operator without a name");
        }
        return true;
    }

    bool subgraphs()
    {
        for (uoffset_t s = 0; s < subgraphs_->size(); ++s) {
            if (subgraphs_->size() > 1)
                where_ = "subgraph " + std::to_string(s) + " ";
            const Table* subgraph = subgraphs_->Get(s);
            tensors_ = tables(subgraph, subgraph_f::tensors);
            const auto* operators = tables(subgraph, subgraph_f::operators);
            if (!tensors_ || !operators)
                return refuse(!tensors_ ? "no tensor list" : "no operator list");
            for (uoffset_t t = 0; t < tensors_->size(); ++t)
                if (!tensor(t))
                    return false;
            if (!tensor_list(vector<int32_t>(subgraph, subgraph_f::inputs), "input", false) ||
                !tensor_list(vector<int32_t>(subgraph, subgraph_f::outputs), "output", false))
                return false;
            for (uoffset_t o = 0; o < operators->size(); ++o)
                if (!operation(o, operators->Get(o)))
                    return false;
        }
        where_.clear();
        return true;
    }

    /* Subgraph inputs or outputs: indices of tensors. */
    bool tensor_list(const Vector<int32_t>* list, const char* what, bool optional_allowed)
    {
        if (list)
            for (int32_t t : *list)
                if (!(optional_allowed && t == -1) && (t < 0 || static_cast<size_t>(t) >= tensors_->size()))
                    return refuse(std::string(what) + " tensor " + std::to_string(t) + " of " +
                                  std::to_string(tensors_->size()));
        return true;
    }

    // -- tensors --

    static const Vector<int32_t>* shape(const Table* tensor)
    {
        return vector<int32_t>(tensor, tensor_f::shape);
    }

    const Vector<uint8_t>* data(const Table* tensor) const
    {
        const Table* buffer = buffers_->Get(scalar<uint32_t>(tensor, tensor_f::buffer, 0));
        const Vector<uint8_t>* bytes = vector<uint8_t>(buffer, buffer_f::data);
        return bytes && bytes->size() > 0 ? bytes : nullptr;
    }

    bool tensor(uoffset_t index)
    {
        const Table* t = tensors_->Get(index);
        const std::string name = "tensor " + std::to_string(index);
        const int8_t type = scalar<int8_t>(t, tensor_f::type, 0);
        if (type < 0 || static_cast<size_t>(type) >= std::size(tensor_types))
            return refuse(name + " has unknown type " + std::to_string(type));
        const uint32_t buffer = scalar<uint32_t>(t, tensor_f::buffer, 0);
        if (buffer >= buffers_->size())
            return refuse(name + " names buffer " + std::to_string(buffer) + " of " + std::to_string(buffers_->size()));

        const Vector<int32_t>* dims = shape(t);
        const bool list = (type == type_int32 || type == type_int64) && count(dims) == 1;
        uint64_t bytes = tensor_types[type].bytes;
        for (uoffset_t d = 0; d < count(dims); ++d) {
            const int32_t extent = dims->Get(d);
            // An empty list (shape [0]) is a genuine thing: a reshape to a scalar.
            if (extent < 0 || (extent == 0 && !list))
                return refuse(name + " has extent " + std::to_string(extent) + " in dimension " + std::to_string(d));
            bytes *= static_cast<uint64_t>(extent);
            if (bytes > MODEL_GUARD_MAX_TENSOR_BYTES)
                return refuse(name + " needs more than " + std::to_string(MODEL_GUARD_MAX_TENSOR_BYTES) + " bytes");
        }
        const Vector<uint8_t>* constant = data(t);
        if (constant && type != type_string && constant->size() < bytes)
            return refuse(name + " holds " + std::to_string(constant->size()) + " bytes, its shape needs " +
                          std::to_string(bytes));
        return quantization(name, t, type);
    }

    bool quantization(const std::string& name, const Table* t, int8_t type)
    {
        const Table* q = table(t, tensor_f::quantization);
        if (!q)
            return true;
        const size_t scales = count(vector<float>(q, quant_f::scale));
        const size_t zeros = count(vector<int64_t>(q, quant_f::zero_point));
        if (scales != zeros)
            return refuse(name + " has " + std::to_string(scales) + " scales and " + std::to_string(zeros) +
                          " zero points");
        if (scales <= 1)
            return true;
        const int32_t dimension = scalar<int32_t>(q, quant_f::quantized_dimension, 0);
        const size_t rank = count(shape(t));
        if (dimension < 0 || static_cast<size_t>(dimension) >= rank)
            return refuse(name + " is quantised along dimension " + std::to_string(dimension) + " of " +
                          std::to_string(rank));
        const int32_t extent = shape(t)->Get(static_cast<uoffset_t>(dimension));
        if (scales != static_cast<size_t>(extent))
            return refuse(name + " has " + std::to_string(scales) + " scales for " + std::to_string(extent) +
                          " channels");
        if (!tensor_types[type].per_channel)
            return refuse(name + " of type " + tensor_types[type].name + " is quantised per channel");
        return true;
    }

    // -- operators --

    bool operation(uoffset_t index, const Table* o)
    {
        const uint32_t opcode_index = scalar<uint32_t>(o, operator_f::opcode_index, 0);
        std::string name = "operator " + std::to_string(index);
        if (opcode_index >= opcodes_->size())
            return refuse(name + " names operator code " + std::to_string(opcode_index) + " of " +
                          std::to_string(opcodes_->size()));
        const Table* opcode = opcodes_->Get(opcode_index);
        std::string unused;
        const int32_t code = builtin_code(opcode, unused);
        name += std::string(" (") + builtins[code].name + ")";

        const Vector<int32_t>* inputs = vector<int32_t>(o, operator_f::inputs);
        if (!tensor_list(inputs, (name + " reads").c_str(), true) ||
            !tensor_list(vector<int32_t>(o, operator_f::outputs), (name + " writes").c_str(), false) ||
            !tensor_list(vector<int32_t>(o, operator_f::intermediates), (name + " has intermediate").c_str(), false))
            return false;

        const uint8_t type = scalar<uint8_t>(o, operator_f::options_type, 0);
        const Table* options = table(o, operator_f::options);
        const uint8_t wanted = builtins[code].options;
        if (type != 0 && type != wanted)
            return refuse(name + " has " + (type < option_type_count ? option_layouts[type].name : "unknown") +
                          " options, it takes " + (wanted ? option_layouts[wanted].name : "none"));
        // Arm NN's parser reads the options of every operator whose options
        // have fields; those with none it never reads.
        if (wanted != 0 && !options && (type != 0 || *option_layouts[wanted].fields))
            return refuse(name + " has no " + option_layouts[wanted].name);

        if (code == custom_code)
            return custom(name, opcode, o);
        for (const FieldRange& f : option_ranges)
            if (f.code == code) {
                const int32_t value = f.bytes == 1 ? scalar<int8_t>(options, f.field, static_cast<int8_t>(f.fallback))
                                                   : scalar<int32_t>(options, f.field, f.fallback);
                if (value < f.min || value > f.max)
                    return refuse(name + " has " + f.name + " " + std::to_string(value));
            }
        for (const SubgraphField& f : subgraph_fields)
            if (f.code == code) {
                const int32_t value = scalar<int32_t>(options, f.field, 0);
                if (value < 0 || static_cast<size_t>(value) >= subgraphs_->size())
                    return refuse(name + " calls subgraph " + std::to_string(value) + " of " +
                                  std::to_string(subgraphs_->size()));
            }
        const Vector<int32_t>* outputs = vector<int32_t>(o, operator_f::outputs);
        for (const RankRule& r : rank_rules)
            if (r.code == code) {
                const int64_t rank = rank_of(r.output ? outputs : inputs, r.index);
                const std::string which = (r.output ? "output " : "input ") + std::to_string(r.index);
                if (rank < 0)
                    return refuse(name + " lacks its " + which);
                if (rank != r.rank)
                    return refuse(name + " " + which + " has rank " + std::to_string(rank) + ", not " +
                                  std::to_string(r.rank));
            }
        for (const DilatedFilter& f : dilated_filters)
            if (f.code == code) {
                // Input 1 is there and of rank 4 (the rank rules above).
                const Vector<int32_t>* filter = shape(tensors_->Get(static_cast<uoffset_t>(inputs->Get(1))));
                const int64_t dilation = scalar<int32_t>(options, f.dilation_field, 1);
                const int64_t spread = (int64_t(filter->Get(f.dimension)) - 1) * dilation + 1;
                if (spread > int16_max)
                    return refuse(name + " has a dilated filter " + f.name + " of " + std::to_string(spread));
            }
        for (const ListInput& l : list_inputs)
            if (l.code == code && !list_input(name, inputs, l))
                return false;
        return true;
    }

    bool custom(const std::string& name, const Table* opcode, const Table* o)
    {
        const String* custom_name = opcode->GetPointer<const String*>(slot(opcode_f::custom_code));
        for (const char* needing : custom_ops_needing_options)
            if (custom_name->str() == needing && count(vector<uint8_t>(o, operator_f::custom_options)) == 0)
                return refuse(name + " " + needing + " has no custom options");
        return true;
    }

    /* The rank of an operator's input or output, or -1 when it is not there. */
    int64_t rank_of(const Vector<int32_t>* inputs, int input) const
    {
        if (static_cast<size_t>(input) >= count(inputs) || inputs->Get(static_cast<uoffset_t>(input)) < 0)
            return -1;
        return static_cast<int64_t>(count(shape(tensors_->Get(static_cast<uoffset_t>(inputs->Get(input))))));
    }

    bool list_input(const std::string& op_name, const Vector<int32_t>* inputs, const ListInput& l)
    {
        const std::string name = op_name + " " + l.name;
        const int64_t rank = rank_of(inputs, l.of);
        if (rank_of(inputs, l.input) < 0 || rank < 0)
            return refuse(op_name + " lacks its " + (rank < 0 ? "input " + std::to_string(l.of) : l.name));
        const Table* t = tensors_->Get(static_cast<uoffset_t>(inputs->Get(l.input)));
        const int8_t type = scalar<int8_t>(t, tensor_f::type, 0);
        if (type != type_int32 && type != type_int64)
            return refuse(name + " is of type " + tensor_types[type].name + ", not INT32 or INT64");
        const Vector<uint8_t>* bytes = data(t);
        if (!bytes)
            return refuse(name + " is not a constant (no buffer)");
        // Its shape: a list, or [n, 2] for pairs; the tensor check has
        // already matched the buffer to it.
        const Vector<int32_t>* dims = shape(t);
        const bool pairs = l.count == Count::rank_by_2 || l.count == Count::spatial_by_2;
        int64_t n = 1;
        for (uoffset_t d = 0; d < count(dims); ++d)
            n *= dims->Get(d);
        if (count(dims) > (pairs ? 2u : 1u) || (pairs && (count(dims) != 2 || dims->Get(1) != 2)))
            return refuse(name + " has rank " + std::to_string(count(dims)) + (pairs ? ", not [n,2]" : ", not a list"));
        const int64_t spatial = rank - 2;
        int64_t wanted = -1;
        switch (l.count) {
        case Count::rank: wanted = rank; break;
        case Count::rank_by_2: wanted = rank * 2; break;
        case Count::spatial: wanted = spatial; break;
        case Count::spatial_by_2: wanted = spatial * 2; break;
        case Count::one: wanted = 1; break;
        case Count::two: wanted = 2; break;
        case Count::four: wanted = 4; break;
        case Count::up_to_rank: wanted = -1; break;
        }
        if (l.count == Count::up_to_rank ? (n < 1 || n > std::max<int64_t>(rank, 1)) : n != wanted)
            return refuse(name + " holds " + std::to_string(n) + " values for an input of rank " +
                          std::to_string(rank));
        const size_t element = tensor_types[type].bytes;
        for (int64_t i = 0; i < n; ++i) {
            int64_t value = 0;
            if (element == 4) {
                int32_t v32;
                std::memcpy(&v32, bytes->data() + i * 4, 4);
                value = v32;
            } else {
                std::memcpy(&value, bytes->data() + i * 8, 8);
            }
            if (!value_fits(l.values, value, rank))
                return refuse(name + " holds " + std::to_string(value) + " (input of rank " + std::to_string(rank) +
                              ")");
        }
        return true;
    }

    static bool value_fits(Values kind, int64_t value, int64_t rank)
    {
        switch (kind) {
        case Values::any: return true;
        case Values::axis: return value >= -rank && value < std::max<int64_t>(rank, 1);
        case Values::axis_of_expanded: return value >= -(rank + 1) && value <= rank;
        case Values::permutation: return value >= 0 && value < rank;
        case Values::nonzero: return value != 0;
        case Values::positive: return value >= 1;
        }
        return false;
    }
};

}  // namespace

bool guard_tflite_model(const uint8_t* bytes, size_t size, std::string& reason)
{
    if (!bytes)
        size = 0;
    return Check(bytes, size, reason).run();
}
