/* libFuzzer harness: the ONNX model check over any bytes, held in an
 * exact-size heap block, as an upload and as a model file of a folder that
 * holds two data files (the name the hostile files' local case uses, and
 * w.bin). An answer is true with no reason, or false with one short line. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "model_guard.h"

static const char* folder()
{
    static std::string path;
    if (path.empty()) {
        char tmpl[] = "/tmp/onnx-guard-fuzz-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        path = tmpl;
        for (const char* name : {"/initializer_external_local.bin", "/w.bin"}) {
            FILE* f = fopen((path + name).c_str(), "wb");
            if (!f)
                abort();
            fwrite("0123456789abcdef", 1, 16, f);
            fclose(f);
        }
    }
    return path.c_str();
}

static void check(const uint8_t* model, size_t size, const model_guard_source& source)
{
    std::string reason;
    bool ok = guard_onnx_model(model, size, source, reason);
    if (ok != reason.empty() || reason.find('\n') != std::string::npos || reason.size() > 300)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t* model = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (!model)
        return 0;
    if (size)
        memcpy(model, data, size);
    check(model, size, model_guard_source{true, nullptr});
    check(model, size, model_guard_source{false, folder()});
    free(model);
    return 0;
}
