/* Hostile ONNX model files for the model checks and the servers' tests:
 * models that name outside files, nest subgraphs deeply, loop for ever or
 * claim huge tensors, beside valid models of the same shapes. Written with
 * the test ONNX writer. */
#ifndef KESTRUNE_ONNX_TEST_HOSTILE_H
#define KESTRUNE_ONNX_TEST_HOSTILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "onnx_writer.h"

namespace onnxtest {

/* What a server makes of a case, given as an upload or as a model file. */
enum class Expect {
    Refused,       /* the model check refuses it, upload and file alike */
    UploadRefused, /* a file beside the model holds its data: the file loads, an upload is refused */
    Contained,     /* passes the check; its load must end at a time or memory limit */
    Loads,         /* a valid model */
};
const char* expect_name(Expect e);

/* A file the case needs beside the model: its bytes, or a symbolic link. */
struct Companion {
    std::string name;
    std::vector<uint8_t> bytes;
    std::string link_target; /* non-empty: a symbolic link to this path */
};

struct HostileCase {
    std::string file; /* "<name>.onnx" */
    Expect expect;
    std::vector<uint8_t> bytes;
    std::vector<Companion> companions;
};

/* Every case, in a stable order with stable names. */
std::vector<HostileCase> hostile_cases();

/* `depth` If nodes, each in the then-branch of the one before (the main
 * graph is depth 0, the innermost branches depth `depth`): x [1] -> y [1]. */
Graph nested_if(int depth);

/* y [1] = the number of iterations of a Loop whose trip count is the input
 * n [1] (FLOAT, cast to INT64): a posted n of 4e18 loops for ever. */
Graph loop_trip_from_input();

/* Writes every case (and its companions) into `dir`, and "expected.txt"
 * with a line "<file> <expect_name>" a case; false on a write failure. */
bool write_hostile_files(const std::string& dir);

} // namespace onnxtest

#endif
