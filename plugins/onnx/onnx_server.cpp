/* The ONNX Runtime plug-in: server record, model load and unload, benchmark,
 * and the type, size and top-1 helpers its HTTP side shares. */
#include "onnx_server.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cpu_provider_factory.h"
#include "model_admit.h"
#include "platform.h"
#include "plugin_labels.h"

/* The i.MX builds of ONNX Runtime add these providers; elsewhere they are
 * absent and the references stay NULL. Declared here with the signature
 * those builds give them; default visibility so that a definition in the
 * program (or a library before this one) binds them at load time. */
extern "C" {
// Weak declarations: when nothing in the process defines one of these, its address is null.
// provider_entry passes that null on, and create_options then reports the provider as not
// available instead of the program failing when it is loaded.
__attribute__((weak, visibility("default"))) OrtStatus* OrtSessionOptionsAppendExecutionProvider_ACL(
    OrtSessionOptions* options, int use_arena);
__attribute__((weak, visibility("default"))) OrtStatus* OrtSessionOptionsAppendExecutionProvider_ArmNN(
    OrtSessionOptions* options, int use_arena);
__attribute__((weak, visibility("default"))) OrtStatus* OrtSessionOptionsAppendExecutionProvider_VsiNpu(
    OrtSessionOptions* options, int device_id);
}

/* The engine name, also exported as data. */
extern "C" NN_PLUGIN_EXPORT const char engine_name[];
// plugin_engine_name returns this same array, so the exported data and the function always give
// the same text.
const char engine_name[] = "ONNX";

