/* Rows of a team's work that a slowed thread does not hold up.
 *
 * The static split (parallel.h) gives every thread the same rows in every
 * layer, so each finds its input where it wrote it, but a region then lasts
 * as long as its slowest thread: a CPU that shares its core with another busy
 * one, or the little cores of a big.LITTLE board, run their share at half the
 * speed while the others wait.  Here every thread still starts on the static
 * share of its number, a chunk at a time, and once that is done it takes the
 * chunks that are left of the other shares, from where their threads stand:
 * on equal CPUs nothing moves, on unequal ones the fast threads finish the
 * slow ones' rows.  Each row is given out exactly once, whatever the team. */
#ifndef KESTRUNE_CORE_ROW_SHARES_H
#define KESTRUNE_CORE_ROW_SHARES_H

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "core/parallel.h"

namespace kestrune {

class RowShares {
public:
    /* n rows in units of `unit` rows (the last one may be shorter), the
     * units split over `threads` as nn_static_split splits rows and handed
     * out a quarter of a share (at least one unit) at a time; a team of one
     * takes all at once. */
    RowShares(int64_t n, int64_t unit, int threads)
        : n_(n > 0 ? n : 0), unit_(unit > 0 ? unit : 1), threads_(threads > 0 ? threads : 1)
    {
        units_ = (n_ + unit_ - 1) / unit_;
        const int64_t share = (units_ + threads_ - 1) / threads_;
        chunk_ = threads_ == 1 ? (share > 0 ? share : 1) : share >= 4 ? share / 4 : 1;
        if (threads_ <= kLocal) {
            slots_ = local_;
        } else {
            heap_.reset(new (std::nothrow) Slot[static_cast<size_t>(threads_)]);
            slots_ = heap_.get();
        }
        for (int t = 0; slots_ && t < threads_; ++t) {
            const nn_row_range r = nn_static_split(units_, t, threads_);
            slots_[t].next.store(r.begin, std::memory_order_relaxed);
            slots_[t].end = r.begin + r.count;
        }
    }
    RowShares(const RowShares&) = delete;
    RowShares& operator=(const RowShares&) = delete;

    /* Inside the region: f(first row, end row) for chunks of rows until
     * none is left, the calling thread's own share first.  Without the
     * shares' record (no memory for a large team) each thread does its
     * static share alone. */
    template <class F>
    void run(F&& f) const
    {
        const nn_row_range own = nn_thread_rows(units_); /* notes the thread's share */
        if (!slots_) {
            if (own.count > 0)
                f(own.begin * unit_, rows_end(own.begin + own.count));
            return;
        }
        const int t = omp_get_thread_num() % threads_;
        for (int k = 0; k < threads_; ++k) {
            Slot& s = slots_[(t + k) % threads_];
            for (;;) {
                const int64_t b = s.next.fetch_add(chunk_, std::memory_order_relaxed);
                if (b >= s.end)
                    break;
                f(b * unit_, rows_end(b + chunk_ < s.end ? b + chunk_ : s.end));
            }
        }
    }

private:
    static constexpr int kLocal = 16;
    struct alignas(64) Slot {
        std::atomic<int64_t> next{0};
        int64_t end = 0;
    };
    int64_t rows_end(int64_t unit_end) const
    {
        return unit_end * unit_ < n_ ? unit_end * unit_ : n_;
    }

    int64_t n_, unit_, units_ = 0, chunk_ = 1;
    int threads_;
    Slot local_[kLocal];
    std::unique_ptr<Slot[]> heap_;
    Slot* slots_ = nullptr;
};

} // namespace kestrune

#endif
