/* A probe engine plug-in for the model admission's suite: its model load
 * admits the model (an ONNX file, through the real guard and the real
 * checker) and loads nothing. Inside the checker its load does what the
 * compute value asks, as a hostile model would make a library do. */
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dirent.h>

#include "admit_probe.h"
#include "model_admit.h"
#include "plugin.h"

struct nn_server {
    nn_server_common common; /* first: the shared entry points use it */
    int compute;
    size_t max_model_size;
    const uint8_t* upload;   /* set by the suite through admit_probe_upload */
    size_t upload_size;
};

namespace {

/* Inside the checker: what the compute value asks. */
int misbehave(int compute)
{
    switch (compute) {
    case ADMIT_PROBE_CRASH:
        raise(SIGSEGV);
        break;
    case ADMIT_PROBE_HANG:
        for (;;)
            pause();
    case ADMIT_PROBE_MEMORY: {
        /* 8 GiB at once, as a shape in a model asks for, touched page by
         * page should the allocation succeed. */
        const size_t size = size_t(8) << 30;
        volatile char* block = static_cast<volatile char*>(malloc(size));
        if (!block)
            return 3;
        for (size_t at = 0; at < size; at += 4096)
            block[at] = 1;
        return 0;
    }
    case ADMIT_PROBE_DESCRIPTORS: {
        /* Only 0-2 and the two the checker is given (3, 4) may be open. */
        DIR* dir = opendir("/proc/self/fd");
        if (!dir)
            return 1;
        int extra = 0;
        while (dirent* e = readdir(dir)) {
            const int fd = atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 4 && fd != dirfd(dir))
                ++extra;
        }
        closedir(dir);
        return extra ? ADMIT_PROBE_LEAK_STATUS : 0;
    }
    case ADMIT_PROBE_STATUS:
        return ADMIT_PROBE_STATUS_VALUE;
    default:
        break;
    }
    return 0;
}

} // namespace

const char* plugin_engine_name(void)
{
    return "AdmitProbe";
}

const char* plugin_engine_version(void)
{
    return "1.0.0";
}

int nn_server_options(nn_server* server, const nn_plugin_options* options)
{
    if (!server || !options)
        return 6;
    server->compute = options->compute;
    return 0;
}

nn_server* nn_server_init(int compute, size_t, void*, size_t, void*, size_t max_model_size, void*)
{
    nn_server* server = static_cast<nn_server*>(calloc(1, sizeof(nn_server)));
    if (!server)
        return nullptr;
    if (nn_server_common_init(&server->common) != 0) {
        free(server);
        return nullptr;
    }
    server->compute = compute;
    server->max_model_size = max_model_size;
    return server;
}

void nn_server_model_unload(nn_server* server)
{
    if (server)
        server->common.loaded = 0;
}

void nn_server_release(nn_server* server)
{
    if (!server)
        return;
    nn_server_common_release(&server->common);
    free(server);
}

int nn_server_model_load(nn_server* server, const char* path, int map)
{
    if (!server)
        return 6;
    server->common.loaded = 0;
    const model_admission request = {model_format::onnx, map, map ? path : nullptr, map ? nullptr : server->upload,
                                     map ? 0 : server->upload_size, server->max_model_size, server->compute,
                                     1, 3, 18};
    if (int refused = model_admit(request))
        return refused;
    if (&brindlecast_model_check_process && brindlecast_model_check_process) {
        if (int status = misbehave(server->compute))
            return status;
    }
    server->common.loaded = 1;
    return 0;
}

int nn_server_model_benchmark(nn_server*, int, int, int, uint8_t, uint8_t, uint8_t, const char*, const char*)
{
    return 5;
}

int nn_server_http_handler(int, char*, char*, http_header*, size_t, char*, size_t, void*)
{
    return -1;
}

void admit_probe_upload(nn_server* server, const uint8_t* bytes, size_t size)
{
    server->upload = bytes;
    server->upload_size = size;
}