namespace onnxplugin {
namespace {

/* The API base's version text; "" until the library is reachable. */
const char* library_version()
{
    // A missing API base and a null version string both give "", so callers such as the error
    // message in nn_server_init can print the result without a check.
    const OrtApiBase* base = OrtGetApiBase();
    const char* version = base ? base->GetVersionString() : nullptr;
    return version ? version : "";
}

// One preferred execution provider. A non-null name marks a provider that create_options must add;
// a null append means this build has no such provider.
struct ProviderEntry {
    int provider;
    const char* name;       /* in the "not available" message */
    const char* preference; /* on stdout once appended */
    OrtStatus* (*append)(OrtSessionOptions*, int);
};

/* The providers tried before the CPU one; NULL append when absent. */
ProviderEntry provider_entry(int provider)
{
    // Only these three values name a provider. Every other value, the CPU one included, gets an
    // all-null entry, and create_options then adds only the CPU provider.
    switch (provider) {
    case ONNX_PROVIDER_VSINPU:
        return {provider, "Vsi_Npu", "Prefer Vsi_Npu execution provider", OrtSessionOptionsAppendExecutionProvider_VsiNpu};
    case ONNX_PROVIDER_ARMNN:
        return {provider, "ArmNN", "Prefer ArmNN execution provider", OrtSessionOptionsAppendExecutionProvider_ArmNN};
    case ONNX_PROVIDER_ACL:
        return {provider, "ACL", "Prefer ACL execution provider", OrtSessionOptionsAppendExecutionProvider_ACL};
    default:
        return {provider, nullptr, nullptr, nullptr};
    }
}

GraphOptimizationLevel graph_level(int opt_level)
{
    // Levels 0 to 2 map one to one. Any other value, negative ones too, gives full optimisation,
    // so nn_server_init's default of 3 means ORT_ENABLE_ALL.
    switch (opt_level) {
    case 0:
        return ORT_DISABLE_ALL;
    case 1:
        return ORT_ENABLE_BASIC;
    case 2:
        return ORT_ENABLE_EXTENDED;
    default:
        return ORT_ENABLE_ALL;
    }
}

/* A failed step: its status printed and released, then `result`. */
int fail(nn_server* server, OrtStatus* status, int result)
{
    // The status is printed and released, and the given result is returned even when the status is
    // null.
    onnx_check_status(status, server->api);
    return result;
}

/* Reads the first input's element type and dimensions (dynamic ones 1) into
 * the record; 0, or the load result. */
int read_input_info(nn_server* server)
{
    const OrtApi* api = server->api;
    OrtTypeInfo* info = nullptr;
    // From here on info is held, so every later failure falls through to the single
    // ReleaseTypeInfo instead of returning early.
    if (OrtStatus* s = api->SessionGetInputTypeInfo(server->session, 0, &info))
        return fail(server, s, NN_ERROR_SYSTEM_ERROR);
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    size_t rank = 0;
    int result = 0;
    OrtStatus* s = api->CastTypeInfoToTensorInfo(info, &tensor);
    // A cast that succeeds but gives no tensor info sets no status, so result alone carries this
    // failure.
    if (!s && !tensor) {
        fprintf(stderr, "[ERROR] the model's input is not a tensor\n");
        result = NN_ERROR_SYSTEM_ERROR;
    }
    if (!s && !result)
        s = api->GetTensorElementType(tensor, &server->input_type);
    if (!s && !result)
        s = api->GetDimensionsCount(tensor, &rank);
    // The rank is checked before GetDimensions writes that many values into input_dims, which is
    // filled only for ranks up to ONNX_MAX_INPUT_DIMS.
    if (!s && !result && rank > ONNX_MAX_INPUT_DIMS) {
        fprintf(stderr, "[ERROR] the model's input has %zu dimensions, at most %d are served\n", rank,
                ONNX_MAX_INPUT_DIMS);
        result = NN_ERROR_SYSTEM_ERROR;
    }
    if (!s && !result)
        s = api->GetDimensions(tensor, server->input_dims, rank);
    if (s)
        result = fail(server, s, NN_ERROR_SYSTEM_ERROR);
    api->ReleaseTypeInfo(info);
    if (result)
        return result;
    // The rank is stored only after every step has succeeded, so a failed read leaves input_rank
    // at the 0 that release_model set.
    server->input_rank = rank;
    // Dynamic extents read as negative. For example, [-1, 3, 224, 224] becomes [1, 3, 224, 224],
    // and create_input and the image loader size against that.
    for (size_t i = 0; i < rank; ++i)
        if (server->input_dims[i] < 0)
            server->input_dims[i] = 1;
    return 0;
}

/* Input buffer sized to the input's element count and the value over it. */
int create_input(nn_server* server)
{
    const OrtApi* api = server->api;
    // The byte count starts at the element size and is multiplied by each dimension in turn: float
    // [1, 3, 224, 224] gives 4 × 1 × 3 × 224 × 224 = 602112.
    uint64_t bytes = onnx_element_size(server->input_type);
    for (size_t i = 0; i < server->input_rank; ++i) {
        uint64_t d = (uint64_t)server->input_dims[i];
        // Dividing the limit by d, rather than multiplying first, keeps the product from
        // overflowing. A zero dimension skips the test and makes the total 0.
        if (d != 0 && bytes > ONNX_MAX_INPUT_BYTES / d) {
            fprintf(stderr, "[ERROR] the model's input is larger than %u bytes\n", ONNX_MAX_INPUT_BYTES);
            return NN_ERROR_OUT_OF_MEMORY;
        }
        bytes *= d;
    }
    /* One byte at least, so that an empty input has a buffer too. */
    server->input_buffer = static_cast<uint8_t*>(calloc(bytes ? (size_t)bytes : 1, 1));
    // calloc zeroes the buffer, so the verification run in nn_server_model_load feeds an all-zero
    // input.
    if (!server->input_buffer) {
        fprintf(stderr, "[ERROR] no memory for an input of %llu bytes\n", (unsigned long long)bytes);
        return NN_ERROR_OUT_OF_MEMORY;
    }
    // input_size keeps the real byte count, which is 0 for an empty input, while the allocation is
    // at least one byte.
    server->input_size = (size_t)bytes;
    OrtMemoryInfo* memory = nullptr;
    if (OrtStatus* s = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))
        return fail(server, s, NN_ERROR_SYSTEM_ERROR);
    // This call wraps the caller's buffer instead of copying it. Writes into input_buffer, such as
    // the image loader makes, are therefore what the next run sees, and release_model releases the
    // value before freeing the buffer.
    OrtStatus* s = api->CreateTensorWithDataAsOrtValue(memory, server->input_buffer, server->input_size,
                                                       server->input_dims, server->input_rank, server->input_type,
                                                       &server->input);
    // The memory info is needed only while the value is created, and it is released whether or not
    // that succeeded.
    api->ReleaseMemoryInfo(memory);
    if (s)
        return fail(server, s, NN_ERROR_SYSTEM_ERROR);
    int is_tensor = 0;
    if (OrtStatus* t = api->IsTensor(server->input, &is_tensor))
        return fail(server, t, NN_ERROR_SYSTEM_ERROR);
    return 0;
}

/* Steps 1-3: session options, threads, graph level, providers. */
int create_options(nn_server* server)
{
    const OrtApi* api = server->api;
    // The options go on the record at once, so a later failure here leaves them for release_model
    // to free.
    if (OrtStatus* s = api->CreateSessionOptions(&server->options))
        return fail(server, s, NN_ERROR_INTERNAL);
    /* Neither failure stops the load: the defaults then hold. */
    onnx_check_status(api->SetIntraOpNumThreads(server->options, server->threads), api);
    // Threads, graph level and provider are read from the record at each load, as nn_server_init
    // or nn_server_options last set them.
    onnx_check_status(api->SetSessionGraphOptimizationLevel(server->options, graph_level(server->opt_level)), api);
    // The preferred provider is appended before the CPU one, so it is offered the graph first and
    // the CPU provider takes the nodes it leaves.
    ProviderEntry entry = provider_entry(server->provider);
    if (entry.name) {
        // A provider asked for by name but missing from this build stops the load instead of
        // falling back to the CPU alone.
        if (!entry.append) {
            fprintf(stderr, "[ERROR] %s execution provider is not available\n", entry.name);
            return NN_ERROR_SYSTEM_ERROR;
        }
        if (OrtStatus* s = entry.append(server->options, 0))
            return fail(server, s, NN_ERROR_SYSTEM_ERROR);
        puts(entry.preference);
    }
    // The CPU provider is added on every load, with or without a preferred one.
    if (OrtStatus* s = OrtSessionOptionsAppendExecutionProvider_CPU(server->options, 0))
        return fail(server, s, NN_ERROR_SYSTEM_ERROR);
    return 0;
}

/* Steps 5-6 after the session: allocator, one input, the names. */
int read_names(nn_server* server)
{
    const OrtApi* api = server->api;
    // The default allocator belongs to ONNX Runtime. release_model never frees it; it only returns
    // the names allocated from it and then clears the pointer.
    if (OrtStatus* s = api->GetAllocatorWithDefaultOptions(&server->allocator))
        return fail(server, s, NN_ERROR_INTERNAL);
    size_t inputs = 0;
    if (OrtStatus* s = api->SessionGetInputCount(server->session, &inputs))
        return fail(server, s, NN_ERROR_SYSTEM_ERROR);
    // Exactly one input is served: one name is kept in input_names, and the run passes one value.
    if (inputs > 1) {
        fprintf(stderr, "Multiple inputs currently unsupported\n");
        return NN_ERROR_TOO_MANY_INPUTS;
    }
    if (inputs == 0) {
        fprintf(stderr, "[ERROR] the model has no input\n");
        return NN_ERROR_SYSTEM_ERROR;
    }
    if (OrtStatus* s = api->SessionGetInputName(server->session, 0, server->allocator, &server->input_names[0]))
        return fail(server, s, NN_ERROR_SYSTEM_ERROR);
    // The input's type and shape must be known before create_input can size its buffer.
    if (int result = read_input_info(server))
        return result;
    size_t outputs = 0;
    if (OrtStatus* s = api->SessionGetOutputCount(server->session, &outputs))
        return fail(server, s, NN_ERROR_SYSTEM_ERROR);
    // Each array gets at least one slot, so a model with no outputs still has non-null arrays.
    server->output_names = static_cast<char**>(calloc(outputs ? outputs : 1, sizeof(char*)));
    server->outputs = static_cast<OrtValue**>(calloc(outputs ? outputs : 1, sizeof(OrtValue*)));
    if (!server->output_names || !server->outputs)
        return NN_ERROR_OUT_OF_MEMORY;
    // The count is set only after both arrays exist, so release_model's loops stay inside them.
    // Names not yet read stay NULL from calloc and are skipped there.
    server->output_count = outputs;
    for (size_t i = 0; i < outputs; ++i)
        if (OrtStatus* s = api->SessionGetOutputName(server->session, i, server->allocator, &server->output_names[i]))
            return fail(server, s, NN_ERROR_SYSTEM_ERROR);
    return 0;
}

/* Everything a load built, released whatever state it reached. */
void release_model(nn_server* server)
{
    // A null api means nothing was created through it, so there is nothing to release.
    const OrtApi* api = server->api;
    if (!api)
        return;
    // Output values are released before the array that holds them. Entries still NULL, for example
    // when no run has filled them, are skipped.
    for (size_t i = 0; server->outputs && i < server->output_count; ++i)
        if (server->outputs[i])
            api->ReleaseValue(server->outputs[i]);
    free(server->outputs);
    server->outputs = nullptr;
    // The input value is released before its buffer is freed, because the value points into that
    // buffer.
    if (server->input)
        api->ReleaseValue(server->input);
    server->input = nullptr;
    free(server->input_buffer);
    server->input_buffer = nullptr;
    server->input_size = 0;
    server->input_rank = 0;
    /* The names came from the allocator and go back to it. */
    for (size_t i = 0; server->output_names && i < server->output_count; ++i)
        if (server->output_names[i] && server->allocator)
            onnx_check_status(api->AllocatorFree(server->allocator, server->output_names[i]), api);
    free(server->output_names);
    server->output_names = nullptr;
    server->output_count = 0;
    if (server->input_names[0] && server->allocator)
        onnx_check_status(api->AllocatorFree(server->allocator, server->input_names[0]), api);
    server->input_names[0] = nullptr;
    // The session is released before its options. Every pointer is cleared, so a second call or a
    // new load starts from nothing.
    if (server->session)
        api->ReleaseSession(server->session);
    server->session = nullptr;
    if (server->options)
        api->ReleaseSessionOptions(server->options);
    server->options = nullptr;
    server->allocator = nullptr;
}

} // namespace
} // namespace onnxplugin

