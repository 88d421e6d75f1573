/*
 * Runs small jobs on pools of several sizes and checks what comes back. parallelFor() is tested
 * for running each task once and for turning failures and throws into one Status, and inOrder()
 * for handing results from parallel producers to a consumer in task order through a limited number
 * of slots. Counters shared between tasks are atomic; plain vectors appear where the calls must
 * not overlap, so those tests also depend on that promise.
 */
#include "common/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace litgrid {
namespace {

TEST(ThreadPool, RunsEveryTaskOnceOnItsThreads) {
  for (unsigned threads = 1; threads <= 9; ++threads) {
    ThreadPool pool(threads);
    ASSERT_EQ(pool.threads(), threads);
    for (std::size_t n : {0, 1, 2, 5, 100}) {
      // One counter per task shows both a skipped task (0) and a repeated one (2). With n = 0 the
      // job must succeed without running anything.
      std::vector<std::atomic<int>> runs(n);
      std::atomic<bool> worker_in_range{true};
      const Status s = pool.parallelFor(n, [&](std::size_t i, unsigned worker) {
        runs[i]++;
        if (worker >= threads) worker_in_range = false;
        return Status();
      });
      ASSERT_TRUE(s.ok());
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i], 1) << threads << " threads, task " << i;
      EXPECT_TRUE(worker_in_range);
    }
  }
}

TEST(ThreadPool, OneThreadRunsInTheCaller) {
  ThreadPool pool(1);
  const std::thread::id caller = std::this_thread::get_id();
  bool elsewhere = false;
  // Neither this vector nor the flag is guarded, which is sound only because a pool of one runs
  // its tasks in the calling thread.
  std::vector<std::size_t> order;
  ASSERT_TRUE(pool.parallelFor(4, [&](std::size_t i, unsigned) {
    elsewhere = elsewhere || std::this_thread::get_id() != caller;
    order.push_back(i);
    return Status();
  }));
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// The lowest failing task's failure comes back, whatever the threads; a
// throw is a failure like any other, a lack of memory in words.
TEST(ThreadPool, FailuresAndThrowsBecomeTheLowestTasksStatus) {
  for (unsigned threads : {1u, 2u, 5u}) {
    ThreadPool pool(threads);
    Status s = pool.parallelFor(50, [](std::size_t i, unsigned) {
      // Task 30 fails as well and may finish first on several threads, yet the answer must be that
      // of task 7.
      if (i == 7) throw std::bad_alloc();
      if (i == 30) return Status::failure("task 30");
      return Status();
    });
    EXPECT_EQ(s.message(), "not enough memory") << threads;
    s = pool.parallelFor(50, [](std::size_t i, unsigned) -> Status {
      if (i == 9) throw std::runtime_error("task 9 threw");
      return Status();
    });
    EXPECT_EQ(s.message(), "task 9 threw");
    // The pool works on after a failed job.
    std::atomic<int> n{0};
    EXPECT_TRUE(pool.parallelFor(20, [&](std::size_t, unsigned) {
      ++n;
      return Status();
    }));
    EXPECT_EQ(n, 20);
  }
}

TEST(ThreadPool, InOrderConsumesInTaskOrderWithinItsSlots) {
  for (unsigned threads = 1; threads <= 8; ++threads) {
    ThreadPool pool(threads);
    for (std::size_t slots : {1, 2, 3, 16}) {
      const std::size_t n = 40;
      std::vector<std::size_t> result(slots, 0);  // what each slot holds
      std::vector<std::size_t> consumed;
      // in_flight counts results produced or being produced but not yet consumed; most keeps its
      // peak.
      std::atomic<int> in_flight{0}, most{0};
      const Status s = pool.inOrder(
          n, slots,
          [&](std::size_t i, std::size_t slot) {
            const int now = ++in_flight;
            int seen = most;
            // Raises most to now unless another task has set it higher. A failed exchange reloads
            // seen, so the comparison is repeated with the current value.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            result[slot] = i * 10;
            return Status();
          },
          [&](std::size_t i, std::size_t slot) {
            // Task i must use slot i % slots, so with 3 slots task 4 uses slot 1. A wrong slot or
            // an overwritten result records n, which is no valid task and fails the comparison
            // below.
            consumed.push_back(result[slot] == i * 10 && slot == i % slots ? i : n);
            --in_flight;
            return Status();
          });
      ASSERT_TRUE(s.ok()) << s.message();
      std::vector<std::size_t> want(n);
      for (std::size_t i = 0; i < n; ++i) want[i] = i;
      ASSERT_EQ(consumed, want) << threads << " threads, " << slots << " slots";
      // A slot is taken until its result is consumed, so the peak can't exceed the number of
      // slots.
      EXPECT_LE(most, static_cast<int>(slots));
    }
  }
}

TEST(ThreadPool, InOrderStopsAtTheFirstFailure) {
  for (unsigned threads : {1u, 2u, 6u}) {
    ThreadPool pool(threads);
    std::vector<std::size_t> consumed;
    Status s = pool.inOrder(
        30, 4, [](std::size_t, std::size_t) { return Status(); },
        [&](std::size_t i, std::size_t) {
          consumed.push_back(i);
          return i == 5 ? Status::failure("write 5") : Status();
        });
    EXPECT_EQ(s.message(), "write 5");
    // Tasks 0 to 5 are consumed, the failing one included, and nothing after it.
    EXPECT_EQ(consumed.size(), 6u);
    consumed.clear();
    s = pool.inOrder(
        30, 4,
        [](std::size_t i, std::size_t) -> Status {
          if (i == 12) throw std::bad_alloc();
          return Status();
        },
        [&](std::size_t i, std::size_t) {
          consumed.push_back(i);
          return Status();
        });
    EXPECT_EQ(s.message(), "not enough memory");
    // Only an upper bound: tasks 0 to 11 come before the throw, but the job may stop before they
    // have all been consumed.
    EXPECT_LE(consumed.size(), 12u);
  }
}

TEST(ThreadPool, CoresAreThoseTheProcessMayUse) {
  EXPECT_GE(availableCores(), 1u);
  EXPECT_LE(availableCores(), kMaxThreads);
}

}  // namespace
}  // namespace litgrid
