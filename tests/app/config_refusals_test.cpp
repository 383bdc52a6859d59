// Settings that would make a run unsafe are refused, doubtful ones warned
// about, as the pure settings reader takes them from the whole file.
#include "app/settings.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

std::optional<std::string> noEnvironment(const std::string&) { return std::nullopt; }

struct RefusalCase {
    std::string label;
    std::string text;     // after "[ftp_host]\nhostname=h\n"
    std::string refusal;  // empty: the run goes on
    std::string warning;  // empty: none
};

class ConfigRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ConfigRefusals, RefuseOrWarnAsTheTableSays) {
    const RefusalCase& c = GetParam();
    const TIniFile ini = TIniFile::fromText("[ftp_host]\nhostname=h\n" + c.text);
    const std::optional<Settings> s = readSettings(ini, noEnvironment, "me@here");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->refusal, c.refusal);
    if (c.warning.empty())
        EXPECT_TRUE(s->warnings.empty()) << s->warnings.front();
    else
        EXPECT_EQ(s->warnings, std::vector<std::string>{c.warning});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRefusals,
    ::testing::Values(
        // Two local folders on one server folder delete each other's files.
        RefusalCase{"TwoFoldersOnOneServerName", "[ftp_directory_exceptions]\ndocs=shared\npapers=shared\n",
                    "[ftp_directory_exceptions] docs and papers map to the same server name shared", ""},
        RefusalCase{"OneServerNameInAnotherLetterCase", "[ftp_directory_exceptions]\ndocs=Shared\npapers=shared\n",
                    "[ftp_directory_exceptions] docs and papers map to the same server name shared", ""},
        RefusalCase{"DistinctNamesAreTaken", "[ftp_directory_exceptions]\ndocs=d\npapers=p\n", "", ""},
        // A mapped name must stay one folder below its parent.
        RefusalCase{"ClimbingOut", "[ftp_directory_exceptions]\ndocs=..\n",
                    "[ftp_directory_exceptions] docs=..: a server name may not be empty, . or .. or hold /", ""},
        RefusalCase{"TheParentItself", "[ftp_directory_exceptions]\ndocs=.\n",
                    "[ftp_directory_exceptions] docs=.: a server name may not be empty, . or .. or hold /", ""},
        RefusalCase{"APath", "[ftp_directory_exceptions]\ndocs=../../etc\n",
                    "[ftp_directory_exceptions] docs=../../etc: a server name may not be empty, . or .. or hold /",
                    ""},
        RefusalCase{"AFolderBelow", "[ftp_directory_exceptions]\ndocs=a/b\n",
                    "[ftp_directory_exceptions] docs=a/b: a server name may not be empty, . or .. or hold /", ""},
        RefusalCase{"Empty", "[ftp_directory_exceptions]\ndocs=\n",
                    "[ftp_directory_exceptions] docs=: a server name may not be empty, . or .. or hold /", ""},
        // The share of the server a plan may delete.
        RefusalCase{"ShareAboveAll", "[sync]\nlisting=folder\nmax_delete_percent=101\n",
                    "[sync] max_delete_percent=101 is not a number from 0 to 100", ""},
        RefusalCase{"ShareBelowNothing", "[sync]\nlisting=folder\nmax_delete_percent=-1\n",
                    "[sync] max_delete_percent=-1 is not a number from 0 to 100", ""},
        RefusalCase{"ShareUnreadable", "[sync]\nlisting=folder\nmax_delete_percent=half\n",
                    "[sync] max_delete_percent=half is not a number from 0 to 100", ""},
        // A negative wait means nothing: the default, said.
        RefusalCase{"NegativeTimeout", "timeout=-1\n", "", "Warning: [ftp_host] timeout=-1 is below 0; 120 is used."},
        RefusalCase{"NegativeMailTimeout", "[mail]\ntimeout=-5\n", "",
                    "Warning: [mail] timeout=-5 is below 0; 120 is used."}),
    ByLabel());

TEST(ConfigShare, DefaultsToHalfAndTakesItsValue) {
    const auto share = [](const std::string& text) {
        return readSettings(TIniFile::fromText("[ftp_host]\nhostname=h\n" + text), noEnvironment, "me@here")
            ->sync.maxDeletePercent;
    };
    EXPECT_EQ(share(""), 50);
    EXPECT_EQ(share("[sync]\nmax_delete_percent=100\n"), 100);
    EXPECT_EQ(share("[sync]\nmax_delete_percent=0\n"), 0);
    EXPECT_EQ(readSettings(TIniFile::fromText("[ftp_host]\ntimeout=-1\n"), noEnvironment, "x")->ftp.timeoutSeconds, 120);
}

}  // namespace