using namespace onnxplugin;

const char* plugin_engine_name(void)
{
    return engine_name;
}

const char* plugin_engine_version(void)
{
    return library_version();
}

int onnx_check_status(OrtStatus* status, const OrtApi* api)
{
    // A null status means success and gives 0; any other status gives -1.
    if (!status)
        return 0;
    // Without an api the message is not printed and the status is not released.
    if (api) {
        const char* message = api->GetErrorMessage(status);
        fprintf(stderr, "%s\n", message ? message : "");
        api->ReleaseStatus(status);
    }
    return -1;
}

// Byte size of one element, used by create_input for its buffer. Types not listed, among them
// UINT8, INT8 and BOOL, count as one byte.
size_t onnx_element_size(ONNXTensorElementDataType type)
{
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
        return 4;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
        return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64:
        return 8;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128:
        return 16;
    default:
        return 1;
    }
}

// Only the listed types have names. The rest, UINT16 and DOUBLE among them, show as "(invalid)".
const char* TensorTypeName(ONNXTensorElementDataType type)
{
    switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED:
        return "NONE";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        return "FLOAT32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
        return "UINT8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
        return "INT8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
        return "INT16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
        return "INT32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        return "INT64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
        return "STRING";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
        return "BOOL";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
        return "FLOAT16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64:
        return "COMPLEX64";
    default:
        return "(invalid)";
    }
}

