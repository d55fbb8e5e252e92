/* The facts of the TensorFlow Lite 2.4 schema that the model check
 * (tflite_guard.cpp, its only user) reads a file by: field numbers, the
 * layout of each table, the builtin operators with the options type each
 * takes, the option fields of bounded range, the constant inputs each
 * operator reads as a list, the element sizes and the custom operators that
 * need their options.  Each is one constexpr table. */
#ifndef BRINDLECAST_TFLITE_SCHEMA_H
#define BRINDLECAST_TFLITE_SCHEMA_H

#include <array>
#include <cstdint>
#include <iterator>

namespace tflite_schema {

// Field numbers of the schema tables.
namespace model_f { constexpr int operator_codes = 1, subgraphs = 2, buffers = 4, metadata_buffer = 5, metadata = 6; }
namespace opcode_f { constexpr int deprecated_builtin_code = 0, custom_code = 1, builtin_code = 3; }
namespace subgraph_f { constexpr int tensors = 0, inputs = 1, outputs = 2, operators = 3; }
namespace tensor_f { constexpr int shape = 0, type = 1, buffer = 2, quantization = 4; }
namespace quant_f { constexpr int scale = 2, zero_point = 3, quantized_dimension = 6; }
namespace operator_f {
// Fields 6 and 7 of Operator have no name here, but operator_layout still gives them slots ('1'
// and 'b'), which is why intermediates is field 8, the last character of "4iiub1bi".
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
    // The table's schema name; nothing in this header reads it.
    const char* name;
    // One character per field number, counting from 0, except 'u', which covers two numbers.
    // Tracing operator_layout "4iiub1bi": opcode_index 0 is '4', inputs 1 and outputs 2 are 'i',
    // the 'u' takes options_type 3 and options 4, custom_options 5 is 'b', then 6 is '1', 7 is 'b'
    // and intermediates 8 is 'i', matching operator_f.
    const char* fields;
    // Layouts for the 't' and 'T' characters, taken left to right. tensor_layout's two 't' fields
    // (quantization at 4, sparsity at 6) map to children[0] and children[1]. Five slots fit
    // model_layout's five 'T' fields, and unused slots stay nullptr from the empty braces.
    std::array<const Layout*, 5> children;
    // Maps a union's type byte to its member layout, or to nullptr for NONE or an unknown type.
    // Only layouts with a 'u' set it, and dimension_layout uses one function for both of its
    // unions.
    const Layout* (*member)(uint8_t type);
};

// Declared ahead because the constexpr layouts below take these functions' addresses, and the
// function bodies in turn need those layouts.
inline const Layout* quantization_detail(uint8_t type);
inline const Layout* sparse_index_vector(uint8_t type);
inline const Layout* builtin_options(uint8_t type);

constexpr Layout custom_quantization_layout{"CustomQuantization", "b", {}, nullptr};
// "iiilu4" puts scale at 2 as 'i' (32-bit floats share the 4-byte width), zero_point at 3 as 'l',
// the union over 4 and 5, and quantized_dimension at 6, as quant_f says.
constexpr Layout quantization_layout{"QuantizationParameters", "iiilu4", {}, quantization_detail};
constexpr Layout int32_vector_layout{"Int32Vector", "i", {}, nullptr};
constexpr Layout uint16_vector_layout{"Uint16Vector", "h", {}, nullptr};
constexpr Layout uint8_vector_layout{"Uint8Vector", "b", {}, nullptr};
// Scalars at 0 and 1, then two unions over fields 2–3 and 4–5, both resolved by
// sparse_index_vector.
constexpr Layout dimension_layout{"DimensionMetadata", "14uu", {}, sparse_index_vector};
constexpr Layout sparsity_layout{"SparsityParameters", "iiT", {&dimension_layout}, nullptr};
// "i14st1ti": shape 0, type 1 (a byte), buffer 2, a string at 3, quantization 4, a byte at 5,
// sparsity 6 and a 32-bit vector at 7; shape, type, buffer and quantization agree with tensor_f.
constexpr Layout tensor_layout{"Tensor", "i14st1ti", {&quantization_layout, &sparsity_layout}, nullptr};
constexpr Layout operator_layout{"Operator", "4iiub1bi", {}, builtin_options};
// "TiiTs": tensors 0 and operators 3 are the two table vectors, read with tensor_layout and
// operator_layout in that order.
constexpr Layout subgraph_layout{"SubGraph", "TiiTs", {&tensor_layout, &operator_layout}, nullptr};
// "1s44" gives the deprecated code one byte at 0 and builtin_code four bytes at 3, matching
// opcode_f.
constexpr Layout opcode_layout{"OperatorCode", "1s44", {}, nullptr};
constexpr Layout buffer_layout{"Buffer", "b", {}, nullptr};
constexpr Layout metadata_layout{"Metadata", "s4", {}, nullptr};
constexpr Layout tensor_map_layout{"TensorMap", "s4", {}, nullptr};
// Both 'T' fields are read as TensorMap, so children repeats one layout.
constexpr Layout signature_layout{"SignatureDef", "TTss", {&tensor_map_layout, &tensor_map_layout}, nullptr};
// "4TTsTiTT": operator_codes 1, subgraphs 2, buffers 4, metadata_buffer 5 and metadata 6 line up
// with model_f; the five 'T' fields take the five children in order.
constexpr Layout model_layout{"Model",
                              "4TTsTiTT",
                              {&opcode_layout, &subgraph_layout, &buffer_layout, &metadata_layout, &signature_layout},
                              nullptr};

inline const Layout* quantization_detail(uint8_t type)
{
    // Type 1 is the only member of this union; 0 and every other byte give nullptr.
    return type == 1 ? &custom_quantization_layout : nullptr;
}

inline const Layout* sparse_index_vector(uint8_t type)
{
    // Indexed by the union type byte. Slot 0 is NONE, so type 0 yields nullptr, just as an
    // out-of-range type does.
    constexpr const Layout* members[] = {nullptr, &int32_vector_layout, &uint16_vector_layout, &uint8_vector_layout};
    // The bound check stops a type byte from the file, such as 200, from indexing past the four
    // entries.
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
// 103 entries: NONE plus types 1 through 102, the last being CumsumOptions. The count fits in
// uint8_t, like the type byte it bounds.
constexpr uint8_t option_type_count = std::size(option_layouts);

inline const Layout* builtin_options(uint8_t type)
{
    // Type 0 is NONE and gives nullptr, as does any type of 103 or more, so an options_type byte
    // can never index past option_layouts.
    return type > 0 && type < option_type_count ? &option_layouts[type] : nullptr;
}

// ---- builtin operators ------------------------------------------------------

/* Every builtin operator of the schema, by code, with the options type it
 * takes (0: none). */
struct Builtin {
    const char* name;
    // The union type this operator's options must have, as an index into option_layouts. Operators
    // may share one: MAXIMUM and MINIMUM both take 39, and MEAN, SUM and the REDUCE_ operators
    // take 27.
    uint8_t options;
};
// An entry's position is its builtin code: ADD is 0, CONV_2D 3 and CUSTOM 32. Each op:: constant
// below equals the index of its name here.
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
// 129 entries, codes 0 through 128, so a code at or past this value has no entry.
constexpr int32_t builtin_count = static_cast<int32_t>(std::size(builtins));
/* Codes from this one on are only in the 32-bit field; the byte field holds it. */
constexpr int32_t placeholder_code = 127;
// The index of "CUSTOM" in builtins, whose options column is 0: it takes no builtin options.
constexpr int32_t custom_code = 32;

namespace op {
// Each value is the operator's index in builtins, for example conv_2d 3, split_v 102, if_ 118 and
// while_ 119. The trailing underscores avoid the C++ keywords if and while.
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
// One bounded option field of one operator. Several rows share a code, one row per field.
struct FieldRange {
    int32_t code;
    // The field number inside the operator's options table. For CONV_2D, Conv2DOptions "144144"
    // puts stride_w at 1 and dilation_h_factor at 5.
    int field;
    int bytes;  // 1 (an enumeration) or 4
    // The value taken when the field is absent, plus inclusive bounds. For strides, filter sizes,
    // block sizes and splits the fallback 0 lies below min 1, so a missing one is out of range;
    // dilations fall back to 1, which is in range.
    int32_t fallback, min, max;
    const char* name;
};
// Worked cases: a CONV_2D whose stride_w holds 40000 exceeds int16_max (32767), and one whose
// fused_activation_function byte holds 6 exceeds max 5. The padding rows allow a byte of 0 or 1.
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
    // When true, index counts into the operator's outputs; when false, into its inputs.
    bool output;
    int index;
    int rank;
};
// TRANSPOSE_CONV's rows start at input 1 because its input 0 is the output_shape list in
// list_inputs, not an image.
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
    // The index into the filter tensor's shape: 1 is height and 2 is width, as in [out, h, w, in].
    int dimension;
    // The field number of the matching dilation in the options: 5 and 4 for Conv2DOptions, 6 and 5
    // for DepthwiseConv2DOptions, the same numbers option_ranges bounds.
    int dilation_field;
    const char* name;
};
// Worked case: a filter height of 3 with dilation 2 spans (3 - 1) x 2 + 1 = 5. A height of 16385
// with dilation 2 spans 32769, which is past 32767.
constexpr DilatedFilter dilated_filters[] = {
    {op::conv_2d, 1, 5, "height"},           {op::conv_2d, 2, 4, "width"},
    {op::depthwise_conv_2d, 1, 6, "height"}, {op::depthwise_conv_2d, 2, 5, "width"},
};

/* Option fields that name a subgraph. */
struct SubgraphField {
    int32_t code;
    // The field number in the options table; all five rows point at 32-bit fields according to
    // option_layouts (CallOptions "4", IfOptions and WhileOptions "44").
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
    // Which of the operator's inputs holds the constant list.
    int input;
    int of;  // the input whose rank sizes the list
    // How many elements the list must have, counted from the rank of input `of`.
    Count count;
    // The range the list's values must fall in.
    Values values;
    const char* name;
};
// SPLIT is the one row whose list is input 0 with its rank taken from input 1. TRANSPOSE_CONV's
// output_shape (input 0) takes its rank from input 2 and must hold four values.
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
    // Bytes per element: n elements need n x bytes, so 6 INT64 values take 48 bytes.
    uint8_t bytes;
    bool per_channel;  // per-channel quantisation accepted
};
/* By schema value. STRING's data has no fixed size: one byte per element. */
constexpr TensorType tensor_types[] = {
    {"FLOAT32", 4, false}, {"FLOAT16", 2, false}, {"INT32", 4, true},     {"UINT8", 1, false},
    {"INT64", 8, true},    {"STRING", 1, false},  {"BOOL", 1, false},     {"INT16", 2, true},
    {"COMPLEX64", 8, false}, {"INT8", 1, true},   {"FLOAT64", 8, false},  {"COMPLEX128", 16, false},
};
// Schema values that index tensor_types: slot 2 is INT32, 4 is INT64 and 5 is STRING.
constexpr int8_t type_int32 = 2, type_int64 = 4, type_string = 5;

} // namespace tflite_schema

#endif
