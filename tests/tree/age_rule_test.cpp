/*
 * Checks MainForm->isOld against a fixed clock. A record is old when its packed local time lies
 * strictly before the clock less the given number of days, and a time that cannot be unpacked
 * raises EConvertError.
 */
#include "program_fixture.h"
#include "case_names.h"

#include "platform/system/errors.h"

#include <gtest/gtest.h>

namespace {

// The clock stands at 1 June 2024 12:00:00.500 unless a row says otherwise.
const DateTimeParts now{2024, 6, 1, 12, 0, 0, 500};

struct AgeCase {
    const char* what;
    int32_t days;
    DateTimeParts stamp;
    bool old;
    // Rows that need a limit falling on a whole second override this default clock.
    DateTimeParts clock = now;
};

class AgeRule : public ::testing::TestWithParam<AgeCase> {};

// A stamp equal to the limit is not old, as the row with the clock set on the whole second shows.
TEST_P(AgeRule, ComparesWithTheLimitStrictly) {
    const AgeCase c = GetParam();
    ProgramFixture program;
    program.writeConfig("[ftp_host]\nhostname=h\n");
    program.createForms();
    Clock::setFixed(c.clock);
    TFileInfo record;
    record.localTime = packFileTime(c.stamp);
    EXPECT_EQ(MainForm->isOld(record, c.days), c.old) << c.what;
}

// Rows step two seconds to either side of the limit. 730 days before 1 June 2024 is 2 June 2022,
// because 29 February 2024 falls in between, so the limit is 12:00:00.500 and a stamp at 12:00:00
// lies half a second before it. With negative days the limit moves into the future, so a stamp two
// days ahead still counts as old.
INSTANTIATE_TEST_SUITE_P(
    Table, AgeRule,
    ::testing::Values(AgeCase{"exactly at the limit", 730, {2022, 6, 2, 12, 0, 0, 0}, true},  // limit has .500
                      AgeCase{"one step after", 730, {2022, 6, 2, 12, 0, 2, 0}, false},
                      AgeCase{"one step before", 730, {2022, 6, 2, 11, 59, 58, 0}, true},
                      AgeCase{"days 0, a moment ago", 0, {2024, 6, 1, 11, 59, 58, 0}, true},
                      AgeCase{"days 0, in the future", 0, {2024, 6, 1, 12, 0, 2, 0}, false},
                      AgeCase{"negative days", -3, {2024, 6, 3, 12, 0, 0, 0}, true},
                      AgeCase{"future stamp, large days", 10000, {2030, 1, 1, 0, 0, 0, 0}, false},
                      AgeCase{"long ago", 1, {1980, 1, 1, 0, 0, 0, 0}, true},
                      AgeCase{"the limit equal to the stamp", 1, {2024, 5, 31, 12, 0, 0, 0}, false,
                              {2024, 6, 1, 12, 0, 0, 0}},
                      AgeCase{"one step before a limit on the second", 1, {2024, 5, 31, 11, 59, 58, 0}, true,
                              {2024, 6, 1, 12, 0, 0, 0}}),
    ByLabel());

TEST(AgeRule, AnInvalidStampRaises) {
    ProgramFixture program;
    program.writeConfig("[ftp_host]\nhostname=h\n");
    program.createForms();
    TFileInfo record;
    // A packed time of zero can't be read as a date.
    record.localTime = 0;  // month 0, day 0
    EXPECT_THROW(MainForm->isOld(record, 730), EConvertError);
}

}  // namespace