float onnx_model_label(nn_server* server, const void* data, const char** label, int type, size_t count, int* index)
{
    // With null data, a zero count or an unhandled type, the result stays at index 0 with score 0.
    size_t best = 0;
    float score = 0.0f;
    if (data && count > 0) {
        switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
            const float* v = static_cast<const float*>(data);
            best = plugin::top1(v, count);
            score = v[best];
            break;
        }
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: {
            const int8_t* v = static_cast<const int8_t*>(data);
            best = plugin::top1(v, count);
            // Signed scores are shifted into 0 to 1: -128 gives 0, 0 gives 0.5 and 127 gives about
            // 0.996.
            score = (float)v[best] / 256.0f + 0.5f;
            break;
        }
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: {
            const uint8_t* v = static_cast<const uint8_t*>(data);
            best = plugin::top1(v, count);
            // Unsigned scores are scaled down: 0 gives 0 and 255 gives about 0.996.
            score = (float)v[best] / 256.0f;
            break;
        }
        default:
            break;
        }
    }
    // The index is written even when nothing was scored, and it is then 0.
    if (index)
        *index = (int)best;
    // The label is replaced only when plugin_label finds one; otherwise the caller's value stays.
    if (server && label) {
        if (const char* text = plugin_label(server, (int)best))
            *label = text;
    }
    return score;
}

OrtStatus* onnx_bounded_run(nn_server* server)
{
    const OrtApi* api = server->api;
    // The watchdog is created on the first run and kept for later ones. Only nn_server_release
    // releases it.
    if (!server->watchdog)
        server->watchdog = onnx_watchdog_create(api);
    // Without a watchdog the run is refused with a status of its own, which callers print and
    // release like any other.
    if (!server->watchdog)
        return api->CreateStatus(ORT_FAIL, "no run watchdog: a run is not started without its time limit");
    // The returned run options carry the record's run_limit_ms for this run.
    OrtRunOptions* options = onnx_watchdog_arm(server->watchdog, server->run_limit_ms);
    // One input value and all output_count outputs are passed, into the arrays that read_names
    // sized.
    OrtStatus* s = api->Run(server->session, options, server->input_names, &server->input, 1,
                            server->output_names, server->output_count, server->outputs);
    /* A run that ended as the limit came is not reported as stopped. */
    if (onnx_watchdog_disarm(server->watchdog) && s)
        fprintf(stderr, "[ERROR] the run took longer than %lld ms and was stopped\n",
                (long long)server->run_limit_ms);
    // The caller owns the returned status and must release it.
    return s;
}

