/* The parameter parses of the layer kinds: each key looked up once, by exact
 * name, and read from the one field its kind of value lives in. */
#include "layers/layer_params.h"

#include <string.h>

#include "kestrune/kfm_schema.h"
#include "kestrune/nn.h"
#include "model/model_internal.h"

namespace {

// The key is looked up by its exact name through the parameter index. Every reader below treats a
// null result as the key being absent.
const void* find(const uint8_t* parameters, const char* key)
{
    return layer_parameter_at(parameters, layer_parameter_index(parameters, key));
}

ListParam read_list(const uint8_t* parameters, const char* key)
{
    // The struct is zero-initialised, so an absent key leaves present false, list null and count
    // 0.
    ListParam l{};
    const void* p = find(parameters, key);
    if (!p)
        return l;
    l.present = true;
    size_t n = 0;
    l.list = nn_model_parameter_shape(p, &n);
    // A key that is present but has no shape vector keeps present true with count 0. That lets a
    // required list tell "missing" apart from "too short".
    l.count = l.list ? (uint32_t)n : 0;
    return l;
}

IntParam read_int(const uint8_t* parameters, const char* key)
{
    IntParam v{};
    const void* p = find(parameters, key);
    if (!p)
        return v;
    v.present = true;
    size_t n = 0;
    const int16_t* d = nn_model_parameter_data_i16(p, &n);
    // `has` is set only when data_i16 holds at least one element, and only element 0 is read. The
    // read goes through kfm_load_u16 because model bytes need not be aligned.
    if (d && n > 0) {
        v.has = true;
        // The raw 16 bits are reinterpreted as signed, so stored bits 0xFFFF read as -1.
        v.value = (int16_t)kfm_load_u16(d);
    }
    return v;
}

RealParam read_real(const uint8_t* parameters, const char* key)
{
    RealParam v{};
    const void* p = find(parameters, key);
    if (!p)
        return v;
    v.present = true;
    size_t n = 0;
    const float* d = nn_model_parameter_data_f32(p, &n);
    if (d && n > 0) {
        v.has = true;
        // The float is loaded as its 32 raw bits and then copied into `value` with memcpy. This
        // avoids both an unaligned float read and type punning through a pointer.
        uint32_t bits = kfm_load_u32(d);
        memcpy(&v.value, &bits, sizeof v.value);
    }
    return v;
}

TextParam read_text(const uint8_t* parameters, const char* key)
{
    TextParam v{};
    const void* p = find(parameters, key);
    if (!p)
        return v;
    v.present = true;
    // `text` is null when the parameter carries no string while present stays true.
    // layer_activation relies on this to give the missing-data message rather than treating the
    // key as absent.
    v.text = nn_model_parameter_data_str(p, 0);
    return v;
}

// These flags go by presence only; the stored value is never read, so a stored 0 still counts as
// true.
bool present(const uint8_t* parameters, const char* key) { return find(parameters, key) != nullptr; }

QuantLists read_quant(const uint8_t* parameters)
{
    return QuantLists{read_list(parameters, "multiplier"), read_list(parameters, "shifts")};
}

} // namespace

void parse_window_params(const ParamSource& s, LayerParams& p)
{
    WindowParams& w = p.window;
    w.strides = read_list(s.parameters, "strides");
    w.ksize = read_list(s.parameters, "ksize");
    w.dilations = read_list(s.parameters, "dilations");
    w.head = read_list(s.parameters, "head");
    w.tail = read_list(s.parameters, "tail");
    w.groups = read_int(s.parameters, "groups");
    // "alt_input" goes into the field outside the union, where the load checks it for every kind
    // that writes while it reads.
    p.alt_input = read_int(s.parameters, "alt_input");
    w.activation = read_text(s.parameters, "activation");
    w.pooling = read_text(s.parameters, "pooling");
    w.quant = read_quant(s.parameters);
}

void parse_matrix_params(const ParamSource& s, LayerParams& p)
{
    MatrixParams& m = p.matrix;
    m.transpose_a = present(s.parameters, "transpose_a");
    m.transpose_b = present(s.parameters, "transpose_b");
    m.activation = read_text(s.parameters, "activation");
    p.alt_input = read_int(s.parameters, "alt_input");
    m.quant = read_quant(s.parameters);
}

void parse_pad_params(const ParamSource& s, LayerParams& p)
{
    PadParams& d = p.pad;
    d.head = read_list(s.parameters, "head");
    d.tail = read_list(s.parameters, "tail");
    d.value = read_real(s.parameters, "value");
    // For the last layer has_next is false, so next_alt_input stays zeroed with present false, and
    // no next layer can absorb the pad.
    if (s.has_next)
        d.next_alt_input = read_int(s.next_parameters, "alt_input");
}

void parse_axes_params(const ParamSource& s, LayerParams& p)
{
    AxesParams& a = p.axes;
    a.axes = read_list(s.parameters, "axes");
    a.head = read_list(s.parameters, "head");
    a.tail = read_list(s.parameters, "tail");
}

void parse_concat_params(const ParamSource& s, LayerParams& p) { p.concat.axis = read_int(s.parameters, "axis"); }

void parse_resize_params(const ParamSource& s, LayerParams& p)
{
    ResizeParams& r = p.resize;
    r.mode = read_int(s.parameters, "mode");
    r.align_corners = read_int(s.parameters, "align_corners");
    r.half_pixel_centers = read_int(s.parameters, "half_pixel_centers");
}

// fill, rsqrt and leaky_relu share RealOnlyParams, each reading its own key ("value", "epsilon",
// "alpha") into the same member.
void parse_fill_params(const ParamSource& s, LayerParams& p) { p.real.value = read_real(s.parameters, "value"); }
void parse_rsqrt_params(const ParamSource& s, LayerParams& p) { p.real.value = read_real(s.parameters, "epsilon"); }
void parse_leaky_relu_params(const ParamSource& s, LayerParams& p)
{
    p.real.value = read_real(s.parameters, "alpha");
}

void parse_swish_params(const ParamSource& s, LayerParams& p)
{
    p.swish.beta = present(s.parameters, "beta");
    p.swish.hard = present(s.parameters, "hard");
}

void parse_user_op_params(const ParamSource& s, LayerParams& p) { p.user_op.opname = read_text(s.parameters, "opname"); }

// `i` is not checked against the list's count; callers keep it below count.
int32_t param_list_at(const int32_t* list, size_t i) { return kfm_load_i32(list + i); }

// Example: strides {1,2,2} with need 3 and fill 1 gives out {1,2,2,1}. A list of five entries
// copies only its first four.
bool list4(const ListParam& l, size_t need, int32_t fill, int32_t out[4])
{
    // An absent list and a list that is too short both return false, so a caller that must report
    // which case it was has to look at l.present itself.
    if (!l.present || l.count < need)
        return false;
    for (size_t i = 0; i < 4; ++i)
        out[i] = i < l.count ? param_list_at(l.list, i) : fill;
    return true;
}
