/* The run watchdog: one thread a server that sets the run options'
 * terminate flag when a Run outlasts its limit, so that a model whose work
 * depends on the posted data (a Loop whose trip count is an input) cannot
 * keep the single-threaded server from its other clients. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "onnx_server.h"

struct onnx_watchdog {
    /* The entries used, copied: the table given may not outlive the watchdog. */
    decltype(OrtApi::RunOptionsSetTerminate) set_terminate;
    decltype(OrtApi::RunOptionsUnsetTerminate) unset_terminate;
    decltype(OrtApi::ReleaseRunOptions) release_options;
    decltype(OrtApi::ReleaseStatus) release_status;
    OrtRunOptions* options;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t wake; /* on the monotonic clock */
    struct timespec deadline;
    bool armed;
    bool fired; /* the flag is set; cleared by the next arm */
    bool stop;
};

namespace {

struct timespec now_plus(int64_t ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += (time_t)(ms / 1000);
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool reached(const struct timespec& deadline)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec > deadline.tv_sec || (t.tv_sec == deadline.tv_sec && t.tv_nsec >= deadline.tv_nsec);
}

void* watch(void* arg)
{
    onnx_watchdog* w = static_cast<onnx_watchdog*>(arg);
    pthread_mutex_lock(&w->lock);
    while (!w->stop) {
        if (!w->armed) {
            pthread_cond_wait(&w->wake, &w->lock);
        } else if (reached(w->deadline)) {
            if (OrtStatus* s = w->set_terminate(w->options))
                w->release_status(s);
            w->fired = true;
            w->armed = false;
        } else {
            pthread_cond_timedwait(&w->wake, &w->lock, &w->deadline);
        }
    }
    pthread_mutex_unlock(&w->lock);
    return nullptr;
}

} // namespace

onnx_watchdog* onnx_watchdog_create(const OrtApi* api)
{
    onnx_watchdog* w = static_cast<onnx_watchdog*>(calloc(1, sizeof(onnx_watchdog)));
    if (!w)
        return nullptr;
    w->set_terminate = api->RunOptionsSetTerminate;
    w->unset_terminate = api->RunOptionsUnsetTerminate;
    w->release_options = api->ReleaseRunOptions;
    w->release_status = api->ReleaseStatus;
    if (OrtStatus* s = api->CreateRunOptions(&w->options)) {
        onnx_check_status(s, api);
        free(w);
        return nullptr;
    }
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    bool ok = pthread_mutex_init(&w->lock, nullptr) == 0;
    bool cond = ok && pthread_cond_init(&w->wake, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (cond && pthread_create(&w->thread, nullptr, watch, w) == 0)
        return w;
    if (cond)
        pthread_cond_destroy(&w->wake);
    if (ok)
        pthread_mutex_destroy(&w->lock);
    api->ReleaseRunOptions(w->options);
    free(w);
    return nullptr;
}

void onnx_watchdog_release(onnx_watchdog* w)
{
    if (!w)
        return;
    pthread_mutex_lock(&w->lock);
    w->stop = true;
    pthread_cond_signal(&w->wake);
    pthread_mutex_unlock(&w->lock);
    pthread_join(w->thread, nullptr);
    pthread_cond_destroy(&w->wake);
    pthread_mutex_destroy(&w->lock);
    w->release_options(w->options);
    free(w);
}

OrtRunOptions* onnx_watchdog_arm(onnx_watchdog* w, int64_t limit_ms)
{
    pthread_mutex_lock(&w->lock);
    if (w->fired) {
        if (OrtStatus* s = w->unset_terminate(w->options))
            w->release_status(s);
        w->fired = false;
    }
    w->deadline = now_plus(limit_ms > 0 ? limit_ms : 0);
    w->armed = true;
    pthread_cond_signal(&w->wake);
    pthread_mutex_unlock(&w->lock);
    return w->options;
}

bool onnx_watchdog_disarm(onnx_watchdog* w)
{
    pthread_mutex_lock(&w->lock);
    w->armed = false;
    bool fired = w->fired;
    pthread_mutex_unlock(&w->lock);
    return fired;
}
