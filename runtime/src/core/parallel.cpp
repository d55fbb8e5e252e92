#include "parallel.h"

#include <omp.h>

#include <atomic>

namespace {
std::atomic<bool> recording{false};
std::atomic<uint64_t> recorded{0};
} // namespace

nn_row_range nn_thread_rows(int64_t n)
{
    const int t = omp_get_thread_num();
    const nn_row_range r = nn_static_split(n, t, omp_get_num_threads());
    if (__builtin_expect(recording.load(std::memory_order_relaxed), 0) && r.count > 0)
        recorded.fetch_or(uint64_t{1} << (t < 63 ? t : 63), std::memory_order_relaxed);
    return r;
}

void nn_thread_rows_record(int on)
{
    recorded.store(0, std::memory_order_relaxed);
    recording.store(on != 0, std::memory_order_relaxed);
}

uint64_t nn_thread_rows_recorded(void)
{
    return recorded.load(std::memory_order_relaxed);
}

int nn_team_for(int64_t work, int64_t grain)
{
    if (grain < 1)
        grain = 1;
    /* The whole team or the calling thread alone, nothing between: libgomp
     * ends the pool threads a smaller team leaves out, and the next whole
     * team creates them again (a thread start each) with the calling
     * thread's affinity, which nn_context_init_ex pinned to CPU 0. */
    return work / grain <= 1 ? 1 : omp_get_max_threads();
}
