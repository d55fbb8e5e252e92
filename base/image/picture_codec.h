/* Decoding and resizing a picture through the one compilation of stb_image
 * and stb_image_resize (stb_impl.cpp), after the picture checks: the way in
 * for the plug-ins and the OpenVX graph library. */
#ifndef KESTRUNE_IMAGE_PICTURE_CODEC_H
#define KESTRUNE_IMAGE_PICTURE_CODEC_H

#include <stdint.h>

namespace kestrune {
namespace picture {

/* Pixels of the picture in `data` with `channels` components each (stb
 * converts), its size in *width and *height; NULL when it is not a picture
 * stb reads, one the picture checks refuse (picture_check.h) or one of more
 * than kMaxPixels pixels. */
uint8_t* decode(const uint8_t* data, int length, int channels, int* width, int* height) noexcept;
void free_pixels(uint8_t* pixels) noexcept;

/* stbir_resize_uint8 of tightly packed pixels; false when it failed. */
bool resize(const uint8_t* in, int in_width, int in_height, uint8_t* out, int out_width, int out_height,
            int channels) noexcept;

} // namespace picture
} // namespace kestrune

#endif
