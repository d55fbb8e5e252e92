/* What one picture or one model may make the runtime, the serving program,
 * or an engine plug-in that works on the same inputs (the OpenVX graph
 * library, the picture decoder of every plug-in), hold in memory.  Named once
 * here; every loader that enforces them includes this header. */
#ifndef KESTRUNE_CORE_LIMITS_H
#define KESTRUNE_CORE_LIMITS_H

#include <stdint.h>

namespace kestrune {

/* Pictures come from network clients: a decoded picture holds at most 2^24
 * pixels (4096 x 4096), however few bytes describe it. */
constexpr int64_t kMaxPicturePixels = int64_t{1} << 24;

/* No side of a picture header may be longer than this, so that a header
 * alone never makes the decoder reserve more than 16384 x 16384 pixels. */
constexpr int64_t kMaxPictureSide = 16384;

/* A tensor filled from a picture holds at most 2^24 values (height x width
 * x channels), so that no resize works on more than that. */
constexpr int64_t kMaxImageInputValues = int64_t{1} << 24;

/* The serving program's default memory pool size (48 MiB). */
constexpr uint64_t kDefaultPoolBytes = uint64_t{48} << 20;

/* Bytes of layer tensors with memory of their own (outside a memory pool)
 * that one model may need when no pool gives the bound: the server's
 * default pool size. */
constexpr uint64_t kUnpooledLimitWithoutPool = kDefaultPoolBytes;

/* Where a tensor's element count, multiplied out in 64 bits, is held once
 * it passes: far beyond any tensor, and small enough to multiply by an
 * element size without overflow. */
constexpr int64_t kVolumeCap = int64_t{1} << 40;

/* Whether an image input of height x width pixels of `channels` values
 * (1 to 4) may be filled from a picture. */
constexpr bool image_input_fits(int64_t height, int64_t width, int64_t channels)
{
    return height >= 1 && width >= 1 && channels >= 1 && channels <= 4 && height <= kMaxPicturePixels &&
           width <= kMaxPicturePixels && height * width <= kMaxPicturePixels &&
           height * width * channels <= kMaxImageInputValues;
}

} // namespace kestrune

#endif
