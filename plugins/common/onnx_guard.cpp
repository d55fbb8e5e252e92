/* The ONNX model check: a reader of protobuf's wire format that walks a
 * ModelProto the way ONNX Runtime's parser will, field by field, and refuses
 * what would let the model read a file, nest without end or claim a huge
 * tensor. It never allocates from a size the file claims (only names for
 * the reason, joined paths and a record a model function are built), each
 * byte is read a bounded number of times, and messages may nest kMaxNesting
 * deep at most.  What it knows of onnx.proto is onnx_schema.h. */
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "model_guard.h"
#include "onnx_schema.h"

namespace {

/* Protobuf allows 100 nested messages; a valid model at the graph-depth
 * bound nests about 40 deep (model, graph, node, attribute, graph, ...). */
constexpr int kMaxNesting = 64;

/* Wire types; groups (3, 4) and the reserved 6 and 7 are refused. */
enum Wire : uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

struct Bytes {
    const uint8_t* p = nullptr;
    size_t n = 0;

    bool equals(const char* text) const { return n == std::strlen(text) && (n == 0 || std::memcmp(p, text, n) == 0); }
};

struct Field {
    uint32_t number = 0;
    uint8_t wire = 0;
    uint64_t value = 0; /* varint and fixed fields */
    Bytes bytes;        /* length-delimited fields */
};

using namespace onnx_schema;

/* Reads one varint at p (at most 10 bytes, the tenth 0 or 1); false when
 * truncated or too long. */
bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t& v)
{
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end)
            return false;
        uint8_t b = *p++;
        if (shift == 63 && b > 1)
            return false;
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

/* An element count and its byte size, kept exact up to 2^64. */
struct Extent {
    uint64_t count = 1;
    bool negative = false;
    bool overflow = false;

    void times(int64_t d)
    {
        if (d < 0) {
            negative = true;
            return;
        }
        if (__builtin_mul_overflow(count, uint64_t(d), &count))
            overflow = true;
    }
    /* Bytes of `count` elements of `bits` each; false on overflow. */
    bool bytes(uint64_t bits, uint64_t& out) const
    {
        uint64_t total = 0;
        if (overflow || __builtin_mul_overflow(count, bits, &total))
            return false;
        out = total / 8 + (total % 8 ? 1 : 0);
        return true;
    }
};

class Guard {
public:
    Guard(const uint8_t* base, const model_guard_source& source, std::string& reason)
        : base_(base), source_(source), reason_(reason)
    {
    }

    bool model(Bytes m)
    {
        /* The model's functions first: a call nests their subgraphs too. */
        if (!walk(m, kModel, [&](const Field& f) { return f.number != 25 || declare_function(f.bytes); }))
            return false;
        std::sort(functions_.begin(), functions_.end(),
                  [](const Function& a, const Function& b) { return key_order(a.key, b.key) < 0; });
        for (size_t i = 0; i < functions_.size(); ++i)
            if (!function_depth(i))
                return false;
        bool graph = false;
        bool ok = walk(m, kModel, [&](const Field& f) {
            switch (f.number) {
            case 7:
                graph = true;
                return this->graph(f.bytes, 0);
            case 20:
                return training(f.bytes);
            default:
                return true;
            }
        });
        if (ok && !graph)
            return fail("the model has no graph");
        return ok;
    }

private:
    /* What a node calls: domain, op type (a function's name), overload. */
    struct Key {
        Bytes domain, name, overload;
    };
    /* A model-local function, called by the nodes of its key: how deeply
     * the subgraphs of its body (and of what it calls) nest. */
    struct Function {
        Key key;
        Bytes body;
        enum { Unseen, Walking, Done } state = Unseen;
        int depth = 0;
    };

    const uint8_t* base_;
    const model_guard_source& source_;
    std::string& reason_;
    int nesting_ = 0;
    int deepest_ = 0;    /* the deepest graph met in the walk of a function */
    std::string folder_; /* the model file's folder, resolved once */
    std::vector<Function> functions_;

    bool fail(const std::string& why)
    {
        if (reason_.empty())
            reason_ = why;
        return false;
    }
    bool malformed(const uint8_t* at, const std::string& what)
    {
        return fail("malformed model: " + what + " at byte " + std::to_string(at - base_));
    }

