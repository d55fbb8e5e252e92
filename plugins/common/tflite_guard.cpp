/* The TensorFlow Lite model check: the whole file verified as a flatbuffer
 * against the tables of the TensorFlow Lite 2.4 schema (read here by field
 * number, no generated schema code), then every index, builtin code, option
 * table, stride, constant shape list, quantisation and tensor size that Arm
 * NN's parser or TensorFlow Lite would trust.
 *
 * Every fact about the format is one constexpr table of tflite_schema.h. */
#include "model_guard.h"
#include "tflite_schema.h"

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
    // Field number id sits after the vtable's two leading voffsets (vtable size and table size),
    // so id 0 maps to slot 4 and id 3 to slot 10.
    return static_cast<flatbuffers::voffset_t>(4 + 2 * id);
}

// ---- reading tables by field number -----------------------------------------

template <class T>
T scalar(const Table* t, int id, T fallback)
{
    // GetField yields fallback when the field is absent from the vtable, so every default of the
    // schema must be passed in by the caller.
    return t->GetField<T>(slot(id), fallback);
}
template <class T>
const Vector<T>* vector(const Table* t, int id)
{
    // GetPointer yields null for an absent field; callers that index the result first check it or
    // go through count().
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
    // An absent vector counts as empty, so optional lists can be looped or size-compared without a
    // null test.
    return v ? v->size() : 0;
}

using namespace tflite_schema;

// ---- the check --------------------------------------------------------------

class Check {
public:
    // reason is held by reference and written only through refuse(), so it keeps whatever the
    // caller had when the model passes.
    Check(const uint8_t* bytes, size_t size, std::string& reason) : bytes_(bytes), size_(size), reason_(reason) {}

    bool run()
    {
        // The size test comes first so that BufferHasIdentifier, which reads bytes 4 to 7 after
        // the root offset, never reads past a short buffer; a null buffer arrives here with size 0
        // and stops at this test.
        if (size_ < 8 || !flatbuffers::BufferHasIdentifier(bytes_, "TFL3"))
            return refuse("not a TensorFlow Lite file (no \"TFL3\" identifier)");
        // The flatbuffers Verifier accepts only buffers below FLATBUFFERS_MAX_BUFFER_SIZE, so
        // larger files are refused before one is built.
        if (size_ >= FLATBUFFERS_MAX_BUFFER_SIZE)
            return refuse("file of " + std::to_string(size_) + " bytes, above the 2 GiB of a flatbuffer");
        // Fields are read in place through pointers into this buffer, so the base must be aligned
        // for the 8-byte scalars the schema can hold.
        if (reinterpret_cast<uintptr_t>(bytes_) % 8 != 0)
            return refuse("model bytes not 8-byte aligned in memory");
        Verifier verifier(bytes_, size_);
        // VerifyOffset checks that the leading root offset is aligned and points inside the
        // buffer, and returns 0 when it does not.
        const uoffset_t root = verifier.VerifyOffset(0);
        if (root == 0)
            return refuse("not a valid flatbuffer (root offset out of bounds)");
        model_ = reinterpret_cast<const Table*>(bytes_ + root);
        // This walks the whole model_layout tree once; every later read of a listed field then
        // stays inside verified bytes, which is what lets the semantic checks below read without
        // bounds tests.
        if (!verify(verifier, model_, model_layout))
            return refuse(std::string("not a valid flatbuffer (") + failed_in_ +
                          " table out of bounds, misaligned or nested too deeply)");
        // model() fills opcodes_, subgraphs_ and buffers_, which opcodes() and subgraphs() rely
        // on, and the && stops at the first refusal so reason_ holds exactly one message.
        return model() && opcodes() && subgraphs();
    }

private:
    using uoffset_t = flatbuffers::uoffset_t;

    const uint8_t* bytes_;
    size_t size_;
    std::string& reason_;
    // Name of the innermost layout whose verification failed, reported in the structural error
    // message.
    const char* failed_in_ = "";
    const Table* model_ = nullptr;
    const Vector<Offset<Table>>* opcodes_ = nullptr;
    const Vector<Offset<Table>>* subgraphs_ = nullptr;
    const Vector<Offset<Table>>* buffers_ = nullptr;
    const Vector<Offset<Table>>* tensors_ = nullptr;  // of the subgraph being checked
    std::string where_;                                // "subgraph 1 " when there are several

