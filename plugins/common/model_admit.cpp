/* Admission of an outside-library model: the format's guard, then one load
 * and run by the checker program in a process of its own (model_admit.h).
 *
 * The checker is started with posix_spawn, which sets nothing up in the
 * child between fork and exec: the serving process may hold threads of
 * ONNX Runtime or Arm NN, and only exec makes a clean process of the child.
 * The child receives the model on descriptor 3 (a memfd copy of an upload,
 * or the model file itself), a pipe's write end on descriptor 4 whose end
 * tells the parent that it exited, and no other descriptor of the server
 * (its listening and client sockets among them). The checker sets its own
 * limits before it opens the plug-in: it is our code, and nothing from the
 * model has run in it yet. */
#include "model_admit.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "model_guard.h"
#include "resource.h"

extern char** environ;

namespace {

using platform::UniqueFd;

/* Where the checker lies, relative to the folder of the plug-in file: the
 * build tree and the installed tree have the same layout. */
#ifndef BRINDLECAST_CHECK_RELPATH
#define BRINDLECAST_CHECK_RELPATH "../libexec/brindlecast-check"
#endif

int refuse(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
int refuse(int status, const char* format, ...)
{
    char reason[512];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    fprintf(stderr, "[ERROR] model refused: %s\n", reason);
    errno = EINVAL;
    return status;
}

bool checking_process()
{
    return &brindlecast_model_check_process != nullptr && brindlecast_model_check_process != 0;
}

/* The folder of `path` ("." for a bare name). */
std::string folder_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}

/* The file this code was loaded from (the plug-in), or "" when it is part
 * of the program itself. */
std::string plugin_file()
{
    Dl_info info, program;
    if (!dladdr(reinterpret_cast<void*>(&model_admit), &info) || !info.dli_fname || !info.dli_fname[0])
        return std::string();
    /* The program's own program headers lie in the program's mapping. */
    const void* headers = reinterpret_cast<const void*>(getauxval(AT_PHDR));
    if (headers && dladdr(headers, &program) && program.dli_fbase == info.dli_fbase)
        return std::string();
    return std::string(info.dli_fname);
}

/* A model file read whole, up to `limit` bytes, through an open descriptor
 * (the same descriptor then goes to the checker). */
bool read_file(int fd, uint64_t limit, platform::unique_malloc<uint8_t[]>& bytes, size_t& size, std::string& why)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        why = "it is larger than the largest model (" + std::to_string(limit) + " bytes)";
        return false;
    }
    size = static_cast<size_t>(st.st_size);
    bytes = platform::malloc_array<uint8_t>(size);
    if (!bytes) {
        why = "no memory to read it";
        return false;
    }
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, bytes.get() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = n < 0 ? strerror(errno) : "it became shorter while it was read";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

/* A memfd holding a copy of `bytes`. */
UniqueFd copy_to_memfd(const uint8_t* bytes, size_t size)
{
    UniqueFd fd(memfd_create("brindlecast-model", MFD_CLOEXEC));
    if (!fd)
        return fd;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd.get(), bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return UniqueFd();
        done += static_cast<size_t>(n);
    }
    return fd;
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* The checker's environment: the server's, and in sanitizer builds the
 * checker's limits in AddressSanitizer's own terms. AddressSanitizer maps
 * terabytes of shadow memory, so an address-space limit would stop it
 * before main; its allocator limit and its RSS limit take that place, and
 * the faults it would report are left to the signals, as without it. */
#if defined(__SANITIZE_ADDRESS__)
#define MODEL_CHECK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MODEL_CHECK_SANITIZED 1
#endif
#endif

struct Environment {
    std::string asan;
    std::vector<char*> list;
};

void build_environment(Environment& env, uint64_t memory_limit)
{
#ifdef MODEL_CHECK_SANITIZED
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
            env.list.push_back(*e);
    /* Later options win: the server's own first, the checker's after. */
    const char* old = getenv("ASAN_OPTIONS");
    const uint64_t mb = memory_limit >> 20;
    env.asan = std::string("ASAN_OPTIONS=") + (old && *old ? std::string(old) + ":" : std::string()) +
               "detect_leaks=0:abort_on_error=0:exitcode=" + std::to_string(MODEL_CHECK_EXIT_MEMORY) +
               ":allocator_may_return_null=1:max_allocation_size_mb=" + std::to_string(mb) +
               ":hard_rss_limit_mb=" + std::to_string(mb) +
               ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    env.list.push_back(&env.asan[0]);
#else
    (void)memory_limit;
    for (char** e = environ; e && *e; ++e)
        env.list.push_back(*e);
#endif
    env.list.push_back(nullptr);
}

/* Starts the checker on the model behind `model_fd` (path `model_path` as
 * the checker is to open it), waits for it at most MODEL_CHECK_SECONDS and
 * reaps it. 0 when it loaded the model, else the load's status. */
