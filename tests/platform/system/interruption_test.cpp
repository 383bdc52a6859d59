// The note a stop signal leaves: waits give up at once, except during the
// run's last step (the report), which may go on until the grace after the
// signal; SIGHUP counts as a stop signal unless the run was started to
// outlive its terminal (nohup).
#include "platform/system/interruption.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

class InterruptionNote : public ::testing::Test {
protected:
    void SetUp() override { resetInterruption(); }
    void TearDown() override { resetInterruption(); }
};

TEST_F(InterruptionNote, WaitsGiveUpUntilSettledAndTheReportStepGoesOnWithinTheGrace) {
    EXPECT_NO_THROW(throwIfInterrupted());
    EXPECT_FALSE(interruptionDeadline());

    const auto before = std::chrono::steady_clock::now();
    noteInterruption(SIGTERM);
    const auto after = std::chrono::steady_clock::now();
    EXPECT_EQ(interruptSignal(), SIGTERM);
    try {
        throwIfInterrupted();
        ADD_FAILURE() << "the note did not stop the wait";
    } catch (const ERunInterrupted& interruption) {
        EXPECT_STREQ(interruption.what(), "Run interrupted by signal 15");
        EXPECT_EQ(interruption.signal(), SIGTERM);
    }
    const auto deadline = interruptionDeadline();
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + interruptionGrace);
    EXPECT_LE(*deadline, after + interruptionGrace);

    {
        const GraceAfterInterruption report;
        EXPECT_NO_THROW(throwIfInterrupted());
    }
    EXPECT_THROW(throwIfInterrupted(), ERunInterrupted) << "the grace ends with the report step";

    settleInterruption();
    EXPECT_NO_THROW(throwIfInterrupted());
    EXPECT_EQ(interruptSignal(), SIGTERM) << "the signal stays known for the exit status";
}

// Restores the dispositions of the stop signals after a test that installs the handlers.
class StopSignalHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) ::sigaction(signals_[i], nullptr, &saved_[i]);
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) ::sigaction(signals_[i], &saved_[i], nullptr);
        resetInterruption();
    }
    using Handler = void (*)(int);
    static Handler handlerOf(int signal) {
        struct sigaction current {};
        ::sigaction(signal, nullptr, &current);
        return current.sa_handler;
    }

private:
    const int signals_[3] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction saved_[3] {};
};

TEST_F(StopSignalHandlers, HangUpIsAStopSignalUnlessIgnoredFromTheStart) {
    std::signal(SIGHUP, SIG_DFL);
    installInterruptHandlers();
    EXPECT_NE(handlerOf(SIGHUP), SIG_DFL);
    EXPECT_EQ(handlerOf(SIGHUP), handlerOf(SIGTERM));
    EXPECT_EQ(handlerOf(SIGINT), handlerOf(SIGTERM));
    // The handler only takes note.
    resetInterruption();
    ::raise(SIGHUP);
    EXPECT_EQ(interruptSignal(), SIGHUP);

    std::signal(SIGHUP, SIG_IGN);  // as nohup starts a program
    installInterruptHandlers();
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
}

}  // namespace
