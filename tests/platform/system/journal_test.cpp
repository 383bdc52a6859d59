// The journal's priority prefix goes before every line of a text, and a
// stream is the journal only when JOURNAL_STREAM names it exactly.
#include "platform/system/journal.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(JournalPriority, GoesBeforeEveryLine) {
    EXPECT_EQ(withJournalPriority("one", JournalPriority::Error), "<3>one");
    EXPECT_EQ(withJournalPriority("one\ntwo", JournalPriority::Warning), "<4>one\n<4>two");
    EXPECT_EQ(withJournalPriority("", JournalPriority::Info), "<6>");
}

TEST(JournalStream, IsTheStreamJournalStreamNames) {
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    struct stat status {};
    ASSERT_EQ(::fstat(::fileno(stream), &status), 0);
    const std::string named = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);

    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(isJournalStream(stream));
    ::setenv("JOURNAL_STREAM", named.c_str(), 1);
    EXPECT_TRUE(isJournalStream(stream));
    ::setenv("JOURNAL_STREAM", (named + "1").c_str(), 1);
    EXPECT_FALSE(isJournalStream(stream));
    ::setenv("JOURNAL_STREAM", "garbage", 1);
    EXPECT_FALSE(isJournalStream(stream));
    ::unsetenv("JOURNAL_STREAM");
    std::fclose(stream);
}

}  // namespace