    /* A name from the file, fit for one line of a log. */
    static std::string shown(Bytes b)
    {
        constexpr size_t kMax = 48;
        std::string s;
        for (size_t i = 0; i < b.n && i < kMax; ++i)
            s += b.p[i] >= 0x20 && b.p[i] < 0x7F ? char(b.p[i]) : '?';
        if (b.n > kMax)
            s += "...";
        return s.empty() ? "(unnamed)" : s;
    }

    /* Calls on_field(field) for each field of `m` that `schema` knows, after
     * checking the wire format: lengths within the message, the wire type
     * the field is declared with, a singular field at most once (protobuf
     * would merge repeated occurrences behind the check's back). Unknown
     * fields are skipped as the library skips them. */
    template <typename F>
    bool walk(Bytes m, const Schema& schema, F&& on_field)
    {
        struct Depth {
            int& n;
            explicit Depth(int& d) : n(++d) {}
            ~Depth() { --n; }
        } depth(nesting_);
        if (nesting_ > kMaxNesting)
            return fail("messages nest deeper than " + std::to_string(kMaxNesting));
        uint64_t seen = 0; /* singular fields below 64 met so far */
        const uint8_t* p = m.p;
        const uint8_t* end = m.p + m.n;
        while (p < end) {
            const uint8_t* at = p;
            uint64_t key = 0;
            if (!read_varint(p, end, key))
                return malformed(at, "bad varint in a field key");
            Field f;
            f.wire = uint8_t(key & 7);
            if (key >> 3 == 0 || key >> 3 > 0x1FFFFFFF)
                return malformed(at, "field number " + std::to_string(key >> 3));
            f.number = uint32_t(key >> 3);
            switch (f.wire) {
            case kVarint:
                if (!read_varint(p, end, f.value))
                    return malformed(at, "bad varint");
                break;
            case kFixed64:
            case kFixed32: {
                size_t size = f.wire == kFixed64 ? 8 : 4;
                if (size_t(end - p) < size)
                    return malformed(at, "truncated fixed-size field");
                f.value = 0;
                for (size_t i = 0; i < size; ++i)
                    f.value |= uint64_t(p[i]) << (8 * i);
                p += size;
                break;
            }
            case kLen: {
                uint64_t size = 0;
                if (!read_varint(p, end, size))
                    return malformed(at, "bad varint in a length");
                if (size > uint64_t(end - p))
                    return malformed(at, "length past the end");
                f.bytes = Bytes{p, size_t(size)};
                p += size;
                break;
            }
            default:
                return malformed(at, "wire type " + std::to_string(f.wire));
            }
            const Known* known = schema.find(f.number);
            if (!known)
                continue;
            if (!fits(*known, f))
                return malformed(at, std::string("wire type ") + std::to_string(f.wire) + " for field " +
                                         std::to_string(f.number) + " of a " + schema.message);
            if (!known->repeated && f.number < 64) {
                uint64_t bit = uint64_t(1) << f.number;
                if (seen & bit)
                    return malformed(at, "field " + std::to_string(f.number) + " of a " + schema.message + " twice");
                seen |= bit;
            }
            if (!on_field(f))
                return false;
        }
        return true;
    }

    /* Whether a field's wire type is the declared one (packed repeated
     * numbers checked whole). */
    bool fits(const Known& known, const Field& f)
    {
        uint8_t single = known.kind == Kind::Varint    ? kVarint
                         : known.kind == Kind::Fixed32 ? kFixed32
                         : known.kind == Kind::Fixed64 ? kFixed64
                                                       : kLen;
        if (f.wire == single)
            return true;
        if (!known.repeated || known.kind == Kind::Len || f.wire != kLen)
            return false;
        if (known.kind == Kind::Fixed32)
            return f.bytes.n % 4 == 0;
        if (known.kind == Kind::Fixed64)
            return f.bytes.n % 8 == 0;
        const uint8_t* p = f.bytes.p;
        const uint8_t* end = p + f.bytes.n;
        uint64_t v = 0;
        while (p < end)
            if (!read_varint(p, end, v))
                return false;
        return true;
    }

    /* Each number of a repeated varint field, packed or not. */
    template <typename F>
    static void each_varint(const Field& f, F&& on_value)
    {
        if (f.wire == kVarint) {
            on_value(f.value);
            return;
        }
        const uint8_t* p = f.bytes.p;
        const uint8_t* end = p + f.bytes.n;
        uint64_t v = 0;
        while (p < end && read_varint(p, end, v))
            on_value(v);
    }

