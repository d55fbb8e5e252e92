/* The optimizer options type of the Arm NN release built against: 23.08
 * (major version 33) replaced armnn::OptimizerOptions with an opaque type.
 * The plug-in and its tests name it through this header. */
#ifndef BRINDLECAST_ARMNN_OPTIONS_H
#define BRINDLECAST_ARMNN_OPTIONS_H

#include <armnn/ArmNN.hpp>

namespace armnnplugin {

#if ARMNN_MAJOR_VERSION >= 33
using OptimizerOptions = armnn::OptimizerOptionsOpaque;
#else
using OptimizerOptions = armnn::OptimizerOptions;
#endif

} // namespace armnnplugin

#endif