bool onnx_run(nn_server* server)
{
    // True only for a run that returned no status. A failing status is printed and released here.
    return onnx_check_status(onnx_bounded_run(server), server->api) == 0;
}

/* ---- entry points ---------------------------------------------------------- */

nn_server* nn_server_init(int compute, size_t mempool_size, void* mempool, size_t cache_size, void* cache,
                          size_t max_model_size, void* model_buffer)
{
    (void)mempool_size;
    (void)mempool;
    (void)cache_size;
    (void)cache;
    (void)model_buffer;
    // calloc leaves every pointer null and every count zero, which release_model and
    // nn_server_release rely on if a later step fails.
    nn_server* server = static_cast<nn_server*>(calloc(1, sizeof(nn_server)));
    if (!server)
        return NULL;
    if (nn_server_common_init(&server->common) != 0) {
        free(server);
        return NULL;
    }
    server->max_model_size = max_model_size;
    plugin_bytes_init(&server->upload_bytes, max_model_size);
    // compute selects the provider as provider_entry maps it.
    server->provider = compute;
    server->opt_level = 3;
    server->threads = 4;
    server->run_limit_ms = ONNX_RUN_TIME_LIMIT_MS;
    const OrtApiBase* base = OrtGetApiBase();
    // A null table means the library lacks this API version. The record is then torn down and NULL
    // returned.
    server->api = base ? base->GetApi(ONNX_API_VERSION) : nullptr;
    if (!server->api) {
        fprintf(stderr, "[ERROR] ONNX Runtime %s has no API table of version %d\n", library_version(),
                ONNX_API_VERSION);
        nn_server_common_release(&server->common);
        free(server);
        return NULL;
    }
    // The environment is created once per record, and each session a load creates is made in it.
    // nn_server_release frees it.
    if (onnx_check_status(server->api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "test", &server->env), server->api)) {
        nn_server_common_release(&server->common);
        free(server);
        return NULL;
    }
    return server;
}

int nn_server_options(nn_server* server, const nn_plugin_options* options)
{
    // A null server and null options give different codes.
    if (!server)
        return NN_ERROR_MISSING_RESOURCE;
    if (!options)
        return NN_ERROR_INVALID_PARAMETER;
    // The new settings take effect at the next load, when create_options reads them.
    server->threads = options->threads;
    server->provider = options->compute;
    server->opt_level = options->opt_level;
    return 0;
}

void nn_server_model_unload(nn_server* server)
{
    if (!server)
        return;
    release_model(server);
    // The labels are cleared together with the model, so none outlive it.
    server->common.loaded = 0;
    labels_clear(server);
}

void nn_server_release(nn_server* server)
{
    if (!server)
        return;
    // The model is unloaded first, so its session is gone before the environment it was created in
    // is released.
    nn_server_model_unload(server);
    onnx_watchdog_release(server->watchdog);
    if (server->env)
        server->api->ReleaseEnv(server->env);
    plugin_bytes_free(&server->upload_bytes);
    nn_server_common_release(&server->common);
    free(server);
}

