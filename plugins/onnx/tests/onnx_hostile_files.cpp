// Writes the hostile ONNX model files into a folder (made when missing), one
// file a case, with expected.txt: a line "<file> <outcome>" a case, the
// outcome "refused" (by the model check, upload and file alike),
// "upload-refused" (a file beside the model holds its data: the file loads,
// an upload is refused), "contained" (passes the check, its load must end at
// a time or memory limit) or "loads" (a valid model).
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "onnx_hostile.h"

namespace {

// mkdir -p
bool make_dirs(const std::string& dir)
{
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/')
            continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    if (!make_dirs(dir) || !onnxtest::write_hostile_files(dir)) {
        fprintf(stderr, "could not write the files in %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