    bool too_deep(int depth)
    {
        return depth > MODEL_GUARD_MAX_GRAPH_DEPTH &&
               !fail("subgraphs nest deeper than " + std::to_string(MODEL_GUARD_MAX_GRAPH_DEPTH));
    }

    /* A graph at `depth` (the model's is 0, a subgraph of one of its nodes 1). */
    bool graph(Bytes g, int depth)
    {
        if (too_deep(depth))
            return false;
        deepest_ = depth > deepest_ ? depth : deepest_;
        return walk(g, kGraph, [&](const Field& f) {
            switch (f.number) {
            case 1:
                return node(f.bytes, depth);
            case 5:
                return tensor(f.bytes, "initializer", "");
            case 15:
                return sparse(f.bytes, "sparse initializer", "");
            case 11:
                return value_info(f.bytes, "input");
            case 12:
                return value_info(f.bytes, "output");
            case 13:
                return value_info(f.bytes, "value");
            default:
                return true;
            }
        });
    }

    /* A node in a graph at `depth`: its attributes, and the nesting of the
     * model function it calls. */
    bool node(Bytes n, int depth)
    {
        Bytes name;
        Key key;
        if (!walk(n, kNode, [&](const Field& f) {
                if (f.number == 3)
                    name = f.bytes;
                else if (f.number == 4)
                    key.name = f.bytes;
                else if (f.number == 7)
                    key.domain = f.bytes;
                else if (f.number == 8)
                    key.overload = f.bytes;
                return true;
            }))
            return false;
        std::string owner = "node " + shown(name.n ? name : key.name);
        if (!walk(n, kNode, [&](const Field& f) { return f.number != 5 || attribute(f.bytes, owner, depth); }))
            return false;
        const Function* called = functions_.empty() ? nullptr : find_function(key);
        if (!called)
            return true;
        if (!function_depth(size_t(called - functions_.data())))
            return false;
        int total = depth + called->depth;
        deepest_ = total > deepest_ ? total : deepest_;
        return !too_deep(total);
    }

    /* An attribute of `owner` (a node, or a function's default) in a graph at
     * `depth`: its tensors, sparse tensors and graphs. */
    bool attribute(Bytes a, const std::string& owner, int depth)
    {
        Bytes name;
        if (!walk(a, kAttribute, [&](const Field& f) {
                if (f.number == 1)
                    name = f.bytes;
                return true;
            }))
            return false;
        std::string label = "attribute " + shown(name) + " of " + owner;
        return walk(a, kAttribute, [&](const Field& f) {
            switch (f.number) {
            case 5:
            case 10:
                return tensor(f.bytes, "", label);
            case 22:
            case 23:
                return sparse(f.bytes, "", label);
            case 6:
            case 11:
                return graph(f.bytes, depth + 1);
            default:
                return true;
            }
        });
    }

    /* A tensor holding data: an initializer (`kind` set: named by its own
     * name) or an attribute's value (`label_given` set). `type_out`, when
     * given, receives the element type (a sparse tensor's values). */
    bool tensor(Bytes t, const char* kind, const std::string& label_given, uint64_t* type_out = nullptr)
    {
        Bytes name;
        uint64_t type = 0, location = 0;
        bool entries = false;
        Extent extent;
        if (!walk(t, kTensor, [&](const Field& f) {
                switch (f.number) {
                case 1:
                    each_varint(f, [&](uint64_t d) { extent.times(int64_t(d)); });
                    break;
                case 2:
                    type = f.value;
                    break;
                case 8:
                    name = f.bytes;
                    break;
                case 13:
                    entries = true;
                    break;
                case 14:
                    location = f.value;
                    break;
                default:
                    break;
                }
                return true;
            }))
            return false;
        std::string label = label_given.empty() ? std::string(kind) + " " + shown(name) : label_given;
        if (location > 1)
            return fail(label + " has an unknown data location " + std::to_string(location));
        if (location == 1 || entries) {
            if (source_.upload || !source_.directory || !*source_.directory)
                return fail(label + " takes its data from an outside file");
            bool named = false;
            if (!walk(t, kTensor, [&](const Field& f) { return f.number != 13 || entry(f.bytes, label, named); }))
                return false;
            if (!named)
                return fail(label + " takes its data from an outside file it does not name");
        }
        uint64_t bits = element_bits(type);
        if (bits == 0)
            return fail(label + " has an unknown element type " + std::to_string(type));
        if (extent.negative)
            return fail(label + " has a negative dimension");
        uint64_t bytes = 0;
        if (!extent.bytes(bits, bytes) || bytes > MODEL_GUARD_MAX_TENSOR_BYTES)
            return too_large(label + " holds", extent, bits);
        if (type_out)
            *type_out = type;
        return true;
    }

