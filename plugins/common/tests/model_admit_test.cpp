// The model admission with the real guard and the real checker program,
// through a probe plug-in whose load, inside the checker, crashes, hangs,
// eats memory, looks for descriptors or fails as its compute value asks:
// each ends as a refusal with its reason, within the time limit, with no
// child, descriptor or file left behind in the calling process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "admit_probe.h"
#include "model_admit.h"
#include "nn_plugin.h"
#include "onnx_hostile.h"
#include "onnx_writer.h"
#include "temp_dir.h"

namespace {

// The probe plug-in is loaded with RTLD_NOW so that an unresolved symbol fails at dlopen. The
// plug-in's nn_plugin_init fills `record`. ok() is true only when the library opened, both symbols
// were found and init returned 0; otherwise `upload` is reset to nullptr.
struct Probe {
    // This default member initializer runs before the constructor body, so the body can test
    // `library` first.
    void* library = dlopen(ADMIT_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    nn_plugin record{};
    decltype(&admit_probe_upload) upload = nullptr;
    Probe()
    {
        if (!library)
            return;
        auto init = reinterpret_cast<nn_plugin_init_fn>(dlsym(library, "nn_plugin_init"));
        upload = reinterpret_cast<decltype(upload)>(dlsym(library, "admit_probe_upload"));
        if (!init || init(&record) != 0)
            upload = nullptr;
    }
    // The destructor belongs to a function-local static, so dlclose runs at process exit, after
    // every test has used the record.
    ~Probe()
    {
        if (library)
            dlclose(library);
    }
    bool ok() const { return upload != nullptr; }
};

// All tests share one Probe, created on the first call; every test asserts ok() before using
// `record` or `upload`.
Probe& probe()
{
    static Probe p;
    return p;
}

// Serializes a one-node GlobalAveragePool model taking a 1x3x5x5 float input to a 1x3x1x1 output.
std::vector<uint8_t> gap_bytes()
{
    return onnxtest::write_model(onnxtest::single_node("GlobalAveragePool",
                                                       onnxtest::Value{"x", onnxtest::FLOAT, {1, 3, 5, 5}},
                                                       onnxtest::Value{"y", onnxtest::FLOAT, {1, 3, 1, 1}}));
}

// Counts the entries of /proc/self/fd other than "." and "..". The descriptor opendir holds is
// listed too, but every call counts it alike, so two counts taken around a load still compare
// equal.
int open_descriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir))
            count += e->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Children of this process not reaped (a checker left behind).
