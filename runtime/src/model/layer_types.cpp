/* Names of the layer type codes, as nn_model_layer_type reports them: the
 * registry's (layers/layer_kinds.h). */
#include "layers/layer_kinds.h"
#include "model/model_internal.h"

const char* nn_layer_type_name(int code)
{
    const kestrune::LayerKind* kind = kestrune::layer_kind(code);
    return kind ? kind->name : "";
}