int nn_server_model_load(nn_server* server, const char* path, int map)
{
    if (!server)
        return NN_ERROR_INVALID_HANDLE;
    if (!path) {
        errno = EINVAL;
        return NN_ERROR_INVALID_PARAMETER;
    }
    /* Whatever an earlier load left behind, loaded or not. */
    nn_server_model_unload(server);
    // errno is cleared so that, on failure, the check below can tell whether any step set it.
    errno = 0;
    /* A file's model replaces an uploaded one: its bytes are no longer the model's. */
    if (map)
        server->upload_bytes.size = 0;
    /* Nothing of ONNX Runtime sees the model before it is admitted. */
    model_admission request = {model_format::onnx, map, map ? path : nullptr,
                               map ? nullptr : reinterpret_cast<const uint8_t*>(path),
                               map ? 0 : static_cast<size_t>(server->upload_bytes.size), server->max_model_size,
                               server->provider, server->threads, server->opt_level, 18};
    // When map is zero, path is read as the uploaded model's bytes, upload_bytes.size of them,
    // both for admission and for CreateSessionFromArray.
    if (int refused = model_admit(request))
        return refused;
    const OrtApi* api = server->api;
    // Each step runs only if every step before it succeeded, and the first failing code is kept.
    int result = create_options(server);
    if (!result) {
        OrtStatus* s = map ? api->CreateSession(server->env, path, server->options, &server->session)
                           : api->CreateSessionFromArray(server->env, path, (size_t)server->upload_bytes.size,
                                                         server->options, &server->session);
        if (s)
            result = fail(server, s, NN_ERROR_SYSTEM_ERROR);
    }
    if (!result)
        result = read_names(server);
    if (!result)
        result = create_input(server);
    // The verification run uses the zeroed input buffer and fills the output values.
    if (!result && !onnx_run(server))
        result = NN_ERROR_INTERNAL;
    if (!result) {
        int is_tensor = 0;
        // With no outputs, or no first output value, is_tensor stays 0 and the check fails.
        OrtStatus* s = server->output_count && server->outputs[0] ? api->IsTensor(server->outputs[0], &is_tensor)
                                                                 : nullptr;
        if (onnx_check_status(s, api) != 0 || !is_tensor) {
            fprintf(stderr, "Failed to verify output tensor\n");
            result = NN_ERROR_INTERNAL;
        }
    }
    if (result) {
        // A failed load releases everything it built. loaded stays 0, as the unload at the start
        // set it.
        release_model(server);
        /* 18 has the caller print errno; the message above is the cause. */
        if (result == NN_ERROR_SYSTEM_ERROR && errno == 0)
            errno = EINVAL;
        return result;
    }
    puts("Loaded and verified ONNX model.");
    // Only a load that passed the verification run marks the record loaded, and benchmarking
    // requires that mark.
    server->common.loaded = 1;
    return 0;
}

int nn_server_model_benchmark(nn_server* server, int iterations, int pause_ms, int layer, uint8_t verbose,
                              uint8_t io_time, uint8_t all_layers, const char* output_name, const char* export_path)
{
    (void)pause_ms;
    (void)layer;
    (void)io_time;
    (void)all_layers;
    (void)output_name;
    (void)export_path;
    if (!server)
        return NN_ERROR_INVALID_HANDLE;
    if (!server->common.loaded)
        return NN_ERROR_MISSING_MODEL;
    const OrtApi* api = server->api;
    size_t inputs = 0, outputs = 0;
    // The counts are queried again only for the verbose listing, which stops at the smaller of
    // this count and output_count.
    onnx_check_status(api->SessionGetInputCount(server->session, &inputs), api);
    onnx_check_status(api->SessionGetOutputCount(server->session, &outputs), api);
    if (verbose) {
        printf("Input name=%s \n", server->input_names[0]);
        printf("Number of outputs = %zu\n", outputs);
        for (size_t i = 0; i < outputs && i < server->output_count; ++i)
            printf("Output %zu : name=%s\n", i, server->output_names[i]);
    }
    // Two warm-up runs must succeed before timing starts; a failure here ends the benchmark.
    for (int warm = 0; warm < 2; ++warm) {
        if (!onnx_run(server)) {
            puts("Failed to run model");
            return NN_ERROR_INTERNAL;
        }
    }
    int64_t start = clock_now_ns();
    // Timed runs go on after a failure. Nothing is printed for it here beyond the stopped-run
    // message from onnx_bounded_run.
    for (int i = 0; i < iterations; ++i) {
        if (OrtStatus* s = onnx_bounded_run(server))
            api->ReleaseStatus(s); /* timed runs: their results are not read */
    }
    int64_t end = clock_now_ns();
    // Nanoseconds per run are converted to milliseconds: 10 runs taking 50000000 ns give 5 ms.
    // Zero or negative iterations give 0.
    double average = iterations > 0 ? (double)(end - start) / ((double)iterations * 1e6) : 0.0;
    printf("\nAverage model run time: %f ms\n", average);
    fflush(stdout);
    return 0;
}

/* No datagram interface: the datagram is taken off the socket and dropped
 * (left queued, it would keep the serving loop's select ready for ever). */
void nn_server_unix_handler(nn_server* server, int socket)
{
    // The shared default handler does the work, with no engine-specific handling.
    plugin_default_unix_handler(server, socket);
}
