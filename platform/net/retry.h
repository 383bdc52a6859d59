// Another try for a network operation that failed for a transient cause: a lost
// or reset connection, a time-out, a 4xx reply, a refused data connection.
// A 5xx reply is final, and so is a 4xx reply to the LIST of one file
// (servers answer "450 No files found" for a file they do not have).
#pragma once


#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

struct RetryPolicy {
    int32_t retries = 0;  // further tries after the first

    // The pause before try number `next` (2 for the first retry): 1 s, 2 s,
    // 4 s, ... at most 30 s.
    static std::chrono::milliseconds pauseBefore(int next);
};

// Whether the failure is worth another try.
bool isTransient(const std::exception& failure, bool listingOfOneFile);

// Runs attempt; after a transient failure with tries left, tells note a line
// naming the operation and the cause, pauses, calls reconnect (which may
// itself fail; that counts as a failed try) and tries again. The last
// failure passes on, as do failures that are not transient, an interruption,
// and any failure once a signal has interrupted the run.
void withRetries(const RetryPolicy& policy, const std::function<void(const std::string&)>& note,
                 const std::string& operation, const std::function<void()>& attempt,
                 const std::function<void()>& reconnect, bool listingOfOneFile = false);
