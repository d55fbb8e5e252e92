// Which threads of a team took rows: for tests that compare team sizes, so a
// test that means to run on several threads fails when the work stays on one.
#ifndef KESTRUNE_TESTS_WORKING_THREADS_H
#define KESTRUNE_TESTS_WORKING_THREADS_H

#include <bitset>
#include <cstdint>

#include "core/parallel.h"

namespace testfx {

// Records from construction to destruction; count() is the number of
// distinct OpenMP thread numbers that took a non-empty share of rows since
// construction or the last restart().
class WorkingThreads {
public:
    WorkingThreads() { nn_thread_rows_record(1); }
    ~WorkingThreads() { nn_thread_rows_record(0); }
    WorkingThreads(const WorkingThreads&) = delete;
    WorkingThreads& operator=(const WorkingThreads&) = delete;
    void restart() { nn_thread_rows_record(1); }
    int count() const { return (int)std::bitset<64>(nn_thread_rows_recorded()).count(); }
};

}  // namespace testfx

#endif
