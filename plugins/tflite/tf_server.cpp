/* The TensorFlow Lite plug-in's server record: creation, options, model
 * load and unload over the binding, type names and the label reply's top-1. */
#include "tf_server.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "model_admit.h"
#include "plugin_labels.h"
#include "resource.h"

// Exported as data through the header's extern "C" declarations and also returned by the two
// accessors below, so both routes give the same storage.
const char engine_name[] = "TensorFlow Lite";
const char tf_version[] = "2.4.1";

const char* plugin_engine_name(void) { return engine_name; }
const char* plugin_engine_version(void) { return tf_version; }

namespace tfplugin {

// Puts every per-model field back to the state of a server without a model, so it can run whether
// or not a model is loaded and twice in a row. The interpreter goes through its release(), both
// malloc'd buffers are freed, and op_count and the loaded flag return to zero so nothing reads the
// freed arrays. Labels and model_bytes stay.
void drop_model(nn_server* server) noexcept
{
    if (server->interpreter)
        server->interpreter->release();
    server->interpreter = nullptr;
    free(server->op_time);
    server->op_time = nullptr;
    server->op_count = 0;
    free(server->events);
    server->events = nullptr;
    server->common.loaded = 0;
    server->from_upload = false;
}

namespace {

// Indexed by type code, so the order must follow the codes callers pass in: 0 is NONE, 1 FLOAT32,
// up to 10 FLOAT16.
constexpr const char* type_names[] = {
    "NONE", "FLOAT32", "INT32", "UINT8", "INT64", "STRING", "BOOL", "INT16", "COMPLEX64", "INT8", "FLOAT16",
};

} // namespace

const char* TensorTypeName(int type) noexcept
{
    // count is 11 here, so a negative code or one of 11 or more gets "(invalid)" instead of a read
    // past the table.
    constexpr int count = static_cast<int>(sizeof type_names / sizeof type_names[0]);
    return type >= 0 && type < count ? type_names[type] : "(invalid)";
}

const char* node_output_name(const Interpreter& interpreter, size_t node) noexcept
{
    IntList outputs = interpreter.node_outputs(node);
    // Only the first output counts. An index that is negative or not below tensor_count() names no
    // tensor, so it gives "" rather than an out-of-range lookup.
    if (outputs.count == 0 || outputs[0] < 0 || static_cast<size_t>(outputs[0]) >= interpreter.tensor_count())
        return "";
    const char* name = interpreter.tensor_name(static_cast<size_t>(outputs[0]));
    return name ? name : "";
}

float tf_model_label(nn_server* server, const void* data, const char** label, int type, size_t count,
                     int* index) noexcept
{
    // Index 0 and score 0 are the answer for null data, a zero count or a type other than the
    // three handled below.
    size_t best = 0;
    float score = 0.0f;
    // best is later cast to int for *index and for the comparison with label_count, so count is
    // clamped to what an int can hold.
    if (count > INT_MAX)
        count = INT_MAX;
    if (data && count > 0) {
        switch (type) {
        case kTypeFloat32: {
            const float* v = static_cast<const float*>(data);
            best = plugin::top1(v, count);
            score = v[best];
            break;
        }
        case kTypeInt8: {
            const int8_t* v = static_cast<const int8_t*>(data);
            best = plugin::top1(v, count);
            // INT8 is scaled by 128, so 127 gives about 0.992 and -128 gives -1.0. UINT8 is scaled
            // by 255, so 255 gives exactly 1.0.
            score = static_cast<float>(v[best]) / 128.0f;
            break;
        }
        case kTypeUInt8: {
            const uint8_t* v = static_cast<const uint8_t*>(data);
            best = plugin::top1(v, count);
            score = static_cast<float>(v[best]) / 255.0f;
            break;
        }
        default:
            break;
        }
    }
    *index = static_cast<int>(best);
    // A label is returned only when best is below both the loaded count and the fixed capacity
    // NN_SERVER_MAX_LABELS. With 1000 labels and best 1001, *label is NULL while *index still
    // reports 1001.
    const int labels = server ? server->common.label_count : 0;
    *label = static_cast<int>(best) < labels && best < NN_SERVER_MAX_LABELS ? server->common.labels[best] : nullptr;
    return score;
}

} // namespace tfplugin

using namespace tfplugin;

// Only compute and max_model_size are used; the pool, cache and buffer arguments are ignored. The
// record comes zero-filled, so every pointer starts NULL and the loaded flag 0, and it leaves the
// unique holder only after common init succeeded.
nn_server* nn_server_init(int compute, size_t mempool_size, void* mempool, size_t cache_size, void* cache,
                          size_t max_model_size, void* model_buffer)
{
    (void)mempool_size;
    (void)mempool;
    (void)cache_size;
    (void)cache;
    (void)model_buffer;
    platform::unique_malloc<nn_server> server = platform::calloc_one<nn_server>();
    if (!server || nn_server_common_init(&server->common) != 0)
        return nullptr;
    // Any nonzero compute value turns the delegates on.
    server->delegate = compute != 0;
    plugin_bytes_init(&server->model_bytes, max_model_size);
    server->threads = -1; /* the library's own choice until options say */
    return server.release();
}

