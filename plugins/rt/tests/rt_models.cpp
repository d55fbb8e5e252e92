// Writes the runtime plug-in's fixture files with the KFM writer: the
// demonstration files (demo.kfm, softmax.kfm and the pictures of
// runtime/tools/demo_models.h) and
//   wide.kfm     "input" FLOAT32 [1,1048576] (4 MiB) -> "output", a view of it:
//                outputs big enough for replies near their size bounds
//   tall.kfm     "input" UINT8 [1,16777217,1,1] -> "output": an image input one
//                value past what a picture may be scaled to
//   huge.kfm     the same as [1,268435460,1,1]: 256 MiB of input, more than
//                the memory pool holds
//   vast.kfm     "input" FLOAT32 [1,268435460] -> softmax "output": 1 GiB of
//                input outside the memory pool
// With a second argument "upload" it writes only
//   upload.kfm   "input" FLOAT32 [1,4] -> softmax "output" with a constant of
//                20 MiB beside them: a real-size model for block-wise uploads
//
//     rt_models <folder> [upload]
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kestrune/nn.h"
#include "demo_models.h"
#include "kfm_parts.h"
#include "kfm_writer.h"

namespace {

using kfm_parts::constant;
using kfm_parts::f32;

kfm::Model wide_model()
{
    kfm::Model m;
    m.name = "wide";
    m.layers = std::vector<kfm::Layer>{f32("input", NN_LAYER_INPUT, {1, 1048576}),
                                       f32("output", NN_LAYER_RESHAPE, {1, 1048576}, {0})};
    m.inputs = std::vector<uint32_t>{0};
    m.outputs = std::vector<uint32_t>{1};
    return m;
}

// A softmax over a [1,4] input beside a constant of 20 MiB of float values
// (0, 1, 2, ...) that no layer reads.
kfm::Model upload_model()
{
    kfm::Model m = kfm_demo::softmax_model();
    m.name = "upload";
    std::vector<float> values(5u << 20);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i % 65536);
    m.layers->push_back(constant("payload", {static_cast<int32_t>(values.size())}, values));
    return m;
}

}  // namespace

int main(int argc, char** argv)
{
    using kfm_demo::save;
    std::string dir = argc > 1 ? argv[1] : ".";
    if (argc > 2 && std::string(argv[2]) == "upload") {
        kfm::Buffer upload = kfm::write(upload_model());
        return save(dir + "/upload.kfm", upload.data(), upload.size()) ? 0 : 1;
    }
    kfm::Buffer wide = kfm::write(wide_model());
    kfm::Buffer tall = kfm::write(kfm_parts::tall_image((1 << 24) + 1));
    kfm::Buffer huge = kfm::write(kfm_parts::tall_image(268435460));
    kfm::Buffer vast = kfm::write(kfm_parts::long_softmax(268435460));
    bool ok = kfm_demo::write_demo_files(dir) && save(dir + "/wide.kfm", wide.data(), wide.size()) &&
              save(dir + "/tall.kfm", tall.data(), tall.size()) && save(dir + "/huge.kfm", huge.data(), huge.size()) &&
              save(dir + "/vast.kfm", vast.data(), vast.size());
    return ok ? 0 : 1;
}
