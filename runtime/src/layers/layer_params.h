/* A layer's parameters, read once when the model loads: one typed record per
 * layer, by the parse its kind's registry row names (layers/layer_kinds.h).
 * The shape check and the step read the record; neither looks a parameter up
 * by name.  The record keeps what the model stores, right or wrong (a key that
 * is present but lacks the field its kind is read from, a list shorter than
 * needed): refusing is the step's, with its own message, as before. */
#ifndef KESTRUNE_LAYERS_LAYER_PARAMS_H
#define KESTRUNE_LAYERS_LAYER_PARAMS_H

#include <stddef.h>
#include <stdint.h>

/* Entries a list read by NHWC position must have: entries 1 (H) and 2 (W)
 * are the ones read, so three; a fourth (C) that is missing reads as the
 * list's fill (1 for strides, kernel sizes and dilations, 0 for pads).  The
 * OpenVX builder holds lists to the same rule. */
#define KESTRUNE_NHWC_LIST_MIN 3

/* A list parameter: its `shape` vector, in the model bytes (entries read with
 * param_list_at).  `list` is NULL when the parameter carries no vector. */
struct ListParam {
    const int32_t* list;
    uint32_t count;
    bool present;
};

/* An integer parameter: element 0 of `data_i16` when `has`. */
struct IntParam {
    bool present;
    bool has;
    int16_t value;
};

/* A real parameter: element 0 of `data_f32` when `has`. */
struct RealParam {
    bool present;
    bool has;
    float value;
};

/* A string parameter: string 0 of `data_str`, NULL when it has none. */
struct TextParam {
    bool present;
    const char* text;
};

/* Lists that replace the computed quantised multipliers and shifts. */
struct QuantLists {
    ListParam multiplier, shifts;
};

/* conv2d, deconv2d, pool2d. */
struct WindowParams {
    ListParam strides, ksize, dilations, head, tail;
    IntParam groups;
    TextParam activation, pooling;
    QuantLists quant;
};

/* matmul, dense, linear. */
struct MatrixParams {
    bool transpose_a, transpose_b; /* by presence */
    TextParam activation;
    QuantLists quant;
};

/* pad, with the next layer's "alt_input" (absent when there is no next
 * layer): a next layer that reads the pad's input itself absorbs the pad. */
struct PadParams {
    ListParam head, tail;
    RealParam value;
    IntParam next_alt_input;
};

/* slice, shuffle and the reductions. */
struct AxesParams {
    ListParam axes, head, tail;
};

struct ConcatParams {
    IntParam axis;
};

struct ResizeParams {
    IntParam mode, align_corners, half_pixel_centers;
};

/* fill "value", rsqrt "epsilon", leaky_relu "alpha". */
struct RealOnlyParams {
    RealParam value;
};

/* swish: "beta" and "hard", by presence. */
struct SwishParams {
    bool beta, hard;
};

struct UserOpParams {
    TextParam opname;
};

/* One layer's record; the member is its kind's (zero for a kind without
 * parameters).  "alt_input", the layer a windowed or matrix layer reads
 * instead of input 0, is outside: the load checks it for every kind that
 * writes while it reads. */
struct LayerParams {
    IntParam alt_input;
    union {
        WindowParams window;
        MatrixParams matrix;
        PadParams pad;
        AxesParams axes;
        ConcatParams concat;
        ResizeParams resize;
        RealOnlyParams real;
        SwishParams swish;
        UserOpParams user_op;
    };
};

/* Where a parse reads: the layer's `parameters` vector (NULL when absent),
 * and the next layer's, NULL for the last layer. */
struct ParamSource {
    const uint8_t* parameters;
    const uint8_t* next_parameters;
    bool has_next;
};

/* The parses of the registry rows, each filling its member of a zeroed
 * record. */
void parse_window_params(const ParamSource& s, LayerParams& p);
void parse_matrix_params(const ParamSource& s, LayerParams& p);
void parse_pad_params(const ParamSource& s, LayerParams& p);
void parse_axes_params(const ParamSource& s, LayerParams& p);
void parse_concat_params(const ParamSource& s, LayerParams& p);
void parse_resize_params(const ParamSource& s, LayerParams& p);
void parse_fill_params(const ParamSource& s, LayerParams& p);
void parse_rsqrt_params(const ParamSource& s, LayerParams& p);
void parse_leaky_relu_params(const ParamSource& s, LayerParams& p);
void parse_swish_params(const ParamSource& s, LayerParams& p);
void parse_user_op_params(const ParamSource& s, LayerParams& p);

/* Entry i of a list read in place (model bytes need not be host-aligned). */
int32_t param_list_at(const int32_t* list, size_t i);

/* A list read by NHWC position: true with its first min(count, 4) entries in
 * out[] (the rest `fill`) when it is present with `need` entries or more. */
bool list4(const ListParam& l, size_t need, int32_t fill, int32_t out[4]);

#endif
