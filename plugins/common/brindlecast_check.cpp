/* brindlecast-check: loads and runs one model once with an engine plug-in,
 * in a process of its own, for a plug-in that does not trust the model
 * (model_admit.cpp starts it; nobody else is meant to).
 *
 *   brindlecast-check <plug-in file> <model path> <compute> <threads>
 *                     <opt_level> <max model size> <memory limit> <parent pid>
 *
 * It sets its limits before anything of the model runs: the parent's death
 * kills it, no core file, and (without AddressSanitizer, which reserves
 * terabytes of address space for its shadow and gets its limits from
 * ASAN_OPTIONS instead) an address-space limit. Then it opens the plug-in,
 * creates its server with the serving plug-in's settings and loads the
 * model with map 1. Exit status: 0 loaded; the load's status (1-23) when it
 * failed; MODEL_CHECK_EXIT_MEMORY when memory ran out; MODEL_CHECK_EXIT_SETUP
 * when the plug-in could not be run. A crash ends it by its signal. */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "model_admit.h"
#include "nn_plugin.h"

/* The plug-in's admission sees this and loads the model as it comes. */
extern "C" {
__attribute__((visibility("default"))) int brindlecast_model_check_process = 1;
}

namespace {

[[noreturn]] void out_of_memory()
{
    _exit(MODEL_CHECK_EXIT_MEMORY);
}

bool number(const char* text, long long* value)
{
    char* end = nullptr;
    errno = 0;
    *value = strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    long long compute, threads, opt_level, max_model, limit, parent;
    if (argc != 9 || !number(argv[3], &compute) || !number(argv[4], &threads) || !number(argv[5], &opt_level) ||
        !number(argv[6], &max_model) || !number(argv[7], &limit) || !number(argv[8], &parent) ||
        compute < INT_MIN || compute > INT_MAX || threads < INT_MIN || threads > INT_MAX || opt_level < INT_MIN ||
        opt_level > INT_MAX || max_model < 0 || limit <= 0) {
        fprintf(stderr, "brindlecast-check is started by the engine plug-ins to check a model\n");
        return MODEL_CHECK_EXIT_SETUP;
    }
    /* Ends with the server that waits for it. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(parent))
        return MODEL_CHECK_EXIT_SETUP;
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
#if !defined(__SANITIZE_ADDRESS__)
    struct rlimit space = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_AS, &space) != 0)
        return MODEL_CHECK_EXIT_SETUP;
#endif
    std::set_new_handler(out_of_memory);

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "brindlecast-check: %s\n", dlerror());
        return MODEL_CHECK_EXIT_SETUP;
    }
    auto init = reinterpret_cast<nn_plugin_init_fn>(dlsym(library, "nn_plugin_init"));
    nn_plugin record = {};
    if (!init || init(&record) != 0 || !record.nn_server_init || !record.nn_server_model_load)
        return MODEL_CHECK_EXIT_SETUP;
    nn_server* server = record.nn_server_init(static_cast<int>(compute), 0, nullptr, 0, nullptr,
                                              static_cast<size_t>(max_model), nullptr);
    if (!server)
        return MODEL_CHECK_EXIT_SETUP;
    if (record.nn_server_options) {
        nn_plugin_options options = {static_cast<int>(threads), static_cast<int>(compute), static_cast<int>(opt_level)};
        record.nn_server_options(server, &options);
    }
    const int status = record.nn_server_model_load(server, argv[2], 1);
    fflush(stderr);
    /* No clean-up: the process ends here, and what the libraries leave
     * behind goes with it. */
    _exit(status < 0 || status > 99 ? 1 : status);
}
