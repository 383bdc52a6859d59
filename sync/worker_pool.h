// Tasks shared by workers, each with a connection of its own, and the one
// rule about threads: only the run's own thread (the one that made the pool)
// touches the log, the window and the counters. Workers hand what they have
// to say to it with post(); it runs those in order while it waits for the
// tasks.
//
// With a single worker the run's thread serves it itself (serveUntilIdle),
// and a post runs at once. With further workers every worker serves on a
// thread of its own, and the run's thread only waits and runs the posts
// (waitUntilIdle). A task may add further tasks. The first failure a task
// lets out (an interruption, a connection that cannot be had) stops the pool
// and is raised again once the pool is idle.
#pragma once

#include <chrono>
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

    WorkerPool() : owner_(std::this_thread::get_id()) {}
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

    // Runs on the run's own thread: at once when called there, else when
    // that thread next waits (in order of posting).
    void post(std::function<void()> note) {
        if (onOwnerThread()) {
            note();
            return;
        }
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            first = notes_.empty();
            notes_.push_back(std::move(note));
        }
        // Only the run's thread reads the notes: the workers sleep on.
        if (first) ownerWake_.notify_one();
    }

    bool onOwnerThread() const { return std::this_thread::get_id() == owner_; }

    // Runs a worker on a thread of its own; connect() readies it there
    // first, and a worker it does not ready (false) never serves.
    void join(Worker& worker, std::function<bool(Worker&)> connect) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([this, &worker, connect = std::move(connect)] {
            if (connect(worker)) serve(worker);
        });
    }

    // The run's thread serves with worker itself until no task is left;
    // for a pool no other worker joined.
    void serveUntilIdle(Worker& worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_ && !failure_ && !tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            try {
                task(worker);
            } catch (...) {
                lock.lock();
                if (!failure_) failure_ = std::current_exception();
                continue;
            }
            lock.lock();
        }
        raiseFailure(lock);
    }

    // The run's thread waits until no task is left and none is running,
    // running the workers' posts meanwhile and those left at the end, and
    // onTick (when given) about every period.
    void waitUntilIdle(std::chrono::milliseconds period = {}, const std::function<void()>& onTick = {}) {
        using SteadyClock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [&] { return !notes_.empty() || idle(); };
        SteadyClock::time_point nextTick = SteadyClock::now() + period;
        for (;;) {
            if (onTick)
                ownerWake_.wait_until(lock, nextTick, ready);
            else
                ownerWake_.wait(lock, ready);
            if (!notes_.empty()) {
                runNotes(lock);
                continue;
            }
            if (idle()) break;
            if (onTick && SteadyClock::now() >= nextTick) {
                lock.unlock();
                onTick();
                lock.lock();
                nextTick = SteadyClock::now() + period;
            }
        }
        raiseFailure(lock);
    }

    // Tasks waiting for a worker.
    size_t queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return tasks_.size();
    }

    // Stops the workers (after their current task), waits for them, and
    // runs what they posted last.
    void shutDown() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        ownerWake_.notify_all();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
        if (!onOwnerThread()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        runNotes(lock);
    }

private:
    bool idle() const { return running_ == 0 && (tasks_.empty() || stopping_ || failure_); }

    void runNotes(std::unique_lock<std::mutex>& lock) {
        while (!notes_.empty()) {
            std::deque<std::function<void()>> batch;
            batch.swap(notes_);
            lock.unlock();
            for (auto& note : batch) note();
            lock.lock();
        }
    }

    void raiseFailure(std::unique_lock<std::mutex>& lock) {
        if (!failure_) return;
        std::exception_ptr failure = failure_;
        lock.unlock();
        std::rethrow_exception(failure);
    }

    void serve(Worker& worker) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || failure_ || !tasks_.empty(); });
            if (stopping_ || failure_) break;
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
            // A failure stops the others; the last task done lets the run's thread go on.
            if (failed) wake_.notify_all();
            if (failed || idle()) ownerWake_.notify_one();
        }
        ownerWake_.notify_one();
    }

    const std::thread::id owner_;
    std::mutex mutex_;
    std::condition_variable wake_;       // the workers': a task, a stop
    std::condition_variable ownerWake_;  // the run's thread's: a note, idle
    std::deque<Task> tasks_;
    std::deque<std::function<void()>> notes_;
    std::vector<std::thread> threads_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
};
