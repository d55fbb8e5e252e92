/* The three names the inline code of TensorFlow Lite's buffered profiler
 * (profile_buffer.h) calls that a TensorFlow Lite 2.4 library need not hold:
 * its CMake and Bazel library targets leave out profiling/time.cc and
 * profiling/memory_info.cc. Built only with TensorFlow Lite.
 *
 * The plug-in keeps the profiler the library ships (BufferedProfiler) and
 * brings these three itself rather than timing operators with a profiler of
 * its own: three small definitions instead of a second event buffer. They
 * stay local to the plug-in (exports.map) and are what the plug-in's own
 * profiler code calls, whether or not the library has copies of them (a
 * shared library's copies neither clash nor stand in). They are weak so
 * that, linked into one image with a static TensorFlow Lite that holds them,
 * the library's are taken and nothing is defined twice.
 *
 * Their meanings are those of the library's own sources, except that the
 * clock is the monotonic one: the profiler only ever subtracts two readings,
 * and a wall clock can step between them. */
#include "tensorflow/lite/profiling/memory_info.h"
#include "tensorflow/lite/profiling/time.h"

#include "platform.h"

namespace tflite {
namespace profiling {

namespace time {

__attribute__((weak)) uint64_t NowMicros()
{
    return static_cast<uint64_t>(clock_now_ns() / 1000);
}

} // namespace time

namespace memory {

/* "Not set" is 0, the library's value: every field of a MemoryUsage that
 * was never measured. */
__attribute__((weak)) const int MemoryUsage::kValueNotSet = 0;

/* The profiler records memory only around events that are not operator
 * invokes, which the plug-in never reads: no measurement is taken. */
__attribute__((weak)) MemoryUsage GetMemoryUsage()
{
    return MemoryUsage();
}

} // namespace memory

} // namespace profiling
} // namespace tflite
