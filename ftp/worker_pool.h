// Tasks shared by workers, each with a connection of its own. The calling
// thread serves as the first worker; further workers may join at any time
// (once their connection is up) and keep serving, on threads of their own,
// until the pool is shut down. A task may add further tasks. The first
// failure a task lets out (an interruption, a connection that cannot be had)
// stops the pool and is raised again by serveUntilIdle().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

template <typename Worker>
class WorkerPool {
public:
    using Task = std::function<void(Worker&)>;

    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { shutDown(); }

    void add(Task task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

    // Runs a further worker on a thread of its own; connect() readies it
    // there first, and a worker it does not ready (false) never serves.
    void join(Worker& worker, std::function<bool(Worker&)> connect) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([this, &worker, connect = std::move(connect)] {
            if (connect(worker)) serve(worker, false);
        });
    }

    // Serves with worker on the calling thread until no task is left and
    // none is running; then raises the first failure, if any.
    void serveUntilIdle(Worker& worker) {
        serve(worker, true);
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }

    // Stops the further workers (after their current task) and waits for them.
    void shutDown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }

private:
    void serve(Worker& worker, bool untilIdle) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] {
                return stopping_ || failure_ || !tasks_.empty() || (untilIdle && running_ == 0);
            });
            if (stopping_ || failure_) break;
            if (tasks_.empty()) break;  // idle: only the calling thread gets here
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
        if (untilIdle) {
            // Wait for the tasks still running elsewhere: their failure counts too.
            wake_.wait(lock, [&] { return running_ == 0; });
        }
        wake_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::vector<std::thread> threads_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
};