    // Always returns false, so each check can end with return refuse(...); the subgraph prefix in
    // where_ is added here.
    bool refuse(const std::string& why)
    {
        reason_ = where_ + why;
        return false;
    }

    // -- structure --

    bool verify(Verifier& v, const Table* t, const Layout& layout)
    {
        // Recursion fails innermost first, so the deepest failing layout sets failed_in_ and the
        // enclosing layouts, finding it already set, leave it alone.
        if (!verify_fields(v, t, layout)) {
            if (!*failed_in_)
                failed_in_ = layout.name;
            return false;
        }
        return true;
    }

    // layout.fields holds one character per field number in order, and layout.children holds the
    // inner layouts of the 't' and 'T' fields in the order they occur; a character matching no
    // case leaves its field unverified.
    bool verify_fields(Verifier& v, const Table* t, const Layout& layout)
    {
        // VerifyTableStart checks the table's vtable and counts one level of depth, which EndTable
        // releases at the end.
        if (!t->VerifyTableStart(v))
            return false;
        // Cursor into layout.children, advanced once per 't' or 'T' character whether or not the
        // field is present, so children stay in step with fields.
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
            // VerifyOffset checks the offset stored in the table, VerifyVector then checks the
            // length and element bytes; an absent vector passes both.
            case 'b': ok = t->VerifyOffset(v, s) && v.VerifyVector(vector<uint8_t>(t, id)); break;
            case 'h': ok = t->VerifyOffset(v, s) && v.VerifyVector(vector<uint16_t>(t, id)); break;
            case 'i': ok = t->VerifyOffset(v, s) && v.VerifyVector(vector<uint32_t>(t, id)); break;
            case 'l': ok = t->VerifyOffset(v, s) && v.VerifyVector(vector<uint64_t>(t, id)); break;
            case 's': ok = t->VerifyOffset(v, s) && v.VerifyString(t->GetPointer<const String*>(s)); break;
            case 't': {
                const Layout& inner = *layout.children[child++];
                ok = t->VerifyOffset(v, s);
                // An absent sub-table is allowed; only a present one is descended into.
                if (ok && table(t, id))
                    ok = verify(v, table(t, id), inner);
                break;
            }
            case 'T': {
                const Layout& inner = *layout.children[child++];
                // The vector of offsets is checked first, then each table it points to against the
                // same inner layout.
                ok = t->VerifyOffset(v, s) && v.VerifyVector(tables(t, id));
                if (ok && tables(t, id))
                    for (const Table* item : *tables(t, id))
                        if (!(ok = verify(v, item, inner)))
                            break;
                break;
            }
            case 'u': {
                // A union takes two field numbers, its type byte at id and its value offset at id
                // + 1, but only one character of fields; with fields "4u1" the '1' describes field
                // 3.
                ok = t->VerifyField<uint8_t>(v, s, 1) && t->VerifyOffset(v, slot(id + 1));
                const Table* value = ok ? table(t, id + 1) : nullptr;
                if (value) {
                    // layout.member maps the union's type byte to the layout of its value; an
                    // unknown type with a value present is refused.
                    const Layout* inner = layout.member(scalar<uint8_t>(t, id, 0));
                    ok = inner && verify(v, value, *inner);
                }
                // Together with the loop's own ++id this skips the value slot just checked.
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
        // An empty buffer list passes here, but then every tensor's buffer index is refused later;
        // data() reads buffers_ without a null test, so its absence must stop the check here.
        if (!buffers_)
            return refuse("no buffer list");
        // Metadata buffer indices are signed, so negatives are refused along with indices past the
        // end.
        if (const auto* list = vector<int32_t>(model_, model_f::metadata_buffer))
            for (int32_t b : *list)
                if (b < 0 || static_cast<size_t>(b) >= buffers_->size())
                    return refuse("metadata buffer " + std::to_string(b) + " of " + std::to_string(buffers_->size()));
        if (const auto* list = tables(model_, model_f::metadata))
            for (const Table* m : *list) {
                // The buffer field defaults to 0, so with an empty buffer list even a metadata
                // entry with no buffer set is refused.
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
        // The byte field is read as int8, so stored values 128 to 255 come out negative and are
        // refused below.
        const int32_t old_code = scalar<int8_t>(opcode, opcode_f::deprecated_builtin_code, 0);
        const int32_t new_code = scalar<int32_t>(opcode, opcode_f::builtin_code, 0);
        // Only new_code is bounded by builtin_count here; old_code, once non-negative, can only
        // matter through the max below.
        if (old_code < 0 || new_code < 0 || new_code >= builtin_count) {
            // The message shows new_code when that is the value out of range, otherwise old_code.
            why = "builtin code " + std::to_string(new_code < 0 || new_code >= builtin_count ? new_code : old_code) +
                  " outside 0.." + std::to_string(builtin_count - 1);
            return -1;
        }
        // A file that sets only the byte field (new_code 0) gets code = old_code, which passes as
        // long as old_code is below placeholder_code; with both set, the larger wins and the byte
        // must equal it or placeholder_code.
        const int32_t code = std::max(old_code, new_code);
        if (old_code != std::min(code, placeholder_code)) {
            why = "builtin codes " + std::to_string(old_code) + " and " + std::to_string(new_code) + " disagree";
            return -1;
        }
        return code;
    }

    bool opcodes()
    {
        // opcodes_ is non-null and non-empty here because model() refused otherwise.
        for (uoffset_t i = 0; i < opcodes_->size(); ++i) {
            const Table* opcode = opcodes_->Get(i);
            std::string why;
            const int32_t code = builtin_code(opcode, why);
            if (code < 0)
                return refuse("operator code " + std::to_string(i) + ": " + why);
            const String* name = opcode->GetPointer<const String*>(slot(opcode_f::custom_code));
            // Both an absent name and a zero-length one are refused, so custom() can later
            // dereference the name unguarded.
            if (code == custom_code && (!name || name->size() == 0))
                return refuse("operator code " + std::to_string(i) + ": custom operator without a name");
        }
        return true;
    }

    bool subgraphs()
    {
        for (uoffset_t s = 0; s < subgraphs_->size(); ++s) {
            // The prefix is set only with several subgraphs and cleared after the last, so
            // single-subgraph messages carry none.
            if (subgraphs_->size() > 1)
                where_ = "subgraph " + std::to_string(s) + " ";
            const Table* subgraph = subgraphs_->Get(s);
            tensors_ = tables(subgraph, subgraph_f::tensors);
            const auto* operators = tables(subgraph, subgraph_f::operators);
            if (!tensors_ || !operators)
                return refuse(!tensors_ ? "no tensor list" : "no operator list");
            // Tensors are checked before operators because operation() and list_input() rely on
            // their types, buffer indices and buffer sizes being already known good.
            for (uoffset_t t = 0; t < tensors_->size(); ++t)
                if (!tensor(t))
                    return false;
            // Subgraph inputs and outputs may not use -1; only operator inputs may mark an omitted
            // tensor that way.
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
        // An absent list passes; each entry must index tensors_, which holds the current
        // subgraph's tensors only.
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
        // The buffer index is not bounded here; callers reach data() only for tensors whose index
        // tensor() has already checked.
        const Table* buffer = buffers_->Get(scalar<uint32_t>(tensor, tensor_f::buffer, 0));
        const Vector<uint8_t>* bytes = vector<uint8_t>(buffer, buffer_f::data);
        // A buffer whose data is absent or empty counts as no constant, so a null result means the
        // tensor is filled at run time.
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
        // Only rank-1 INT32 or INT64 tensors may have a zero extent; shape [0] passes, while [2,
        // 0] or a float [0] is refused.
        const bool list = (type == type_int32 || type == type_int64) && count(dims) == 1;
        // The running product starts at the element size and is tested after each dimension; for
        // example, element size 4 and shape [2, 3] give 4·2·3 = 24 bytes, and a tensor with no
        // shape needs one element.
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
        // STRING buffers are skipped because their contents are not sized by element count; a
        // buffer longer than the shape needs passes, only a shorter one is refused.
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
        // Scales and zero points must pair up one to one; zero or one of each is per-tensor
        // quantisation and needs no dimension.
        if (scales != zeros)
            return refuse(name + " has " + std::to_string(scales) + " scales and " + std::to_string(zeros) +
                          " zero points");
        if (scales <= 1)
            return true;
        const int32_t dimension = scalar<int32_t>(q, quant_f::quantized_dimension, 0);
        const size_t rank = count(shape(t));
        // A rank-0 tensor refuses every dimension, so per-channel quantisation needs a shape.
        if (dimension < 0 || static_cast<size_t>(dimension) >= rank)
            return refuse(name + " is quantised along dimension " + std::to_string(dimension) + " of " +
                          std::to_string(rank));
        // shape(t) is non-null here since rank exceeds dimension, which is at least 0; for shape
        // [8, 3, 3, 4] along dimension 0 there must be 8 scales.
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
        // code is never -1 here because opcodes() refused every bad operator code before the
        // subgraphs are walked, so builtins[code] stays in range.
        const int32_t code = builtin_code(opcode, unused);
        name += std::string(" (") + builtins[code].name + ")";

        const Vector<int32_t>* inputs = vector<int32_t>(o, operator_f::inputs);
        // Each c_str() comes from a temporary that lives until the end of the full expression, so
        // the pointer outlives its tensor_list call.
        if (!tensor_list(inputs, (name + " reads").c_str(), true) ||
            !tensor_list(vector<int32_t>(o, operator_f::outputs), (name + " writes").c_str(), false) ||
            !tensor_list(vector<int32_t>(o, operator_f::intermediates), (name + " has intermediate").c_str(), false))
            return false;

        const uint8_t type = scalar<uint8_t>(o, operator_f::options_type, 0);
        const Table* options = table(o, operator_f::options);
        const uint8_t wanted = builtins[code].options;
        // Options type 0 is accepted for any operator; any other type must equal the one the
        // builtin takes, and the message bounds type before indexing option_layouts.
        if (type != 0 && type != wanted)
            return refuse(name + " has " + (type < option_type_count ? option_layouts[type].name : "unknown") +
                          " options, it takes " + (wanted ? option_layouts[wanted].name : "none"));
        // Arm NN's parser reads the options of every operator whose options
        // have fields; those with none it never reads.
        if (wanted != 0 && !options && (type != 0 || *option_layouts[wanted].fields))
            return refuse(name + " has no " + option_layouts[wanted].name);

        // Custom operators carry no builtin options, so the option, subgraph, rank and list rules
        // are not applied to them.
        if (code == custom_code)
            return custom(name, opcode, o);
        for (const FieldRange& f : option_ranges)
            if (f.code == code) {
                // One-byte option fields are read as int8 and the rest as int32, each with the
                // table's own fallback for an absent field.
                const int32_t value = f.bytes == 1 ? scalar<int8_t>(options, f.field, static_cast<int8_t>(f.fallback))
                                                   : scalar<int32_t>(options, f.field, f.fallback);
                if (value < f.min || value > f.max)
                    return refuse(name + " has " + f.name + " " + std::to_string(value));
            }
        for (const SubgraphField& f : subgraph_fields)
            if (f.code == code) {
                // Each field named in subgraph_fields must index an existing subgraph; an absent
                // field reads as 0.
                const int32_t value = scalar<int32_t>(options, f.field, 0);
                if (value < 0 || static_cast<size_t>(value) >= subgraphs_->size())
                    return refuse(name + " calls subgraph " + std::to_string(value) + " of " +
                                  std::to_string(subgraphs_->size()));
            }
        const Vector<int32_t>* outputs = vector<int32_t>(o, operator_f::outputs);
        for (const RankRule& r : rank_rules)
            if (r.code == code) {
                // rank_of gives -1 for an input or output that is missing or -1, which is refused
                // before the rank is compared.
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
                // A filter of extent k with dilation d covers (k - 1)·d + 1 positions, so k = 3
                // and d = 2 spread over 5; int64 keeps the product of two int32 values from
                // overflowing.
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
        // custom_name is non-null because opcodes() refused custom operator codes without a name.
        for (const char* needing : custom_ops_needing_options)
            if (custom_name->str() == needing && count(vector<uint8_t>(o, operator_f::custom_options)) == 0)
                return refuse(name + " " + needing + " has no custom options");
        return true;
    }

    /* The rank of an operator's input or output, or -1 when it is not there. */
    int64_t rank_of(const Vector<int32_t>* inputs, int input) const
    {
        // Tensor indices in the list were already bounded by tensor_list, so only the position and
        // the -1 marker need testing; a tensor without a shape has rank 0.
        if (static_cast<size_t>(input) >= count(inputs) || inputs->Get(static_cast<uoffset_t>(input)) < 0)
            return -1;
        return static_cast<int64_t>(count(shape(tensors_->Get(static_cast<uoffset_t>(inputs->Get(input))))));
    }

    bool list_input(const std::string& op_name, const Vector<int32_t>* inputs, const ListInput& l)
    {
        const std::string name = op_name + " " + l.name;
        const int64_t rank = rank_of(inputs, l.of);
        // l.input is the list tensor and l.of the tensor whose rank sizes it; the message names
        // whichever is absent, l.of first.
        if (rank_of(inputs, l.input) < 0 || rank < 0)
            return refuse(op_name + " lacks its " + (rank < 0 ? "input " + std::to_string(l.of) : l.name));
        const Table* t = tensors_->Get(static_cast<uoffset_t>(inputs->Get(l.input)));
        const int8_t type = scalar<int8_t>(t, tensor_f::type, 0);
        // type was bounded by tensor() when the subgraph's tensors were checked, so
        // tensor_types[type] is in range.
        if (type != type_int32 && type != type_int64)
            return refuse(name + " is of type " + tensor_types[type].name + ", not INT32 or INT64");
        const Vector<uint8_t>* bytes = data(t);
        if (!bytes)
            return refuse(name + " is not a constant (no buffer)");
        // Its shape: a list, or [n, 2] for pairs; the tensor check has
        // already matched the buffer to it.
        const Vector<int32_t>* dims = shape(t);
        const bool pairs = l.count == Count::rank_by_2 || l.count == Count::spatial_by_2;
        // n is the element count; a tensor with no shape gives n = 1.
        int64_t n = 1;
        for (uoffset_t d = 0; d < count(dims); ++d)
            n *= dims->Get(d);
        // A plain list may have rank 0 or 1; pairs need exactly [n, 2], as paddings of a rank-4
        // input are [4, 2], giving n = 8 = rank·2.
        if (count(dims) > (pairs ? 2u : 1u) || (pairs && (count(dims) != 2 || dims->Get(1) != 2)))
            return refuse(name + " has rank " + std::to_string(count(dims)) + (pairs ? ", not [n,2]" : ", not a list"));
        // Rank minus batch and channel dimensions, so a rank-4 input has 2 spatial dimensions.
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
        // up_to_rank takes 1 to rank values, and at least 1 even for a rank-0 input; every other
        // count must match exactly.
        if (l.count == Count::up_to_rank ? (n < 1 || n > std::max<int64_t>(rank, 1)) : n != wanted)
            return refuse(name + " holds " + std::to_string(n) + " values for an input of rank " +
                          std::to_string(rank));
        // The element size picks 4- or 8-byte reads; tensor() already matched the buffer to n
        // elements of it, so reads stay inside.
        const size_t element = tensor_types[type].bytes;
        for (int64_t i = 0; i < n; ++i) {
            int64_t value = 0;
            if (element == 4) {
                int32_t v32;
                // memcpy reads each value without assuming the buffer's data is aligned for int32
                // or int64.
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
        // Axes run from -rank to rank - 1, so rank 3 accepts -3 to 2, and rank 0 accepts 0 alone.
        case Values::axis: return value >= -rank && value < std::max<int64_t>(rank, 1);
        // The axis of an output one rank larger, so rank 3 accepts -4 to 3.
        case Values::axis_of_expanded: return value >= -(rank + 1) && value <= rank;
        case Values::permutation: return value >= 0 && value < rank;
        case Values::nonzero: return value != 0;
        case Values::positive: return value >= 1;
        }
        // Reached only for a Values value outside the cases above.
        return false;
    }
};

}  // namespace

bool guard_tflite_model(const uint8_t* bytes, size_t size, std::string& reason)
{
    // A null buffer is given size 0 so run() refuses it at the size test without reading it.
    if (!bytes)
        size = 0;
    return Check(bytes, size, reason).run();
}
