/* The facts of onnx.proto that the ONNX model check (onnx_guard.cpp, its
 * only user) reads a model by: the fields of each message it walks, with
 * their wire kind and whether they repeat, and the element size of each
 * tensor data type.  Field numbers are those of the public onnx.proto. */
#ifndef BRINDLECAST_ONNX_SCHEMA_H
#define BRINDLECAST_ONNX_SCHEMA_H

#include <stddef.h>
#include <stdint.h>

namespace onnx_schema {

/* A field of a message as onnx.proto declares it. Repeated numbers come
 * packed (one length-delimited field) or one by one. */
enum class Kind : uint8_t { Varint, Fixed32, Fixed64, Len };
struct Known {
    uint32_t number;
    Kind kind;
    bool repeated;
};
constexpr bool R = true, S = false;

struct Schema {
    const char* message;
    const Known* fields;
    size_t count;

    const Known* find(uint32_t number) const
    {
        for (size_t i = 0; i < count; ++i)
            if (fields[i].number == number)
                return &fields[i];
        return nullptr;
    }
};

template <size_t N>
constexpr Schema schema(const char* message, const Known (&fields)[N])
{
    return Schema{message, fields, N};
}

constexpr Known kModelFields[] = {
    {1, Kind::Varint, S}, {2, Kind::Len, S}, {3, Kind::Len, S},  {4, Kind::Len, S},  {5, Kind::Varint, S},
    {6, Kind::Len, S},    {7, Kind::Len, S}, {8, Kind::Len, R},  {14, Kind::Len, R}, {20, Kind::Len, R},
    {25, Kind::Len, R},
};
constexpr Known kGraphFields[] = {
    {1, Kind::Len, R},  {2, Kind::Len, S},  {5, Kind::Len, R},  {10, Kind::Len, S}, {11, Kind::Len, R},
    {12, Kind::Len, R}, {13, Kind::Len, R}, {14, Kind::Len, R}, {15, Kind::Len, R}, {16, Kind::Len, R},
};
constexpr Known kNodeFields[] = {
    {1, Kind::Len, R}, {2, Kind::Len, R}, {3, Kind::Len, S}, {4, Kind::Len, S},  {5, Kind::Len, R},
    {6, Kind::Len, S}, {7, Kind::Len, S}, {8, Kind::Len, S}, {9, Kind::Len, R}, {10, Kind::Len, R},
};
constexpr Known kAttributeFields[] = {
    {1, Kind::Len, S},      {2, Kind::Fixed32, S}, {3, Kind::Varint, S}, {4, Kind::Len, S},   {5, Kind::Len, S},
    {6, Kind::Len, S},      {7, Kind::Fixed32, R}, {8, Kind::Varint, R}, {9, Kind::Len, R},   {10, Kind::Len, R},
    {11, Kind::Len, R},     {13, Kind::Len, S},    {14, Kind::Len, S},   {15, Kind::Len, R},  {20, Kind::Varint, S},
    {21, Kind::Len, S},     {22, Kind::Len, S},    {23, Kind::Len, R},
};
constexpr Known kTensorFields[] = {
    {1, Kind::Varint, R},  {2, Kind::Varint, S}, {3, Kind::Len, S},     {4, Kind::Fixed32, R}, {5, Kind::Varint, R},
    {6, Kind::Len, R},     {7, Kind::Varint, R}, {8, Kind::Len, S},     {9, Kind::Len, S},     {10, Kind::Fixed64, R},
    {11, Kind::Varint, R}, {12, Kind::Len, S},   {13, Kind::Len, R},    {14, Kind::Varint, S}, {16, Kind::Len, R},
};
constexpr Known kSparseFields[] = {{1, Kind::Len, S}, {2, Kind::Len, S}, {3, Kind::Varint, R}};
constexpr Known kEntryFields[] = {{1, Kind::Len, S}, {2, Kind::Len, S}};
constexpr Known kValueInfoFields[] = {{1, Kind::Len, S}, {2, Kind::Len, S}, {3, Kind::Len, S}, {4, Kind::Len, R}};
constexpr Known kTypeFields[] = {
    {1, Kind::Len, S}, {4, Kind::Len, S}, {5, Kind::Len, S}, {6, Kind::Len, S},
    {7, Kind::Len, S}, {8, Kind::Len, S}, {9, Kind::Len, S},
};
/* TypeProto.Tensor and TypeProto.SparseTensor alike. */
constexpr Known kTensorTypeFields[] = {{1, Kind::Varint, S}, {2, Kind::Len, S}};
/* TypeProto.Sequence and TypeProto.Optional alike. */
constexpr Known kElementTypeFields[] = {{1, Kind::Len, S}};
constexpr Known kMapTypeFields[] = {{1, Kind::Varint, S}, {2, Kind::Len, S}};
constexpr Known kShapeFields[] = {{1, Kind::Len, R}};
constexpr Known kDimensionFields[] = {{1, Kind::Varint, S}, {2, Kind::Len, S}, {3, Kind::Len, S}};
constexpr Known kFunctionFields[] = {
    {1, Kind::Len, S}, {4, Kind::Len, R},  {5, Kind::Len, R},  {6, Kind::Len, R},  {7, Kind::Len, R},  {8, Kind::Len, S},
    {9, Kind::Len, R}, {10, Kind::Len, S}, {11, Kind::Len, R}, {12, Kind::Len, R}, {13, Kind::Len, S}, {14, Kind::Len, R},
};
constexpr Known kTrainingFields[] = {{1, Kind::Len, S}, {2, Kind::Len, S}, {3, Kind::Len, R}, {4, Kind::Len, R}};

constexpr Schema kModel = schema("model", kModelFields);
constexpr Schema kGraph = schema("graph", kGraphFields);
constexpr Schema kNode = schema("node", kNodeFields);
constexpr Schema kAttribute = schema("attribute", kAttributeFields);
constexpr Schema kTensor = schema("tensor", kTensorFields);
constexpr Schema kSparse = schema("sparse tensor", kSparseFields);
constexpr Schema kEntry = schema("external data entry", kEntryFields);
constexpr Schema kValueInfo = schema("value info", kValueInfoFields);
constexpr Schema kType = schema("type", kTypeFields);
constexpr Schema kTensorType = schema("tensor type", kTensorTypeFields);
constexpr Schema kElementType = schema("element type", kElementTypeFields);
constexpr Schema kMapType = schema("map type", kMapTypeFields);
constexpr Schema kShape = schema("shape", kShapeFields);
constexpr Schema kDimension = schema("dimension", kDimensionFields);
constexpr Schema kFunction = schema("function", kFunctionFields);
constexpr Schema kTraining = schema("training info", kTrainingFields);

/* Bits of one element of each TensorProto data type (0 unknown): strings
 * count as the library's string object, 32 bytes. */
constexpr uint8_t kElementBits[] = {
    0,  /* UNDEFINED */
    32, /* FLOAT */
    8,  /* UINT8 */
    8,  /* INT8 */
    16, /* UINT16 */
    16, /* INT16 */
    32, /* INT32 */
    64, /* INT64 */
    0,  /* STRING: below */
    8,  /* BOOL */
    16, /* FLOAT16 */
    64, /* DOUBLE */
    32, /* UINT32 */
    64, /* UINT64 */
    64, /* COMPLEX64 */
    128, /* COMPLEX128 */
    16, /* BFLOAT16 */
    8,  /* FLOAT8E4M3FN */
    8,  /* FLOAT8E4M3FNUZ */
    8,  /* FLOAT8E5M2 */
    8,  /* FLOAT8E5M2FNUZ */
    4,  /* UINT4 */
    4,  /* INT4 */
    4,  /* FLOAT4E2M1 */
};
constexpr uint64_t kStringType = 8, kStringBits = 256;

inline uint64_t element_bits(uint64_t type)
{
    if (type == kStringType)
        return kStringBits;
    return type < sizeof kElementBits ? kElementBits[type] : 0;
}

} // namespace onnx_schema

#endif
