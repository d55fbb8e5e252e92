#include <gtest/gtest.h>

#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/parallel.h"
#include "core/row_shares.h"

namespace {

// Every row is covered exactly once, in thread order, by contiguous shares.
TEST(StaticSplit, CoversEveryRowOnceInOrder)
{
    const int64_t rows[] = {0, 1, 2, 3, 7, 8, 9, 100, 101};
    const int teams[] = {1, 2, 3, 4, 8};
    for (int64_t n : rows) {
        for (int T : teams) {
            int64_t next = 0;
            for (int t = 0; t < T; ++t) {
                nn_row_range r = nn_static_split(n, t, T);
                if (r.count == 0)
                    continue;
                EXPECT_EQ(r.begin, next) << n << "/" << T << " thread " << t;
                next += r.count;
            }
            EXPECT_EQ(next, n) << n << "/" << T;
        }
    }
}

TEST(StaticSplit, FirstRemainderThreadsTakeOneMore)
{
    // 10 rows over 4 threads: 3, 3, 2, 2 starting at 0, 3, 6, 8.
    const int64_t begins[] = {0, 3, 6, 8};
    const int64_t counts[] = {3, 3, 2, 2};
    for (int t = 0; t < 4; ++t) {
        nn_row_range r = nn_static_split(10, t, 4);
        EXPECT_EQ(r.begin, begins[t]);
        EXPECT_EQ(r.count, counts[t]);
    }
}

TEST(StaticSplit, InsideARegion)
{
    std::vector<int> hits(37, 0);
#pragma omp parallel
    {
        nn_row_range r = nn_thread_rows(37);
        for (int64_t i = r.begin; i < r.begin + r.count; ++i)
            hits[i] += 1;
    }
    for (int h : hits)
        EXPECT_EQ(h, 1);
}

// Every row given out exactly once, in chunks of whole units (the last
// unit short), for teams that match the shares, are smaller than them (the
// others' shares are taken over) or cover more threads than a local record.
TEST(RowShares, EveryRowOnceInWholeUnits)
{
    struct Case {
        int64_t n, unit;
        int shares, team;
    };
    const Case cases[] = {{0, 4, 3, 3},   {1, 4, 3, 3},   {37, 1, 8, 8},  {784, 4, 8, 8},
                          {785, 12, 8, 8}, {3136, 4, 8, 3}, {100, 7, 5, 1}, {1000, 3, 40, 40},
                          {63, 1, 64, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " unit " << c.unit << " shares " << c.shares
                                        << " team " << c.team);
        std::vector<std::atomic<int>> hits(static_cast<size_t>(c.n));
        std::atomic<int> misaligned{0};
        const kestrune::RowShares shares(c.n, c.unit, c.shares);
#pragma omp parallel num_threads(c.team)
        shares.run([&](int64_t r0, int64_t r1) {
            if (r0 % c.unit != 0 || (r1 % c.unit != 0 && r1 != c.n) || r1 <= r0)
                ++misaligned;
            for (int64_t i = r0; i < r1; ++i)
                ++hits[static_cast<size_t>(i)];
        });
        EXPECT_EQ(misaligned.load(), 0);
        for (int64_t i = 0; i < c.n; ++i)
            ASSERT_EQ(hits[static_cast<size_t>(i)].load(), 1) << i;
    }
}

// A thread that is slow on its own share is helped: the others finish
// their shares and take the rows left of its share, so it does only part of
// it.  Thread 0 holds its first chunk until another thread has taken rows
// of its share (at most five seconds, so a share nobody helps with fails
// instead of hanging).
TEST(RowShares, TheOthersTakeOverASlowThreadsRows)
{
    const int team = 4;
    const int64_t n = 400;
    std::vector<int> owner(n, -1);
    std::atomic<int> threads{0};
    std::atomic<bool> helped{false};
    const kestrune::RowShares shares(n, 1, team);
#pragma omp parallel num_threads(team)
    {
#pragma omp single
        threads = omp_get_num_threads();
        shares.run([&](int64_t r0, int64_t r1) {
            const int t = omp_get_thread_num();
            if (t != 0 && r0 < n / team)
                helped = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (t == 0 && threads > 1 && !helped && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int64_t i = r0; i < r1; ++i)
                owner[static_cast<size_t>(i)] = t;
        });
    }
    if (threads < 2)
        GTEST_SKIP() << "a team of one";
    int by_others = 0;
    for (int64_t i = 0; i < n / team; ++i)
        by_others += owner[static_cast<size_t>(i)] != 0;
    EXPECT_GT(by_others, 0) << "thread 0's share was left to it alone";
    for (int64_t i = 0; i < n; ++i)
        ASSERT_GE(owner[static_cast<size_t>(i)], 0) << i;
}

}  // namespace
