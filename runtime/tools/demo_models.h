// The demonstration files every build writes into <build>/models and installs
// into share/kestrune/models:
//   demo.kfm     a colour classifier on an 8x8 RGB image input (the image
//                loader scales a posted picture to it): conv2d 3x3 with a fused
//                relu -> max pool 2x2 -> reshape -> dense -> softmax, with the
//                labels "red", "green", "blue"
//   softmax.kfm  "input" FLOAT32 [1,4] -> softmax "output", labels a b c d
//   red.ppm, green.ppm, blue.ppm  small pictures to post to demo.kfm
#ifndef KESTRUNE_TOOLS_DEMO_MODELS_H
#define KESTRUNE_TOOLS_DEMO_MODELS_H

#include <string>

#include "kfm_writer.h"

namespace kfm_demo {

kfm::Model colour_model();
kfm::Model softmax_model();
// A binary pixmap (P6), 16x16, of mostly colour `channel` (0 red, 1 green,
// 2 blue) with a grey border.
std::string picture(int channel);

// Saves `size` bytes into `path`; false (with a message on stderr) when the
// file cannot be written.
bool save(const std::string& path, const void* data, size_t size);
// Writes the five files into `dir`; false when one cannot be written.
bool write_demo_files(const std::string& dir);

}  // namespace kfm_demo

#endif
