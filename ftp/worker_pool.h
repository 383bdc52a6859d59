// Tasks shared by a number of workers, each on a thread of its own with a
// connection of its own. A task may add further tasks; the pool is done when
// no task is left and none is running. The first failure a task lets out
// (an interruption, a connection that cannot be had) stops the pool and is
// raised again by run().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

template <typename Worker>
class WorkerPool {
public:
    using Task = std::function<void(Worker&)>;

    explicit WorkerPool(std::vector<Worker*> workers) : workers_(std::move(workers)) {}

    void add(Task task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    // Runs every task, and the tasks they add, on the workers. Worker 0 runs
    // on the calling thread.
    void run();

private:
    void serve(Worker& worker);

    std::vector<Worker*> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    size_t running_ = 0;
    std::exception_ptr failure_;
};

#include <thread>

template <typename Worker>
void WorkerPool<Worker>::run() {
    if (workers_.empty()) return;
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers_.size(); ++i) threads.emplace_back([this, i] { serve(*workers_[i]); });
    serve(*workers_[0]);
    for (std::thread& thread : threads) thread.join();
    if (failure_) std::rethrow_exception(failure_);
}

template <typename Worker>
void WorkerPool<Worker>::serve(Worker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return failure_ || !tasks_.empty() || running_ == 0; });
        if (failure_ || tasks_.empty()) break;  // stopped, or nothing left anywhere
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        std::exception_ptr failed;
        try {
            task(worker);
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        --running_;
        if (failed && !failure_) failure_ = failed;
        wake_.notify_all();
    }
    wake_.notify_all();
}