    bool too_large(const std::string& what, const Extent& extent, uint64_t bits)
    {
        uint64_t bytes = 0;
        std::string size = extent.bytes(bits, bytes) ? std::to_string(bytes) + " bytes" : "more than 2^64 bits";
        return fail(what + " " + size + ", more than " + std::to_string(MODEL_GUARD_MAX_TENSOR_BYTES));
    }

    /* One external_data entry of a model file's tensor: a "location" must
     * stay in the model's folder, through every link. */
    bool entry(Bytes e, const std::string& label, bool& named)
    {
        Bytes key, value;
        if (!walk(e, kEntry, [&](const Field& f) {
                (f.number == 1 ? key : value) = f.bytes;
                return true;
            }))
            return false;
        if (!key.equals("location"))
            return true;
        named = true;
        std::string where(reinterpret_cast<const char*>(value.p), value.n);
        std::string prefix = label + " reads \"" + shown(value) + "\"";
        if (where.empty() || where.find('\0') != std::string::npos)
            return fail(label + " names an outside file with no usable name");
        if (where[0] == '/')
            return fail(prefix + ", an absolute path");
        if (where.find("..") != std::string::npos)
            return fail(prefix + ", a path with \"..\"");
        /* ONNX Runtime takes this location for a memory address. */
        if (where.find("_ORT_MEM_ADDR_") != std::string::npos)
            return fail(prefix + ", a memory address");
        char file[PATH_MAX];
        if (folder_.empty()) {
            if (!realpath(source_.directory, file))
                return fail(label + " takes its data from an outside file, and the model's folder cannot be resolved");
            folder_ = file;
        }
        const char* folder = folder_.c_str();
        std::string joined = std::string(source_.directory) + "/" + where;
        struct stat st;
        if (!realpath(joined.c_str(), file) || stat(file, &st) != 0)
            return fail(prefix + ", which cannot be resolved");
        size_t base = folder_.size();
        bool inside = std::strncmp(file, folder, base) == 0 && (file[base] == '/' || (base == 1 && folder[0] == '/'));
        if (!inside)
            return fail(prefix + ", which leads outside the model's folder");
        if (!S_ISREG(st.st_mode))
            return fail(prefix + ", which is not a regular file");
        return true;
    }

    /* A sparse tensor: its values and indices as tensors, its dense shape
     * (what the library expands it to) against the bound. */
    bool sparse(Bytes s, const char* kind, const std::string& label_given)
    {
        Bytes values, indices;
        Extent extent;
        if (!walk(s, kSparse, [&](const Field& f) {
                if (f.number == 1)
                    values = f.bytes;
                else if (f.number == 2)
                    indices = f.bytes;
                else
                    each_varint(f, [&](uint64_t d) { extent.times(int64_t(d)); });
                return true;
            }))
            return false;
        std::string label = label_given;
        if (label.empty()) {
            Bytes name;
            if (!walk(values, kTensor, [&](const Field& f) {
                    if (f.number == 8)
                        name = f.bytes;
                    return true;
                }))
                return false;
            label = std::string(kind) + " " + shown(name);
        }
        uint64_t type = 0;
        if (!tensor(values, "", label + " (values)", &type) || !tensor(indices, "", label + " (indices)"))
            return false;
        if (extent.negative)
            return fail(label + " has a negative dimension");
        uint64_t bytes = 0;
        if (!extent.bytes(element_bits(type), bytes) || bytes > MODEL_GUARD_MAX_TENSOR_BYTES)
            return too_large(label + " expands to", extent, element_bits(type));
        return true;
    }

    /* A graph input, output or value: its declared type. */
    bool value_info(Bytes v, const char* kind)
    {
        Bytes name;
        if (!walk(v, kValueInfo, [&](const Field& f) {
                if (f.number == 1)
                    name = f.bytes;
                return true;
            }))
            return false;
        std::string label = std::string(kind) + " " + shown(name);
        return walk(v, kValueInfo, [&](const Field& f) { return f.number != 2 || type_of(f.bytes, label); });
    }

