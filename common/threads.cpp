#include "common/threads.h"

#include <algorithm>
#include <memory>
#include <new>
#include <sched.h>
#include <system_error>

namespace litgrid {

namespace {
constexpr const char* kNoMemory = "not enough memory";
}  // namespace

unsigned availableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return std::min(static_cast<unsigned>(n), kMaxThreads);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, kMaxThreads);
}

ThreadPool::ThreadPool(unsigned threads) {
  threads = std::max(1u, std::min(threads, kMaxThreads));
  try {
    workers_.reserve(threads - 1);
    for (unsigned w = 1; w < threads; ++w) workers_.emplace_back([this, w] { workerLoop(w); });
  } catch (const std::exception&) {
    // std::system_error or std::bad_alloc: fewer threads, the same results.
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

Status ThreadPool::guarded(const Task& task, std::size_t i, unsigned worker) {
  try {
    return task(i, worker);
  } catch (const std::bad_alloc&) {
    return Status::failure(kNoMemory);
  } catch (const std::exception& e) {
    try {
      return Status::failure(e.what());
    } catch (const std::bad_alloc&) {
      return Status::failure(kNoMemory);
    }
  }
}

void ThreadPool::recordFailure(std::size_t i, Status s) {
  // Called with mutex_ held.
  if (!failed_ || i < failed_task_) {
    failed_task_ = i;
    failure_ = std::move(s);
  }
  failed_ = true;
}

void ThreadPool::wakeAllInOrder() {
  // An inOrder caller waiting for a result, producers waiting for a slot.
  slot_.notify_all();
  for (std::size_t i = 0; i < slot_count_; ++i) slot_free_[i].notify_all();
}

void ThreadPool::runTasks(unsigned worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!failed_ && next_ < job_size_) {
    const std::size_t i = next_++;
    lock.unlock();
    Status s = guarded(*job_, i, worker);
    lock.lock();
    if (!s) {
      recordFailure(i, std::move(s));
      wakeAllInOrder();
    }
  }
}

void ThreadPool::workerLoop(unsigned worker) {
  std::size_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    ++busy_;
    lock.unlock();
    runTasks(worker);
    lock.lock();
    if (--busy_ == 0) idle_.notify_all();
  }
}

void ThreadPool::startJob(const Task& task, std::size_t n, std::condition_variable* slot_free,
                          std::size_t slots) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &task;
    job_size_ = n;
    next_ = 0;
    failed_ = false;
    failure_ = Status();
    slot_free_ = slot_free;
    slot_count_ = slots;
    ++generation_;
  }
  // As many workers as the job has tasks beside those of the caller (who
  // runs parallelFor's tasks too, and consumes inOrder's): a job of a few
  // tasks on a pool of many threads wakes only a few of them.
  const std::size_t helpers = slot_free == nullptr ? n - 1 : n;
  if (helpers < workers_.size()) {
    for (std::size_t k = 0; k < helpers; ++k) wake_.notify_one();
  } else {
    wake_.notify_all();
  }
}

Status ThreadPool::parallelFor(std::size_t n, const Task& task) {
  if (workers_.empty() || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      Status s = guarded(task, i, 0);
      if (!s) return s;
    }
    return Status();
  }
  startJob(task, n, nullptr, 0);
  runTasks(0);
  std::unique_lock<std::mutex> lock(mutex_);
  // Every task has been handed out; wait for those still running. A worker
  // that wakes late finds no task left and does nothing.
  idle_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
  job_size_ = 0;
  Status result = failed_ ? std::move(failure_) : Status();
  failed_ = false;
  return result;
}

Status ThreadPool::inOrder(std::size_t n, std::size_t slots, const Produce& produce,
                           const Consume& consume) {
  slots = std::max<std::size_t>(slots, 1);
  if (workers_.empty() || n <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      Status s = guarded([&](std::size_t t, unsigned) { return produce(t, t % slots); }, i, 0);
      if (s) s = guarded([&](std::size_t t, unsigned) { return consume(t, t % slots); }, i, 0);
      if (!s) return s;
    }
    return Status();
  }
  // done[slot]: the task whose result the slot holds, once produced. Each
  // slot has its own wake-up, so that freeing one wakes only the producer
  // waiting for it, and only the caller waits on slot_: with many threads,
  // waking them all for every band costs more than the bands.
  std::vector<std::size_t> done(slots, static_cast<std::size_t>(-1));
  std::unique_ptr<std::condition_variable[]> slot_free(new std::condition_variable[slots]);
  std::size_t consumed = 0;  // tasks consumed so far
  std::size_t awaited = 0;   // the task the caller waits for
  const Task task = [&](std::size_t i, unsigned) -> Status {
    const std::size_t slot = i % slots;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      slot_free[slot].wait(lock, [&] { return failed_ || i < consumed + slots; });
      if (failed_) return Status();
    }
    Status s = produce(i, slot);
    if (!s) return s;
    bool wanted;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done[slot] = i;
      wanted = awaited == i;
    }
    if (wanted) slot_.notify_one();
    return Status();
  };
  startJob(task, n, slot_free.get(), slots);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t slot = i % slots;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      awaited = i;
      slot_.wait(lock, [&] { return failed_ || done[slot] == i; });
      if (failed_) break;
    }
    Status s = guarded([&](std::size_t t, unsigned) { return consume(t, slot); }, i, 0);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!s) {
        recordFailure(i, std::move(s));
        break;
      }
      consumed = i + 1;
    }
    slot_free[slot].notify_all();
  }
  std::unique_lock<std::mutex> lock(mutex_);
  wakeAllInOrder();
  idle_.wait(lock, [&] { return busy_ == 0; });
  job_ = nullptr;
  job_size_ = 0;
  slot_free_ = nullptr;
  slot_count_ = 0;
  Status result = failed_ ? std::move(failure_) : Status();
  failed_ = false;
  return result;
}

}  // namespace litgrid
