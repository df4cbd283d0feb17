// Threads kept between the threaded passes of a process, so that a pass over
// a stream's windows does not start threads anew for every window (starting
// a thread can take as long as computing a window). Free of R.
#ifndef MIRROWFEN_THREAD_POOL_H
#define MIRROWFEN_THREAD_POOL_H

#include <condition_variable>
#include <exception>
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

// One job started on the process's pool by a thread that later waits for it:
// an exception thrown by the job is caught on its thread and thrown again by
// wait() on the waiting one. A task is waited for before it goes (the job
// refers to it).
class PoolTask {
 public:
  PoolTask() = default;
  PoolTask(const PoolTask&) = delete;
  PoolTask& operator=(const PoolTask&) = delete;
  ~PoolTask() { join(); }

  // Starts `job` on a thread of the pool; false when no thread is to be had
  // (nothing started: the caller then does the work itself).
  bool start(std::function<void()> job) {
    join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = true;
      error_ = nullptr;
    }
    bool launched = false;
    try {
      launched = ThreadPool::shared().launch([this, job = std::move(job)] {
        std::exception_ptr error;
        try {
          job();
        } catch (...) {
          error = std::current_exception();
        }
        // Notified under the lock: the waiting thread cannot return (and
        // take the task with it) before this one lets go of it.
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
        running_ = false;
        done_.notify_one();
      });
    } catch (...) {
      launched = false;  // no memory for the job
    }
    if (!launched) {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    return launched;
  }

  // Waits for the job started, if any, keeping its exception.
  void join() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !running_; });
  }

  // Waits for the job, then hands over its exception (null if none), once.
  std::exception_ptr take_error() {
    join();
    std::exception_ptr error;
    error.swap(error_);
    return error;
  }

  // Waits for the job and throws its exception here, if it threw.
  void wait() {
    std::exception_ptr error = take_error();
    if (error) std::rethrow_exception(error);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  std::exception_ptr error_;
};

}  // namespace mirrowfen

#endif
