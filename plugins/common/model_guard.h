/* Checks of outside-library model files (ONNX, TensorFlow Lite) made in our
 * own code before the bytes reach ONNX Runtime, Arm NN or TensorFlow Lite:
 * the libraries trust their input, a client's upload must not be trusted.
 *
 * Each check reads the bytes only (nothing is allocated from a size the file
 * claims) and answers true when the model may be handed to the library, or
 * false with a one-line reason ("operator 3 reads tensor 17 of 12"). */
#ifndef BRINDLECAST_MODEL_GUARD_H
#define BRINDLECAST_MODEL_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string>

/* The largest tensor a model may declare or hold, in bytes. */
constexpr uint64_t MODEL_GUARD_MAX_TENSOR_BYTES = uint64_t(256) << 20;
/* How deeply ONNX subgraphs (If, Loop, Scan bodies) may nest: the model's
 * graph is depth 0, a subgraph of one of its nodes depth 1, and a model
 * function's subgraphs count from the node that calls it. ONNX Runtime
 * 1.21's load time doubles with each level past about 10 (8 levels load in
 * some 10 ms, 16 in 0.5 s, 18 in 2 s). */
constexpr int MODEL_GUARD_MAX_GRAPH_DEPTH = 8;

/* Where the model bytes came from: an upload may name no outside file at
 * all; a model file may name files in its own folder only. */
struct model_guard_source {
    bool upload;            /* true: bytes from a client */
    const char* directory;  /* model file's folder (upload: ignored; NULL or
                               "": outside files refused as for an upload) */
};

/* An ONNX ModelProto in protobuf wire format. Refused: a tensor anywhere
 * (initializers, sparse initializers, node attributes, every subgraph, model
 * functions, training graphs) whose data lies in an outside file, for an
 * upload always, for a model file when the location is absolute, holds
 * "..", names ONNX Runtime's memory-address tag, or does not resolve
 * (links followed) to a regular file inside `directory`; subgraphs nested
 * deeper than MODEL_GUARD_MAX_GRAPH_DEPTH and model functions that call
 * themselves; data tensors over MODEL_GUARD_MAX_TENSOR_BYTES or with a
 * negative extent or an unknown element type, sparse tensors whose dense
 * shape is over it, and declared shapes (inputs, outputs, values) whose
 * known extents are over it; malformed wire data (bad varints, lengths past
 * the end, groups, wrong wire types or repeated singular fields of the
 * known fields) and messages nested past 64. Linear in the size. */
bool guard_onnx_model(const uint8_t* bytes, size_t size, const model_guard_source& source, std::string& reason);

/* A TensorFlow Lite flatbuffer (as read by Arm NN's parser and by
 * TensorFlow Lite itself), held at an 8-byte aligned address (bytes from
 * malloc or a mapped file; others are refused, never read misaligned).
 * Refused: a file without the "TFL3" identifier or that does not verify as
 * a flatbuffer of the TensorFlow Lite 2.4 schema; a tensor, buffer, operator
 * code or subgraph index out of range; no operator codes; a builtin code
 * outside the schema's or its two fields disagreeing; builtin options
 * missing or of another type than the operator's; strides, dilations and
 * pool windows below 1 or above 32767, padding or fused activation outside
 * its enumeration; an image or filter of a spatial operator not of rank 4;
 * axis, permutation, padding, begin/end/stride, block and size inputs that
 * are not INT32/INT64 constants matching their input's rank (strides not 0,
 * block sizes at least 1); per-channel quantisation other than of INT8,
 * INT16, INT32 or INT64 tensors with one scale per channel of an existing
 * dimension, or scale and zero point counts that differ; a custom
 * TFLite_Detection_PostProcess without custom options; a negative or zero
 * extent (but an empty INT32/INT64 list); a tensor above
 * MODEL_GUARD_MAX_TENSOR_BYTES; a constant smaller than its shape. */
bool guard_tflite_model(const uint8_t* bytes, size_t size, std::string& reason);

#endif /* BRINDLECAST_MODEL_GUARD_H */
