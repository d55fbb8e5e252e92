/*
 * Decodes an encoded picture into a model's input tensor. It checks the target, decodes with the
 * target's channel count, resizes when the picture's size differs, and then stores every byte as
 * uint8, int8 or float32. The store template walks the layout once, and each element type or float
 * mode supplies only the per-byte conversion as a lambda. Failures return NN_ERROR codes and 0
 * means the tensor was filled; the decoded and resized buffers are held by unique_ptrs, so every
 * early return frees them.
 */
#include "plugin_image.h"

#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "image/picture_codec.h"
#include "kestrune/nn.h"

namespace {

// Decoded pixels go back through the codec's free_pixels rather than free.
struct PixelsFree {
    void operator()(uint8_t* pixels) const noexcept { kestrune::picture::free_pixels(pixels); }
};
using Pixels = std::unique_ptr<uint8_t, PixelsFree>;

// The resize buffer comes from malloc, so it is released with free.
struct BlockFree {
    void operator()(uint8_t* block) const noexcept { free(block); }
};
using Block = std::unique_ptr<uint8_t, BlockFree>;

// Bytes per stored element: 4 for float32 and 1 for both 8-bit kinds, as the capacity check needs.
size_t element_size(plugin_element element)
{
    return element == PLUGIN_ELEMENT_FLOAT32 ? 4 : 1;
}

/* One stored value per pixel byte, in the target's layout: `to(i, x)` gets
 * the destination index of byte i and the byte. */
template <typename Store>
void store(const plugin_image_target& t, const uint8_t* pixels, size_t count, Store to)
{
    // NHWC keeps the decoder's interleaved order, so byte i lands at index i.
    if (t.layout == PLUGIN_LAYOUT_NHWC) {
        for (size_t i = 0; i < count; ++i)
            to(i, pixels[i]);
        return;
    }
    // Otherwise the output is channel-planar: with 3 channels and 2 pixels, byte 4 (pixel 1,
    // channel 1) goes to 1 * 2 + 1 = 3.
    const size_t channels = static_cast<size_t>(t.channels);
    const size_t plane = count / channels;
    for (size_t p = 0; p < plane; ++p)
        for (size_t c = 0; c < channels; ++c)
            to(c * plane + p, pixels[p * channels + c]);
}

void store_floats(const plugin_image_target& t, const uint8_t* pixels, size_t count, uint32_t flags)
{
    float* out = static_cast<float*>(t.data);
    // Flags are tested in this order, so when several are set normalize wins, then signed
    // normalize, then whitening; here byte 0 gives 0 and byte 255 about 1.0.
    if (flags & PLUGIN_IMAGE_NORMALIZE) {
        store(t, pixels, count, [out](size_t i, uint8_t x) { out[i] = static_cast<float>(x) * 0.003921569f; });
    } else if (flags & PLUGIN_IMAGE_SIGNED_NORMALIZE) {
        // Byte 0 gives -1.0 and byte 255 about 1.0.
        store(t, pixels, count,
              [out](size_t i, uint8_t x) { out[i] = static_cast<float>(x) * 0.007843138f - 1.0f; });
    } else if (flags & PLUGIN_IMAGE_WHITENING) {
        // Whitening uses one mean and deviation over all bytes, every channel together.
        double sum = 0.0, squares = 0.0;
        for (size_t i = 0; i < count; ++i) {
            sum += pixels[i];
            squares += static_cast<double>(pixels[i]) * pixels[i];
        }
        const double n = static_cast<double>(count);
        const double mean = sum / n;
        const double variance = squares / n - mean * mean;
        // The deviation never falls below 1/sqrt(n): a flat 4-element image has variance 0, so the
        // divisor becomes 0.5 and every output is 0 rather than a division by zero.
        const double floor = 1.0 / sqrt(n);
        const double deviation = variance > floor * floor ? sqrt(variance) : floor;
        store(t, pixels, count, [out, mean, deviation](size_t i, uint8_t x) {
            out[i] = static_cast<float>((x - mean) / deviation);
        });
    } else {
        store(t, pixels, count, [out](size_t i, uint8_t x) { out[i] = static_cast<float>(x); });
    }
}

} // namespace

int plugin_image_load(const plugin_image_target* target, const void* data, size_t length, uint32_t flags)
{
    // The codec takes the length as an int, hence the INT_MAX bound.
    if (!target || !data || length > INT_MAX)
        return NN_ERROR_INVALID_PARAMETER;
    const plugin_image_target& t = *target;
    if (t.channels < 1 || t.channels > 4 || t.height < 1 || t.width < 1)
        return NN_ERROR_INVALID_PARAMETER;
    if (t.element != PLUGIN_ELEMENT_UINT8 && t.element != PLUGIN_ELEMENT_INT8 && t.element != PLUGIN_ELEMENT_FLOAT32)
        return NN_ERROR_TENSOR_TYPE_UNSUPPORTED;
    // Only float32 targets can be normalized or whitened; any flag with an 8-bit target is
    // refused.
    if (t.element != PLUGIN_ELEMENT_FLOAT32 && flags != 0)
        return NN_ERROR_NOT_IMPLEMENTED;
    int width = 0, height = 0;
    // Decoding asks for the target's channel count; width and height come back as the picture's
    // own size.
    Pixels decoded(kestrune::picture::decode(static_cast<const uint8_t*>(data), static_cast<int>(length), t.channels,
                                             &width, &height));
    if (!decoded)
        return NN_ERROR_INTERNAL;
    /* The destination must hold height x width x channels elements. */
    const uint64_t h = static_cast<uint64_t>(t.height), w = static_cast<uint64_t>(t.width);
    const uint64_t c = static_cast<uint64_t>(t.channels);
    const uint64_t elements = h * w * c; /* each factor below 2^31: no wrap */
    // The byte need is compared with capacity in 64 bits, and the SIZE_MAX / 4 bound keeps the
    // element count and a float32 byte size representable as size_t.
    if (!t.data || elements > SIZE_MAX / 4 || elements * element_size(t.element) > t.capacity)
        return NN_ERROR_TENSOR_NO_DATA;
    const size_t count = static_cast<size_t>(elements);
    const uint8_t* pixels = decoded.get();
    Block resized;
    if (width != t.width || height != t.height) {
        resized.reset(static_cast<uint8_t*>(malloc(count)));
        if (!resized)
            return NN_ERROR_OUT_OF_MEMORY;
        if (!kestrune::picture::resize(decoded.get(), width, height, resized.get(), t.width, t.height, t.channels))
            return NN_ERROR_INTERNAL;
        pixels = resized.get();
    }
    switch (t.element) {
    case PLUGIN_ELEMENT_UINT8: {
        uint8_t* out = static_cast<uint8_t*>(t.data);
        store(t, pixels, count, [out](size_t i, uint8_t x) { out[i] = x; });
        break;
    }
    case PLUGIN_ELEMENT_INT8: {
        int8_t* out = static_cast<int8_t*>(t.data);
        // The int8 form shifts by 128: byte 0 becomes -128 and byte 255 becomes 127.
        store(t, pixels, count, [out](size_t i, uint8_t x) { out[i] = static_cast<int8_t>(x - 128); });
        break;
    }
    default:
        store_floats(t, pixels, count, flags);
        break;
    }
    return 0;
}
