// Threads kept between the threaded passes of a process, so that a pass over
// a stream's windows does not start threads anew for every window (starting
// a thread can take as long as computing a window). Free of R.
#ifndef MIRROWFEN_THREAD_POOL_H
#define MIRROWFEN_THREAD_POOL_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace mirrowfen {

class ThreadPool {
 public:
  // The process's pool.
  static ThreadPool& shared() {
    static ThreadPool pool;
    return pool;
  }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  ~ThreadPool() {
    std::vector<std::unique_ptr<Worker>> all;
    if (pid_ != getpid()) {
      // A forked child holds none of these threads: nothing to join (nor a
      // lock to take, which a parent's thread may have held at the fork).
      for (std::unique_ptr<Worker>& w : workers_) w.release();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.swap(workers_);
    }
    for (std::unique_ptr<Worker>& w : all) {
      {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->stop = true;
      }
      w->wake.notify_one();
      if (w->thread.joinable()) w->thread.join();
    }
  }

  // Runs `job` on an idle thread of the pool, or a new one; false when no
  // thread could be started (the caller then does the work itself). `job`
  // must not throw.
  bool launch(std::function<void()> job) {
    Worker* w = nullptr;
    if (pid_ != getpid()) {
      // After a fork the threads stayed with the parent, and one of them may
      // have held the lock at the fork: the child is alone (no other thread
      // reads these), so it starts afresh with a new lock, leaving the
      // parent's records alone.
      new (&mutex_) std::mutex();
      for (std::unique_ptr<Worker>& old : workers_) old.release();
      workers_.clear();
      idle_.clear();
      pid_ = getpid();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
      }
    }
    if (w == nullptr) {
      std::unique_ptr<Worker> fresh(new Worker());
      w = fresh.get();
      // Room first, so that a started thread is always recorded.
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.reserve(workers_.size() + 1);
      try {
        fresh->thread = std::thread([this, w] { serve(w); });
      } catch (const std::system_error&) {
        return false;
      }
      workers_.push_back(std::move(fresh));
    }
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->job = std::move(job);
    }
    w->wake.notify_one();
    return true;
  }

 private:
  struct Worker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> job;
    bool stop = false;
  };

  ThreadPool() : pid_(getpid()) {}

  void serve(Worker* w) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(w->mutex);
        w->wake.wait(lock, [w] { return w->stop || static_cast<bool>(w->job); });
        if (w->stop) return;
        job.swap(w->job);
      }
      job();
      job = nullptr;
      std::lock_guard<std::mutex> lock(mutex_);
      idle_.push_back(w);
    }
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  pid_t pid_;
};

}  // namespace mirrowfen

#endif
