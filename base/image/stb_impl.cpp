/* The one compilation of stb_image and stb_image_resize, for the runtime's
 * image loader and the picture decoder of the plug-ins and the OpenVX graph
 * library (picture_codec.h).  Built without the undefined-behaviour
 * sanitizer (the decoders shift signed values on purpose); hidden visibility
 * and --exclude-libs keep every stbi_ and stbir_ symbol out of the interface
 * of each library that links it. */
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STBI_FAILURE_USERMSG
/* Pictures come from network clients: a header may not make the decoder
 * reserve more than kMaxPictureSide pixels a side. */
#define STBI_MAX_DIMENSIONS kestrune::kMaxPictureSide

#include <stdlib.h>
#include <string.h>

#include "core/input_limits.h"
#include "image/stb_quiet.h"

namespace {
/* Every block the decoders take starts zeroed: parts of a picture that a
 * truncated or corrupt file never fills (a JPEG component that no scan
 * covers, for one) come out as zeros, never as earlier heap contents.  A
 * block of no bytes is one byte, so no C library may answer it with NULL,
 * which the decoders take for a failure. */
void* zeroed_block(size_t size)
{
    return calloc(1, size ? size : 1);
}
} // namespace
#define STBI_MALLOC(size) zeroed_block(size)
#define STBI_REALLOC(block, size) realloc(block, size)
#define STBI_FREE(block) free(block)

KESTRUNE_STB_QUIET_BEGIN
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
KESTRUNE_STB_QUIET_END