int run_checker(const model_admission& request, const std::string& plugin, int model_fd, const char* model_path,
                uint64_t size)
{
    const int refused = request.refused_status;
    std::string checker = folder_of(plugin.c_str()) + "/" BRINDLECAST_CHECK_RELPATH;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return refuse(refused, "the model checker could not be started: %s", strerror(errno));
    UniqueFd done_read(pipe_fds[0]), done_write(pipe_fds[1]);
    /* The child's 3 and 4 are made by dup2 in turn: neither source may be
     * one of them. */
    UniqueFd model(fcntl(model_fd, F_DUPFD_CLOEXEC, 5));
    done_write.reset(fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 5));
    if (!model || !done_write)
        return refuse(refused, "the model checker could not be started: %s", strerror(errno));

    const uint64_t memory_limit = model_check_memory_limit(size);
    char compute[16], threads[16], opt_level[16], max_model[32], limit[32], parent[16];
    snprintf(compute, sizeof compute, "%d", request.compute);
    snprintf(threads, sizeof threads, "%d", request.threads);
    snprintf(opt_level, sizeof opt_level, "%d", request.opt_level);
    snprintf(max_model, sizeof max_model, "%llu", static_cast<unsigned long long>(request.max_model_size));
    snprintf(limit, sizeof limit, "%llu", static_cast<unsigned long long>(memory_limit));
    snprintf(parent, sizeof parent, "%d", static_cast<int>(getpid()));
    const char* argv[] = {"brindlecast-check", plugin.c_str(), model_path, compute, threads, opt_level,
                          max_model, limit, parent, nullptr};
    Environment env;
    build_environment(env, memory_limit);

    /* stdin and stdout from /dev/null (the checker's "model loaded" lines
     * are not the server's), stderr shared (the library's messages are);
     * the model on 3, the pipe on 4, nothing else. */
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, model.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, done_write.get(), 4);
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, checker.c_str(), &actions, &attr, const_cast<char**>(argv),
                                    env.list.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    done_write.reset();
    if (spawned != 0)
        return refuse(refused, "the model checker %s could not be started: %s", checker.c_str(),
                      strerror(spawned));

    /* The pipe reads end-of-file when the checker has ended (it holds the
     * only write end), which wakes the wait at once; the exit is then
     * collected, still within the time limit (a checker that closed its end
     * early is no reason to wait for ever). */
    const int64_t deadline = now_ms() + int64_t(MODEL_CHECK_SECONDS) * 1000;
    bool pipe_open = true, timed_out = false;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return refuse(refused, "the model check could not be waited for: %s", strerror(errno));
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd p = {done_read.get(), POLLIN, 0};
        const int n = poll(&p, pipe_open ? 1 : 0, static_cast<int>(pipe_open ? left : std::min<int64_t>(left, 5)));
        char byte;
        if (n > 0 && read(done_read.get(), &byte, 1) <= 0)
            pipe_open = false;
    }
    if (timed_out) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return refuse(refused, "the check of the model took longer than %d s", MODEL_CHECK_SECONDS);
    }
    if (WIFSIGNALED(status))
        return refuse(refused, "the check of the model was killed by signal %d", WTERMSIG(status));
    if (!WIFEXITED(status))
        return refuse(refused, "the check of the model ended abnormally");
    const int code = WEXITSTATUS(status);
    if (code == 0)
        return 0;
    if (code == MODEL_CHECK_EXIT_MEMORY)
        return refuse(refused, "the check of the model exceeded its memory limit of %llu MiB",
                      static_cast<unsigned long long>(memory_limit >> 20));
    if (code == 3) /* the load's own "out of memory" */
        return refuse(code, "the check of the model exceeded its memory limit of %llu MiB (status 3)",
                      static_cast<unsigned long long>(memory_limit >> 20));
    if (code == MODEL_CHECK_EXIT_SETUP)
        return refuse(refused, "the model checker could not run the plug-in %s", plugin.c_str());
    fprintf(stderr, "[ERROR] model refused: the check of the model could not load it (status %d)\n", code);
    /* The library's own status: the caller answers as for its own load. */
    errno = EINVAL;
    return code;
}

} // namespace

uint64_t model_check_memory_limit(uint64_t size)
{
    return MODEL_CHECK_BASE_BYTES + MODEL_CHECK_BYTES_PER_MODEL_BYTE * size;
}

int model_admit(const model_admission& request)
{
    /* The checker's own load: its parent admitted the model already. */
    if (checking_process())
        return 0;
    const int refused = request.refused_status;

    platform::unique_malloc<uint8_t[]> file_bytes;
    UniqueFd model_fd;
    const uint8_t* bytes = request.bytes;
    size_t size = request.size;
    std::string directory;
    if (request.map) {
        if (!request.path)
            return refuse(refused, "no model file named");
        model_fd.reset(open(request.path, O_RDONLY | O_CLOEXEC));
        if (!model_fd) {
            const int cause = errno;
            refuse(refused, "%s cannot be opened: %s", request.path, strerror(cause));
            errno = cause;
            return refused;
        }
        std::string why;
        if (!read_file(model_fd.get(), request.max_model_size, file_bytes, size, why))
            return refuse(refused, "%s cannot be read: %s", request.path, why.c_str());
        bytes = file_bytes.get();
        directory = folder_of(request.path);
    } else if (!bytes) {
        return refuse(refused, "no model uploaded");
    }

    std::string reason;
    const model_guard_source source = {!request.map, request.map ? directory.c_str() : nullptr};
    const bool admitted = request.format == model_format::onnx ? guard_onnx_model(bytes, size, source, reason)
                                                               : guard_tflite_model(bytes, size, reason);
    if (!admitted)
        return refuse(refused, "%s", reason.c_str());

    const std::string plugin = plugin_file();
    if (plugin.empty())
        return refuse(refused, "no plug-in file to check the model with");
    if (request.map) {
        /* The checker opens the file by its name, so that the files it names
         * are found beside it, as the server's load finds them. */
        file_bytes.reset();
        return run_checker(request, plugin, model_fd.get(), request.path, size);
    }
    UniqueFd copy = copy_to_memfd(bytes, size);
    if (!copy)
        return refuse(refused, "no room for a copy of the model to check: %s", strerror(errno));
    return run_checker(request, plugin, copy.get(), "/proc/self/fd/3", size);
}
