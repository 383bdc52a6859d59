/*
 * Decides whether a failed network operation gets another try, and how long to pause before it.
 * Tries count from 1; from try 2 on, reconnect runs inside the same try block as attempt, so its
 * failure is caught and counted as a failed try.
 */
#include "platform/net/retry.h"

#include "platform/net/errors.h"
#include "platform/system/interruption.h"

#include <algorithm>

std::chrono::milliseconds RetryPolicy::pauseBefore(int next) {
    // Try 2 pauses 1000 << 0 = 1 s and try 4 pauses 1000 << 2 = 4 s; try 7 would get 32 s, which
    // min cuts to 30 s.
    const int doublings = std::clamp(next - 2, 0, 5);
    return std::chrono::milliseconds(std::min(30000, 1000 << doublings));
}

bool isTransient(const std::exception& failure, bool listingOfOneFile) {
    // Any 4xx reply, such as 450, is final when listingOfOneFile is set; 421 stays transient
    // either way.
    if (const auto* reply = dynamic_cast<const EIdProtocolReplyError*>(&failure))
        // 421: the service is closing the connection, whatever was asked.
        return reply->code() == 421 || (reply->code() >= 400 && reply->code() < 500 && !listingOfOneFile);
    // Lost, reset, refused or silent connections.
    return dynamic_cast<const EIdSocketError*>(&failure) != nullptr ||
           dynamic_cast<const EIdConnClosedGracefully*>(&failure) != nullptr ||
           dynamic_cast<const EIdReadTimeout*>(&failure) != nullptr;
}

void withRetries(const RetryPolicy& policy, const std::function<void(const std::string&)>& note,
                 const std::string& operation, const std::function<void()>& attempt,
                 const std::function<void()>& reconnect, bool listingOfOneFile) {
    for (int tryNumber = 1;; ++tryNumber) {
        try {
            if (tryNumber > 1) reconnect();
            attempt();
            return;
        } catch (const ERunInterrupted&) {
            throw;
        } catch (const std::exception& failure) {
            // After a signal only the run's report is still sent, and only once.
            if (tryNumber > policy.retries || !isTransient(failure, listingOfOneFile) || interruptSignal() != 0)
                throw;
            // With retries = 3, the first failure pauses 1 s and notes "try 2 of 4"; integer
            // division shows whole seconds.
            const auto pause = RetryPolicy::pauseBefore(tryNumber + 1);
            note("Trying " + operation + " again in " + std::to_string(pause.count() / 1000) + " s (try " +
                           std::to_string(tryNumber + 1) + " of " + std::to_string(policy.retries + 1) +
                           ") after: " + failure.what());
            pauseUnlessInterrupted(pause);
        }
    }
}
