#include "image/picture_codec.h"

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include "image/picture_check.h"

namespace kestrune {
namespace picture {

uint8_t* decode(const uint8_t* data, int length, int channels, int* width, int* height) noexcept
{
    if (!data || length < 1 || !acceptable(nullptr, data, static_cast<uint64_t>(length)))
        return nullptr;
    /* The header's size, within the picture limit, before anything is
     * reserved; the decoder's result is trusted only with that size. */
    int w = 0, h = 0, own_channels = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &own_channels) || w < 1 || h < 1 ||
        int64_t{w} * h > kMaxPixels)
        return nullptr;
    uint8_t* pixels = stbi_load_from_memory(data, length, width, height, &own_channels, channels);
    if (pixels && (*width != w || *height != h)) {
        stbi_image_free(pixels);
        return nullptr;
    }
    return pixels;
}

void free_pixels(uint8_t* pixels) noexcept
{
    stbi_image_free(pixels);
}

bool resize(const uint8_t* in, int in_width, int in_height, uint8_t* out, int out_width, int out_height,
            int channels) noexcept
{
    return stbir_resize_uint8(in, in_width, in_height, 0, out, out_width, out_height, 0, channels) != 0;
}

} // namespace picture
} // namespace kestrune