    /* A declared type; tensors inside sequences, maps and optionals too. */
    bool type_of(Bytes t, const std::string& label)
    {
        return walk(t, kType, [&](const Field& f) {
            switch (f.number) {
            case 1:
            case 8:
                return declared_tensor(f.bytes, label);
            case 4:
            case 9:
                return walk(f.bytes, kElementType, [&](const Field& e) { return type_of(e.bytes, label); });
            case 5:
                return walk(f.bytes, kMapType, [&](const Field& e) { return e.number != 2 || type_of(e.bytes, label); });
            default:
                return true;
            }
        });
    }

    /* A declared tensor type: the known extents of its shape (negative or
     * named ones are not known) times its element size. */
    bool declared_tensor(Bytes t, const std::string& label)
    {
        uint64_t type = 0;
        Bytes shape;
        if (!walk(t, kTensorType, [&](const Field& f) {
                if (f.number == 1)
                    type = f.value;
                else
                    shape = f.bytes;
                return true;
            }))
            return false;
        Extent extent;
        if (!walk(shape, kShape, [&](const Field& f) {
                return walk(f.bytes, kDimension, [&](const Field& d) {
                    if (d.number == 1 && int64_t(d.value) >= 0)
                        extent.times(int64_t(d.value));
                    return true;
                });
            }))
            return false;
        /* An unknown or missing element type still takes a byte. */
        uint64_t bits = element_bits(type) ? element_bits(type) : 8;
        uint64_t bytes = 0;
        if (!extent.bytes(bits, bytes) || bytes > MODEL_GUARD_MAX_TENSOR_BYTES)
            return too_large(label + " declares", extent, bits);
        return true;
    }

    bool declare_function(Bytes fn)
    {
        Function record;
        record.body = fn;
        if (!walk(fn, kFunction, [&](const Field& f) {
                if (f.number == 1)
                    record.key.name = f.bytes;
                else if (f.number == 10)
                    record.key.domain = f.bytes;
                else if (f.number == 13)
                    record.key.overload = f.bytes;
                return true;
            }))
            return false;
        functions_.push_back(record);
        return true;
    }

    static int compare(Bytes a, Bytes b)
    {
        size_t common = std::min(a.n, b.n);
        int c = common ? std::memcmp(a.p, b.p, common) : 0;
        return c ? c : (a.n < b.n ? -1 : a.n > b.n ? 1 : 0);
    }
    static int key_order(const Key& a, const Key& b)
    {
        int c = compare(a.domain, b.domain);
        c = c ? c : compare(a.name, b.name);
        return c ? c : compare(a.overload, b.overload);
    }

    /* The function a node of `key` calls, if any. */
    const Function* find_function(const Key& key) const
    {
        auto at = std::lower_bound(functions_.begin(), functions_.end(), key,
                                   [](const Function& fn, const Key& k) { return key_order(fn.key, k) < 0; });
        if (at == functions_.end() || key_order(at->key, key) != 0)
            return nullptr;
        return &*at;
    }

    /* Checks function i (once) and learns its depth: its nodes walked as a
     * graph's at depth 0, its attributes' defaults as attributes. A function
     * that calls itself, however indirectly, is refused. */
    bool function_depth(size_t i)
    {
        if (functions_[i].state == Function::Done)
            return true;
        if (functions_[i].state == Function::Walking)
            return fail("function " + shown(functions_[i].key.name) + " calls itself");
        functions_[i].state = Function::Walking;
        std::string owner = "function " + shown(functions_[i].key.name);
        int outer = deepest_;
        deepest_ = 0;
        bool ok = walk(functions_[i].body, kFunction, [&](const Field& f) {
            switch (f.number) {
            case 7:
                return node(f.bytes, 0);
            case 11:
                return attribute(f.bytes, owner, 0);
            case 12:
                return value_info(f.bytes, "value");
            default:
                return true;
            }
        });
        functions_[i].depth = deepest_;
        functions_[i].state = Function::Done;
        deepest_ = outer > deepest_ ? outer : deepest_;
        return ok;
    }

    bool training(Bytes t)
    {
        return walk(t, kTraining, [&](const Field& f) { return f.number > 2 || graph(f.bytes, 0); });
    }
};

} // namespace

bool guard_onnx_model(const uint8_t* bytes, size_t size, const model_guard_source& source, std::string& reason)
{
    reason.clear();
    if (!bytes || size == 0) {
        reason = "the model is empty";
        return false;
    }
    Guard guard(bytes, source, reason);
    if (guard.model(Bytes{bytes, size}))
        return true;
    if (reason.empty())
        reason = "malformed model";
    return false;
}
