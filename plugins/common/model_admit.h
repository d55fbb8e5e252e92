/* Admission of an outside-library model (ONNX, TensorFlow Lite) before a
 * plug-in hands it to ONNX Runtime, Arm NN or TensorFlow Lite.
 *
 * The libraries trust the files they read, and the model of an upload comes
 * from any client. So before the serving process builds anything on a
 * model: its format's guard reads the bytes (model_guard.h), and then the
 * model is loaded and run once by a separate process, the checker program
 * brindlecast-check, which opens the same plug-in file and calls its
 * nn_server_init, nn_server_options and nn_server_model_load under an
 * address-space and a wall-clock limit. Only a model that the checker
 * loaded is loaded by the server; a crash, a hang or a memory blow-up there
 * costs the checker, never the server. */
#ifndef BRINDLECAST_MODEL_ADMIT_H
#define BRINDLECAST_MODEL_ADMIT_H

#include <cstddef>
#include <cstdint>

/* The checker's wall-clock limit. */
constexpr int MODEL_CHECK_SECONDS = 5;
/* The checker's memory limit: this much, plus MODEL_CHECK_BYTES_PER_MODEL_BYTE
 * times the model's size (a library holds a model's weights more than once
 * while it loads them). */
constexpr uint64_t MODEL_CHECK_BASE_BYTES = uint64_t(1) << 30;
constexpr uint64_t MODEL_CHECK_BYTES_PER_MODEL_BYTE = 3;

/* The checker's exit status when it ran out of its memory: operator new
 * failed, or (sanitizer builds) AddressSanitizer's RSS or allocation limit
 * was hit or it found a memory error. */
constexpr int MODEL_CHECK_EXIT_MEMORY = 125;
/* Its exit status when it could not run the plug-in at all. */
constexpr int MODEL_CHECK_EXIT_SETUP = 126;

enum class model_format { onnx, tflite };

/* What nn_server_model_load was given, and the settings the checker's
 * server is to be created with (those of the serving plug-in). */
struct model_admission {
    model_format format;
    int map;                /* 1: `path` names a model file; 0: an upload */
    const char* path;       /* map 1 */
    const uint8_t* bytes;   /* map 0: the uploaded model */
    size_t size;
    uint64_t max_model_size;
    int compute;
    int threads;
    int opt_level;
    /* What the plug-in's load answers for a model its library refuses to
     * read: the status of a refused model too. */
    int refused_status;
};

/* 0 when the model may be loaded; otherwise the status the load fails with
 * (refused_status, or the status the checker's load failed with), after one
 * line "[ERROR] model refused: <reason>" on stderr. errno tells why a model
 * file could not be read, else it is EINVAL. */
int model_admit(const model_admission& request);

/* The checker's memory limit for a model of `size` bytes. */
uint64_t model_check_memory_limit(uint64_t size);

/* A process whose executable defines this int (exported, non-zero while it
 * holds) loads models as they come, unchecked: the checker itself, whose
 * parent has admitted the model already, and test programs that stand in for
 * the checker (their engine is a test double or lives in the program). */
extern "C" __attribute__((weak, visibility("default"))) int brindlecast_model_check_process;

#endif /* BRINDLECAST_MODEL_ADMIT_H */
