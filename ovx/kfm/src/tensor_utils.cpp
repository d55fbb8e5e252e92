/* Element counts, top-1 and picture loading on the tensors of a built graph. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "builder.h"
#include "core/input_limits.h"
#include "image/picture_codec.h"

namespace ovx {
namespace {

// Releases buffers taken with malloc, so the Bytes and float buffers below are freed on every
// early return of their functions.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
// Decoded pixels go back through the picture codec's own free function, not through free.
struct ImageDeleter {
    void operator()(uint8_t* p) const { kestrune::picture::free_pixels(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;
using Image = std::unique_ptr<uint8_t, ImageDeleter>;

// Target picture geometry of an input tensor (0 where the tensor has no
// such dimension).
struct Geometry {
    // Each stays 0 when the tensor has too few dimensions, and load_image then refuses the picture
    // because a zero product cannot match the volume.
    uint32_t width = 0, height = 0, channels = 0;
};

Geometry geometry_of(const ovxlib_tensor_attr& a)
{
    // A dim_count above OVXLIB_MAX_DIMS is clamped so the sizes array is never read past its end.
    const uint32_t d = a.dim_count < OVXLIB_MAX_DIMS ? a.dim_count : OVXLIB_MAX_DIMS;
    auto size = [&](uint32_t i) { return i < d ? a.sizes[i] : 0u; };
    Geometry g;
    if (a.fmt == OVXLIB_FMT_NHWC) {
        // For NHWC the sizes run from C upwards: sizes {3, 5, 6, 1} with d = 4 give height 6,
        // width 5, channels 3.
        g.height = d >= 2 ? a.sizes[d - 2] : 0;
        g.width = d >= 3 ? a.sizes[d - 3] : 0;
        g.channels = d >= 4 ? a.sizes[d - 4] : 0;
    } else {
        // Any other format reads width, height and channels from the first three sizes in that
        // order.
        g.width = size(0);
        g.height = size(1);
        g.channels = size(2);
    }
    return g;
}

// Element count in 64 bits (saturated), where the 32-bit volume could wrap.
uint64_t wide_volume(const ovxlib_tensor_attr& a)
{
    const uint32_t d = a.dim_count < OVXLIB_MAX_DIMS ? a.dim_count : OVXLIB_MAX_DIMS;
    uint64_t volume = 1;
    for (uint32_t i = 0; i < d; ++i)
        volume = a.sizes[i] && volume > UINT64_MAX / a.sizes[i] ? UINT64_MAX : volume * a.sizes[i];
    return volume;
}

// The picture as volume bytes of the target geometry: decoded, and resampled
// when its size differs.
Bytes picture_bytes(const uint8_t* data, size_t length, const Geometry& g, size_t volume)
{
    int width = 0, height = 0;
    // The decoder is asked for g.channels channels, and the int cast of length holds because
    // load_image refuses lengths of 2^31 or more.
    Image image(kestrune::picture::decode(data, static_cast<int>(length), static_cast<int>(g.channels), &width,
                                          &height));
    if (!image)
        return nullptr;
    Bytes out(static_cast<uint8_t*>(malloc(volume)));
    if (!out)
        return nullptr;
    // A picture already at the target size is copied as is; load_image has checked that volume
    // equals width × height × channels.
    if (static_cast<uint32_t>(width) == g.width && static_cast<uint32_t>(height) == g.height) {
        memcpy(out.get(), image.get(), volume);
    } else if (!kestrune::picture::resize(image.get(), width, height, out.get(), static_cast<int>(g.width),
                                          static_cast<int>(g.height), static_cast<int>(g.channels))) {
        return nullptr;
    }
    return out;
}

} // namespace
} // namespace ovx

using namespace ovx;

extern "C" OVX_KFM_API uint32_t vsi_nn_tensor_volume(const ovxlib_tensor* tensor)
{
    // A null tensor gives 0; a dim_count of 0 gives 1 because the loop never runs.
    if (!tensor)
        return 0;
    const uint32_t d = tensor->attr.dim_count < OVXLIB_MAX_DIMS ? tensor->attr.dim_count : OVXLIB_MAX_DIMS;
    uint32_t volume = 1;
    // The product is kept in 32 bits, and load_image checks wide_volume before it relies on this
    // value.
    for (uint32_t i = 0; i < d; ++i)
        volume *= tensor->attr.sizes[i];
    return volume;
}

extern "C" OVX_KFM_API uint32_t vsi_nn_tensor_bytes(const ovxlib_tensor* tensor)
{
    if (!tensor)
        return 0;
    // Bytes are the element size of the tensor's type times its volume.
    return vx_element_size(tensor->attr.type) * vsi_nn_tensor_volume(tensor);
}

extern "C" OVX_KFM_API int vsi_nn_argmax(ovxlib_graph* graph, ovxlib_tensor* tensor, int32_t* index,
                                         float* score, size_t score_size)
{
    if (!tensor)
        return -1;
    // The host copy is released with vsi_nn_Free once the scan is done.
    uint8_t* host = vsi_nn_ConvertTensorToData(graph, tensor);
    if (!host)
        return -1;
    const uint32_t n = vsi_nn_tensor_volume(tensor);
    uint32_t best = 0;
    float best_score = 0.0f;
    switch (tensor->attr.type) {
    case OVXLIB_TYPE_FLOAT32: {
        float max = 0.0f;
        for (uint32_t i = 0; i < n; ++i) {
            float v;
            memcpy(&v, host + 4 * static_cast<size_t>(i), sizeof v);
            // The comparison is strict, so among equal maxima the lowest index wins.
            if (i == 0 || v > max) {
                max = v;
                best = i;
            }
        }
        best_score = max;
        break;
    }
    case OVXLIB_TYPE_UINT8: {
        uint8_t max = 0;
        for (uint32_t i = 0; i < n; ++i)
            if (i == 0 || host[i] > max) {
                max = host[i];
                best = i;
            }
        // A byte of 255 scores 255/256 ≈ 0.996, and 0 scores 0.
        best_score = static_cast<float>(max) / 256.0f;
        break;
    }
    case OVXLIB_TYPE_INT8: {
        int8_t max = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const int8_t v = static_cast<int8_t>(host[i]);
            if (i == 0 || v > max) {
                max = v;
                best = i;
            }
        }
        // The offset of 128 maps -128 to 0 and 127 to 255/256.
        best_score = static_cast<float>(max + 128) / 256.0f;
        break;
    }
    // Other types leave the index at 0 and the score at 0.
    default:
        break;
    }
    vsi_nn_Free(host);
    // The index is written before the score buffer is checked, so a call with too small a score
    // buffer returns -1 with *index already set.
    if (index)
        *index = static_cast<int32_t>(best);
    if (!score)
        return 0;
    if (score_size < sizeof(float))
        return -1;
    *score = best_score;
    return 0;
}

namespace ovx {

int load_image(ovxlib_graph* graph, ovxlib_tensor* tensor, const uint8_t* data, size_t length, int flags)
{
    // The length cap keeps the int cast in picture_bytes in range.
    if (!data || length >= (size_t{1} << 31) || !tensor)
        return NN_ERROR_INVALID_PARAMETER;
    const Geometry g = geometry_of(tensor->attr);
    // One picture within the runtime's limits, before anything is decoded or
    // reserved; it fills exactly the tensor: no channels, or a batch above 1,
    // would leave it short.
    if (!kestrune::image_input_fits(g.height, g.width, g.channels) ||
        static_cast<uint64_t>(g.width) * g.height * g.channels != wide_volume(tensor->attr))
        return NN_ERROR_INVALID_SHAPE;
    // After the shape check this equals width × height × channels, the byte count picture_bytes
    // produces.
    const uint32_t volume = vsi_nn_tensor_volume(tensor);
    const int32_t type = tensor->attr.type;
    if (type != OVXLIB_TYPE_UINT8 && type != OVXLIB_TYPE_INT8 && type != OVXLIB_TYPE_FLOAT32)
        return NN_ERROR_TENSOR_TYPE_UNSUPPORTED;
    // Flags apply only to float tensors, so non-zero flags are refused for byte tensors.
    if (type != OVXLIB_TYPE_FLOAT32 && flags != 0)
        return NN_ERROR_NOT_IMPLEMENTED;
    Bytes pixels = picture_bytes(data, length, g, volume);
    if (!pixels)
        return NN_ERROR_INTERNAL;
    // Byte tensors get the pixels unchanged, one byte per element.
    if (type != OVXLIB_TYPE_FLOAT32)
        return vsi_nn_CopyDataToTensor(graph, tensor, pixels.get()) == 0 ? NN_SUCCESS : NN_ERROR_INTERNAL;
    std::unique_ptr<float, FreeDeleter> values(static_cast<float*>(malloc(vsi_nn_tensor_bytes(tensor))));
    if (!values)
        return NN_ERROR_OUT_OF_MEMORY;
    float* x = values.get();
    for (uint32_t i = 0; i < volume; ++i)
        x[i] = static_cast<float>(pixels.get()[i]);
    // A pixel of 255 becomes about 1.0.
    if (flags & NN_IMAGE_PROC_NORMALIZE)
        for (uint32_t i = 0; i < volume; ++i)
            x[i] *= 0.003921569f;
    // When both flags are set this runs on the already normalised values; on raw pixels 0 gives -1
    // and 255 gives about 1.0.
    if (flags & NN_IMAGE_PROC_SIGNED_NORMALIZE)
        for (uint32_t i = 0; i < volume; ++i)
            x[i] = x[i] * 0.007843138f - 1.0f;
    // Each value is shifted by the mean and divided by the spread, so the result has mean 0.
    if (flags & NN_IMAGE_PROC_WHITENING) {
        double sum = 0.0, squares = 0.0;
        for (uint32_t i = 0; i < volume; ++i) {
            sum += x[i];
            squares += static_cast<double>(x[i]) * x[i];
        }
        const double mean = sum / volume;
        const double variance = squares / volume - mean * mean;
        // The spread never falls below 1/sqrt(volume); for a volume of 4 the floor is 0.5, so a
        // variance of 0.25 or less divides by 0.5.
        const double floor = 1.0 / sqrt(static_cast<double>(volume));
        const double spread = variance > floor * floor ? sqrt(variance) : floor;
        for (uint32_t i = 0; i < volume; ++i)
            x[i] = static_cast<float>((x[i] - mean) / spread);
    }
    return vsi_nn_CopyDataToTensor(graph, tensor, x) == 0 ? NN_SUCCESS : NN_ERROR_INTERNAL;
}

} // namespace ovx

extern "C" OVX_KFM_API int vsi_nn_tensor_load_image(ovxlib_graph* graph, ovxlib_tensor* tensor,
                                                    const uint8_t* data, size_t length, int flags)
{
    return ovx::load_image(graph, tensor, data, length, flags) == NN_SUCCESS ? 0 : -1;
}
