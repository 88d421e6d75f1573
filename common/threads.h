// threads.h - the toolkit's one pool of worker threads.
//
// Contract:
//  - A ThreadPool of n threads runs a job's tasks on n threads: the caller's
//    own and n - 1 workers, started once by the constructor and ended by the
//    destructor. A pool of 1 starts no thread: every job runs in the caller,
//    task after task, which is the single-threaded path of every program.
//  - parallelFor(n, task) calls task(i, worker) once for each i in [0, n);
//    tasks are handed out in order (0 first), each to the next free thread,
//    and worker (0 .. threads() - 1) names the thread, so that a task may use
//    a buffer of that worker's own. It returns once every task has ended.
//  - inOrder(n, slots, produce, consume) calls produce(i, slot) for each i on
//    the pool and consume(i, slot) on the caller, i = 0, 1, ... in order, each
//    as soon as its produce is done; slot is i % slots, so that at most `slots`
//    results (buffers of the caller's) exist at once. Made for output: bands
//    formatted in parallel, written in order.
//  - A task that throws (std::bad_alloc included) or returns a failure stops
//    the job: tasks not yet started are not run, and the job returns the
//    failure of the lowest task that failed (a lack of memory is "not enough
//    memory"). Nothing else throws; nothing is printed.
//  - One job at a time per pool; jobs are not nested.
#ifndef LITGRID_COMMON_THREADS_H
#define LITGRID_COMMON_THREADS_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/status.h"

namespace litgrid {

// The most threads a pool may have.
constexpr unsigned kMaxThreads = 1024;

// The number of cores this process may run on (its CPU affinity), at least 1.
unsigned availableCores();

class ThreadPool {
 public:
  using Task = std::function<Status(std::size_t task, unsigned worker)>;
  using Consume = std::function<Status(std::size_t task, std::size_t slot)>;
  using Produce = std::function<Status(std::size_t task, std::size_t slot)>;

  // threads from 1 to kMaxThreads (clamped). When a worker cannot be started
  // the pool runs with the threads it has.
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

  Status parallelFor(std::size_t n, const Task& task);
  Status inOrder(std::size_t n, std::size_t slots, const Produce& produce, const Consume& consume);

 private:
  void workerLoop(unsigned worker);
  void runTasks(unsigned worker);
  // Hands the workers a job of n tasks (slot_free and slots: inOrder's slots).
  void startJob(const Task& task, std::size_t n, std::condition_variable* slot_free,
                std::size_t slots);
  static Status guarded(const Task& task, std::size_t i, unsigned worker);
  void recordFailure(std::size_t i, Status s);
  void wakeAllInOrder();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;  // workers wait for a job
  std::condition_variable idle_;  // the caller waits for the workers
  std::condition_variable slot_;  // inOrder: the result the caller waits for is done
  std::condition_variable* slot_free_ = nullptr;  // inOrder: one per slot, freed
  std::size_t slot_count_ = 0;
  const Task* job_ = nullptr;
  std::size_t job_size_ = 0;
  std::size_t next_ = 0;      // the next task to hand out
  std::size_t generation_ = 0;
  unsigned busy_ = 0;         // workers inside the current job
  bool stop_ = false;
  bool failed_ = false;
  std::size_t failed_task_ = 0;
  Status failure_;
};

}  // namespace litgrid

#endif