bool any_child()
{
    // With WNOHANG, waitpid returns -1 with ECHILD only when the process has no children at all.
    // It returns 0 when a child is still running, and returns a pid (reaping that child) when one
    // has exited, so both of those give true.
    return waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

struct Outcome {
    int status;
    std::string err;
    double seconds;
};

// Builds a fresh server for each call, uploads the bytes in both modes, and captures stderr and
// the elapsed time only around the load. The server is released before returning, so any checker
// it started must be gone by the time the caller counts children and descriptors.
Outcome admit(int compute, const std::vector<uint8_t>& bytes, const std::string& file = "")
{
    Probe& p = probe();
    nn_server* server = p.record.nn_server_init(compute, 0, nullptr, 0, nullptr, 64u << 20, nullptr);
    EXPECT_NE(server, nullptr);
    nn_plugin_options options = {1, compute, 3};
    p.record.nn_server_options(server, &options);
    p.upload(server, bytes.data(), bytes.size());
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const int status = file.empty() ? p.record.nn_server_model_load(server, nullptr, 0)
                                    : p.record.nn_server_model_load(server, file.c_str(), 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string err = testing::internal::GetCapturedStderr();
    p.record.nn_server_release(server);
    return {status, err, seconds};
}

// One row of the table below: a negative status means any nonzero status passes, and a null reason
// means no refusal line may appear.
struct Case {
    const char* label;
    int compute;
    int status;          // of the load
    const char* reason;  // in the one refusal line; nullptr: no refusal
};

TEST(ModelAdmit, TheCheckerContainsWhatTheLoadDoes)
{
    // Run the probe check first, because every case calls into the plug-in record; if it fails,
    // dlerror() gives the reason from the failed dlopen or dlsym.
    ASSERT_TRUE(probe().ok()) << dlerror();
    // Descriptors the checker must not inherit: no close-on-exec here.
    const int stray_file = open("/dev/null", O_RDONLY);
    int stray_pair[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stray_pair), 0);
    // Take the baseline after the stray descriptors are open, so each case must bring the count
    // back to this value: nothing the checker opens may stay open here.
    const int descriptors = open_descriptors();
    const std::vector<uint8_t> model = gap_bytes();
    temp_dir::TempDir dir;
    const std::string file = dir.file("gap.onnx");
    ASSERT_TRUE(onnxtest::write_model_file(file, onnxtest::single_node(
        "GlobalAveragePool", onnxtest::Value{"x", onnxtest::FLOAT, {1, 3, 5, 5}},
        onnxtest::Value{"y", onnxtest::FLOAT, {1, 3, 1, 1}})));
    // Each case runs twice, once as an upload and once as a file. A status of -1 for memory
    // accepts any nonzero status, because only the reason prefix "memory limit of " is fixed. The
    // two loading cases expect no refusal line at all.
    const Case cases[] = {
        {"loads", ADMIT_PROBE_LOADS, 0, nullptr},
        {"no stray descriptor", ADMIT_PROBE_DESCRIPTORS, 0, nullptr},
        {"crash", ADMIT_PROBE_CRASH, 18, "the check of the model was killed by signal 11"},
        {"hang", ADMIT_PROBE_HANG, 18, "the check of the model took longer than 5 s"},
        {"memory", ADMIT_PROBE_MEMORY, -1, "memory limit of "},
        {"failed load", ADMIT_PROBE_STATUS, ADMIT_PROBE_STATUS_VALUE,
         "the check of the model could not load it (status 17)"},
    };
    for (const Case& c : cases) {
        for (bool upload : {true, false}) {
            const std::string what = std::string(c.label) + (upload ? " (upload)" : " (file)");
            // The upload case passes no file name, so the load gets nullptr and 0; the file case
            // passes the path of the model written to the temporary folder.
            const Outcome o = upload ? admit(c.compute, model) : admit(c.compute, model, file);
            if (c.status >= 0)
                EXPECT_EQ(o.status, c.status) << what << "\n" << o.err;
            else
                EXPECT_NE(o.status, 0) << what << "\n" << o.err;
            // The hang case must be cut off near MODEL_CHECK_SECONDS; 2 s of slack covers starting
            // and reaping the checker.
            EXPECT_LT(o.seconds, MODEL_CHECK_SECONDS + 2.0) << what;
            const size_t line = o.err.find("[ERROR] model refused: ");
            if (c.reason) {
                EXPECT_NE(line, std::string::npos) << what << "\n" << o.err;
                // Search for the reason from the start of the refusal line, so the same text
                // elsewhere on stderr cannot satisfy the check.
                EXPECT_NE(o.err.find(c.reason, line), std::string::npos) << what << "\n" << o.err;
                // Searching again from line + 1 finds a second refusal line if there is one; each
                // load must print exactly one.
                EXPECT_EQ(o.err.find("[ERROR] model refused: ", line + 1), std::string::npos) << what;
            } else {
                EXPECT_EQ(line, std::string::npos) << what << "\n" << o.err;
            }
            // Both checks run after every load, so a leak in one case is reported under that
            // case's label.
            EXPECT_FALSE(any_child()) << what;
            EXPECT_EQ(open_descriptors(), descriptors) << what;
        }
    }
    // The stray descriptors are closed only at the end; they stay open through every case.
    close(stray_file);
    close(stray_pair[0]);
    close(stray_pair[1]);
}

TEST(ModelAdmit, TheGuardRefusesBeforeAnyCheck)
{
    // The case that points an initializer at /etc/passwd is chosen by its file name from the
    // hostile list.
    ASSERT_TRUE(probe().ok()) << dlerror();
    std::vector<uint8_t> hostile;
    for (const onnxtest::HostileCase& c : onnxtest::hostile_cases())
        if (c.file == "initializer_external_etc_passwd.onnx")
            hostile = c.bytes;
    ASSERT_FALSE(hostile.empty());
    // A checker would crash: the guard's refusal comes first.
    const Outcome o = admit(ADMIT_PROBE_CRASH, hostile);
    EXPECT_EQ(o.status, 18) << o.err;
    EXPECT_NE(o.err.find("[ERROR] model refused: "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("check of the model"), std::string::npos) << o.err;
    EXPECT_FALSE(any_child());
}

TEST(ModelAdmit, AModelFileThatCannotBeReadIsRefused)
{
    ASSERT_TRUE(probe().ok()) << dlerror();
    temp_dir::TempDir dir;
    // No bytes are uploaded and the named file does not exist; the refusal must quote the strerror
    // text for ENOENT.
    const Outcome missing = admit(ADMIT_PROBE_LOADS, {}, dir.file("absent.onnx"));
    EXPECT_EQ(missing.status, 18);
    EXPECT_NE(missing.err.find("cannot be opened: No such file or directory"), std::string::npos) << missing.err;
    // The temporary folder's own path is given as the model file.
    const Outcome folder = admit(ADMIT_PROBE_LOADS, {}, dir.path);
    EXPECT_EQ(folder.status, 18);
    EXPECT_NE(folder.err.find("not a regular file"), std::string::npos) << folder.err;
}

} // namespace