// Both settings take effect on the next nn_server_model_load, which copies them into its request;
// a model already loaded keeps what it was opened with.
int nn_server_options(nn_server* server, const nn_plugin_options* options)
{
    if (!server)
        return NN_ERROR_MISSING_RESOURCE;
    if (!options)
        return NN_ERROR_INVALID_PARAMETER;
    server->threads = options->threads;
    server->delegate = options->compute != 0;
    return 0;
}

/* No datagram interface: the datagram is taken off the socket and dropped
 * (left queued, it would keep the serving loop's select ready for ever). */
void nn_server_unix_handler(nn_server* server, int socket)
{
    plugin_default_unix_handler(server, socket);
}

// Unlike drop_model, which a failing load calls on its own, unload also clears the labels.
void nn_server_model_unload(nn_server* server)
{
    if (!server)
        return;
    drop_model(server);
    labels_clear(server);
}

void nn_server_release(nn_server* server)
{
    if (!server)
        return;
    // Unloading first frees the interpreter and per-model buffers before the upload buffer and
    // common part are released. Each step copes with a server that never held a model.
    nn_server_model_unload(server);
    plugin_bytes_free(&server->model_bytes);
    nn_server_common_release(&server->common);
    free(server);
}

int nn_server_model_load(nn_server* server, const char* path, int map)
{
    if (!server)
        return NN_ERROR_INVALID_PARAMETER;
    /* The new model replaces the old one, also when it does not load. */
    drop_model(server);
    OpenRequest request;
    request.threads = server->threads;
    request.delegate = server->delegate;
    // With map, path is a file path handed to the interpreter. Otherwise path, if given, must be
    // the very address of model_bytes' buffer, and any other pointer is refused without being
    // read.
    if (map) {
        if (!path)
            return NN_ERROR_MISSING_MODEL;
        request.path = path;
    } else {
        /* The bytes of an upload: checked before anything is built on them. */
        const plugin_bytes& upload = server->model_bytes;
        // A null path means the upload itself.
        const uint8_t* bytes = path ? reinterpret_cast<const uint8_t*>(path) : upload.data;
        if (!bytes)
            return NN_ERROR_MISSING_MODEL;
        if (bytes != upload.data)
            return NN_ERROR_INVALID_PARAMETER;
        // This guards the narrowing cast below in case the stored size exceeds what size_t can
        // hold.
        if (upload.size > SIZE_MAX)
            return NN_ERROR_MISSING_MODEL;
        request.bytes = bytes;
        request.size = static_cast<size_t>(upload.size);
    }
    /* Nothing of TensorFlow Lite sees the model before it is admitted. */
    const model_admission admission = {model_format::tflite, map, request.path, request.bytes, request.size,
                                       server->model_bytes.max_size, server->delegate ? 1 : 0, server->threads, 3,
                                       21};
    // model_admit's nonzero code goes straight back to the caller, with the previous model already
    // dropped.
    if (int refused = model_admit(admission))
        return refused;
    /* The library's own verifier too reads uploaded bytes only once admitted. */
    if (request.bytes && !verify_model_bytes(request.bytes, request.size))
        return NN_ERROR_MISSING_MODEL;
    UniqueInterpreter interpreter;
    int status = open_interpreter(request, &interpreter);
    if (status != 0)
        return status;
    // open_interpreter can report 0 yet leave the holder empty; that case is an internal error
    // rather than a dereference.
    if (!interpreter)
        return NN_ERROR_INTERNAL;
    const size_t nodes = interpreter->node_count();
    // op_time is zero-filled, one slot per node, so per-node sums start at 0; events is left for
    // the profiler to fill. Nothing is stored in the server before every step succeeds, so a
    // failed load leaves it as drop_model did.
    platform::unique_malloc<int64_t[]> op_time = platform::calloc_array<int64_t>(nodes);
    platform::unique_malloc<ProfileEvent[]> events = platform::malloc_array<ProfileEvent>(kProfilerEvents);
    if (!op_time || !events || !interpreter->new_profiler(kProfilerEvents))
        return NN_ERROR_OUT_OF_MEMORY;
    // One invoke checks that the model actually runs; if it fails, the server stays unloaded.
    if (!interpreter->invoke()) {
        fprintf(stderr, "Failed to invoke tflite!\n");
        return NN_ERROR_INTERNAL;
    }
    // Ownership passes to the server only here, after every check; from_upload records which
    // source built the model.
    server->interpreter = interpreter.release();
    server->op_time = op_time.release();
    server->op_count = nodes;
    server->events = events.release();
    server->from_upload = !map;
    server->common.loaded = 1;
    puts("Model loaded and validated");
    return 0;
}
