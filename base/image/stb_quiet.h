/* The warnings stb's single-file libraries give under this build's warning
 * options, switched off around their inclusion only:
 *     KESTRUNE_STB_QUIET_BEGIN
 *     #include <stb/stb_image.h>
 *     KESTRUNE_STB_QUIET_END
 * One list for every file that compiles a part of stb. */
#ifndef KESTRUNE_IMAGE_STB_QUIET_H
#define KESTRUNE_IMAGE_STB_QUIET_H

#if defined(__GNUC__)
#if defined(__clang__)
#define KESTRUNE_STB_QUIET_COMPILER_ONLY
#else
#define KESTRUNE_STB_QUIET_COMPILER_ONLY _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#endif
#define KESTRUNE_STB_QUIET_BEGIN                                                \
    _Pragma("GCC diagnostic push")                                              \
    _Pragma("GCC diagnostic ignored \"-Wunused-function\"")                     \
    _Pragma("GCC diagnostic ignored \"-Wsign-compare\"")                        \
    _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")                    \
    _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")          \
    _Pragma("GCC diagnostic ignored \"-Wimplicit-fallthrough\"")                \
    _Pragma("GCC diagnostic ignored \"-Wunused-but-set-variable\"")             \
    KESTRUNE_STB_QUIET_COMPILER_ONLY
#define KESTRUNE_STB_QUIET_END _Pragma("GCC diagnostic pop")
#else
#define KESTRUNE_STB_QUIET_BEGIN
#define KESTRUNE_STB_QUIET_END
#endif

#endif
