/* The test-side compilation of stb_image_write (static, the runtime has none);
 * stb_image_resize is the runtime's own compilation. */
#include "image_fixtures.h"

#include <stdlib.h>
#include <string.h>

#include "image/stb_quiet.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
KESTRUNE_STB_QUIET_BEGIN
#include <stb/stb_image_write.h>
#include <stb/stb_image_resize.h>
KESTRUNE_STB_QUIET_END

typedef struct sink {
    // NULL until the first append; realloc on a NULL pointer behaves as malloc, so no separate
    // first allocation is needed.
    unsigned char* data;
    size_t size;
    // Stays set once any append fails, so finish discards the buffer even if later appends
    // succeed.
    int failed;
} sink;

// Matches the write callback that stb_image_write calls once per encoded chunk; each chunk is
// copied onto the end of the sink's buffer.
static void append(void* context, void* data, int size)
{
    sink* s = static_cast<sink*>(context);
    unsigned char* grown = static_cast<unsigned char*>(realloc(s->data, s->size + (size_t)size));
    if (!grown) {
        s->failed = 1;
        return;
    }
    memcpy(grown + s->size, data, (size_t)size);
    s->data = grown;
    s->size += (size_t)size;
}

// On failure the partial buffer is freed and NULL returned with *size untouched; on success the
// caller owns the buffer and must free() it.
static unsigned char* finish(sink* s, int ok, size_t* size)
{
    if (!ok || s->failed) {
        free(s->data);
        return NULL;
    }
    *size = s->size;
    return s->data;
}

unsigned char* fixture_encode_png(const uint8_t* pixels, int w, int h, int channels, size_t* size)
{
    sink s = {};
    // The row stride w * channels means rows are tightly packed.
    int ok = stbi_write_png_to_func(append, &s, w, h, channels, pixels, w * channels);
    return finish(&s, ok, size);
}

unsigned char* fixture_encode_bmp(const uint8_t* pixels, int w, int h, int channels, size_t* size)
{
    sink s = {};
    int ok = stbi_write_bmp_to_func(append, &s, w, h, channels, pixels);
    return finish(&s, ok, size);
}

unsigned char* fixture_encode_jpg(const uint8_t* pixels, int w, int h, int channels, size_t* size)
{
    sink s = {};
    int ok = stbi_write_jpg_to_func(append, &s, w, h, channels, pixels, 100);
    return finish(&s, ok, size);
}

int fixture_resize_uint8(const uint8_t* in, int w, int h, uint8_t* out, int ow, int oh,
                         int channels)
{
    // Strides of 0 tell stbir that input and output rows are tightly packed.
    return stbir_resize_uint8(in, w, h, 0, out, ow, oh, 0, channels);
}
