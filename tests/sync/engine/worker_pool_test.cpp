// The worker pool the folder mode shares its tasks with: the first failure
// wins and stops what waits behind it, tasks that add tasks all run, and
// posts run in order on the run's own thread. Served by the run's thread
// itself, by one worker thread, or by several.
#include "case_names.h"
#include "sync/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Slot {};

// threads 0: the run's thread serves the one worker itself.
struct Serving {
    std::string label;
    int threads;
};

class Pool : public ::testing::TestWithParam<Serving> {
protected:
    void SetUp() override {
        slots.resize(static_cast<size_t>(std::max(1, GetParam().threads)));
    }
    // Starts the worker threads (none when the run's thread serves).
    void start() {
        for (int i = 0; i < GetParam().threads; ++i) pool.join(slots[static_cast<size_t>(i)], [](Slot&) { return true; });
    }
    void serve() {
        if (GetParam().threads == 0)
            pool.serveUntilIdle(slots.front());
        else
            pool.waitUntilIdle();
    }
    // What serve() raised ("" when nothing).
    std::string failureOfServing() {
        try {
            serve();
        } catch (const std::exception& failure) {
            return failure.what();
        }
        return "";
    }

    std::vector<Slot> slots;
    WorkerPool<Slot> pool;
};

TEST_P(Pool, TasksThatAddTasksAllRun) {
    std::atomic<int> done{0};
    std::function<void(int)> grow = [&](int depth) {
        ++done;
        if (depth == 4) return;
        for (int i = 0; i < 3; ++i) pool.add([&grow, depth](Slot&) { grow(depth + 1); });
    };
    pool.add([&](Slot&) { grow(0); });
    start();
    serve();
    EXPECT_EQ(done, 1 + 3 + 9 + 27 + 81);
}

TEST_P(Pool, PostsRunInOrderOnTheRunsThread) {
    const std::thread::id runThread = std::this_thread::get_id();
    std::map<int, std::vector<int>> heard;  // by task: the notes in the order they ran
    std::vector<int> tasksInOrder;
    size_t elsewhere = 0;
    for (int task = 0; task < 20; ++task)
        pool.add([&, task](Slot&) {
            for (int note = 0; note < 5; ++note)
                pool.post([&, task, note] {
                    if (std::this_thread::get_id() != runThread) ++elsewhere;
                    heard[task].push_back(note);
                    if (note == 0) tasksInOrder.push_back(task);
                });
        });
    pool.post([&] { heard[-1].push_back(0); });
    EXPECT_EQ(heard[-1].size(), 1u) << "a post on the run's thread runs at once";
    start();
    serve();
    pool.shutDown();
    EXPECT_EQ(elsewhere, 0u);
    ASSERT_EQ(heard.size(), 21u);
    for (int task = 0; task < 20; ++task) EXPECT_EQ(heard[task], (std::vector<int>{0, 1, 2, 3, 4})) << task;
    // One worker takes the tasks in order, and its notes keep that order.
    if (GetParam().threads <= 1) {
        std::vector<int> expected(20);
        for (int i = 0; i < 20; ++i) expected[static_cast<size_t>(i)] = i;
        EXPECT_EQ(tasksInOrder, expected);
    }
}

TEST_P(Pool, TheFirstFailureIsRaisedAndStaysTheOne) {
    std::atomic<int> ranAfter{0};
    for (int i = 0; i < 6; ++i)
        pool.add([i](Slot&) { throw std::runtime_error("failure " + std::to_string(i)); });
    start();
    const std::string raised = failureOfServing();
    ASSERT_EQ(raised.rfind("failure ", 0), 0u) << raised;
    // One worker serves the tasks in order: the first task's failure.
    if (GetParam().threads <= 1) {
        EXPECT_EQ(raised, "failure 0");
    }
    // The pool has stopped: a task added now never runs, and the same failure is raised again.
    pool.add([&](Slot&) { ++ranAfter; });
    EXPECT_EQ(failureOfServing(), raised);
    pool.shutDown();
    EXPECT_EQ(ranAfter, 0);
}

// With one worker the tasks run in order, so what lies behind the failure is known.
class OneWorker : public Pool {};

TEST_P(OneWorker, TasksBehindTheFirstFailureDoNotRun) {
    std::vector<std::string> ran;
    pool.add([&](Slot&) { ran.push_back("before"); });
    pool.add([](Slot&) { throw std::runtime_error("first"); });
    pool.add([](Slot&) { throw std::runtime_error("second"); });
    pool.add([&](Slot&) { ran.push_back("after"); });
    start();
    EXPECT_EQ(failureOfServing(), "first");
    pool.shutDown();
    EXPECT_EQ(ran, std::vector<std::string>{"before"});
}

INSTANTIATE_TEST_SUITE_P(Serving, Pool,
                         ::testing::Values(Serving{"the run's thread", 0}, Serving{"one worker thread", 1},
                                           Serving{"four worker threads", 4}),
                         ByLabel());
INSTANTIATE_TEST_SUITE_P(Serving, OneWorker,
                         ::testing::Values(Serving{"the run's thread", 0}, Serving{"one worker thread", 1}), ByLabel());

}  // namespace
