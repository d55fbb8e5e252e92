/* The layer-kind registry: one row per named layer type code, holding all the
 * runtime knows of the kind: its name, how the load makes its tensor, the
 * parse of its parameters, its shape rule, its step, and whether its operator
 * writes its output while it still reads its inputs.  The load, the shape
 * check, the step and the type names read the row; nothing else switches on
 * the code.  (The OpenVX graph builder keeps its own table by the same codes,
 * and its tests hold it to this one.) */
#ifndef KESTRUNE_LAYERS_LAYER_KINDS_H
#define KESTRUNE_LAYERS_LAYER_KINDS_H

#include <stddef.h>
#include <stdint.h>

#include "context/step.h"
#include "kestrune/nn.h"
#include "layers/layer_params.h"

struct layer_call;

namespace kestrune {

struct Extents;

/* The largest type code with a name (final); codes past it, and below 0, have
 * no row. */
constexpr int kLastLayerCode = NN_LAYER_FINAL;

/* How the load makes a layer's tensor. */
enum class LayerTensor : uint8_t {
    activation, /* a view into the pool at its offset, else memory of its own */
    constant,   /* a view of its "data" inside the model bytes */
    view,       /* a view of input 0's bytes, typed as input 0 (copy, fill) */
    retyped,    /* a view of input 0's bytes, typed by its own datatype (reshape) */
};

/* Why a layer's declared shape cannot follow from its inputs and parameters,
 * NULL when it can (or the rule does not apply: the step refuses what the
 * rule cannot read). */
using ShapeRule = const char* (*)(const layer_call& c, const Extents& out);

/* A parse of the layer's parameters into its record (zeroed before). */
using ParamParse = void (*)(const ParamSource& s, LayerParams& p);

/* A load step after the tensor is made: (context, layer, its tensor, its
 * name) -> status. */
using LoadHook = int (*)(nn_context* ctx, size_t layer, nn_tensor* t, const char* name);

struct LayerKind {
    int code;
    const char* name;
    LayerTensor tensor;
    uint8_t view_inputs;       /* inputs a view needs (copy 2) */
    bool source;               /* input, constant, variable: a run starts past the leading ones */
    bool writes_while_reading; /* its output may not be one of its inputs */
    ParamParse parse;          /* NULL: no parameters */
    ShapeRule shape;           /* NULL: no rule */
    nn_layer_handler step;     /* NULL: nothing runs it (status 5) */
    LoadHook load;             /* NULL: none */
};

/* The row of a type code, NULL for a code without a name. */
const LayerKind* layer_kind(int code);

/* Every row, in ascending code order. */
const LayerKind* layer_kinds(size_t* count);

} // namespace kestrune

#endif
