// The [sync] section as the pure settings reader takes it: values, defaults,
// warnings for what is ignored or corrected, refusals for what would make a
// run unsafe.
#include "app/settings.h"

#include "case_names.h"

#include <gtest/gtest.h>

namespace {

// An environment lookup that finds nothing, so only the INI text decides the settings.
std::optional<std::string> noEnvironment(const std::string&) { return std::nullopt; }

// Puts the given [sync] text under a fixed [ftp_host] hostname so that readSettings has a host.
// When readSettings returns nullopt, this throws, and the test fails instead of reading an empty
// optional.
Settings read(const std::string& syncSection) {
    const TIniFile ini = TIniFile::fromText("[ftp_host]\nhostname=h\n[sync]\n" + syncSection);
    std::optional<Settings> settings = readSettings(ini, noEnvironment, "me@here");
    if (!settings) throw std::runtime_error("no settings");
    return *settings;
}

// With an empty section, the settings give file listing, one connection, temporary uploads, no
// deletion of missing files, no excludes and no delete cap. There is no refusal and no warning.
TEST(SyncSettings, DefaultsAreTheFileModeOfOld) {
    const Settings s = read("");
    EXPECT_EQ(s.sync.listing, ListingMode::File);
    EXPECT_EQ(s.sync.connections, 1);
    EXPECT_TRUE(s.sync.tempUpload);
    EXPECT_FALSE(s.sync.deleteMissing);
    EXPECT_TRUE(s.sync.exclude.empty());
    EXPECT_FALSE(s.sync.maxDelete.has_value());
    EXPECT_EQ(s.refusal, "");
    EXPECT_TRUE(s.warnings.empty());
}

// exclude is split at commas, and the space after a comma is dropped. max_delete=0 is kept as a
// cap of zero rather than read as no cap.
TEST(SyncSettings, EveryKeyReachesThePolicy) {
    const Settings s = read("listing=Folder\nconnections=4\ntemp_upload=0\ndelete_missing=1\n"
                            "exclude=*.tmp, .git/\nmax_delete=0\n");
    EXPECT_EQ(s.sync.listing, ListingMode::Folder);
    EXPECT_EQ(s.sync.connections, 4);
    EXPECT_FALSE(s.sync.tempUpload);
    EXPECT_TRUE(s.sync.deleteMissing);
    EXPECT_EQ(s.sync.exclude.patterns(), (std::vector<std::string>{"*.tmp", ".git/"}));
    EXPECT_EQ(s.sync.maxDelete, std::optional<int32_t>(0));
    EXPECT_TRUE(s.warnings.empty());
}

struct SyncKeyCase {
    std::string label;
    std::string section;
    std::string refusal;   // empty: the run goes on
    std::string warning;   // empty: none
};

class SyncKeys : public ::testing::TestWithParam<SyncKeyCase> {};

// An empty warning in a row means none may be given. The streamed front() runs only when that
// check fails, so the vector is not empty when it is read.
TEST_P(SyncKeys, RefuseOrWarnAsTheTableSays) {
    const SyncKeyCase& c = GetParam();
    const Settings s = read(c.section);
    EXPECT_EQ(s.refusal, c.refusal);
    if (c.warning.empty())
        EXPECT_TRUE(s.warnings.empty()) << s.warnings.front();
    else
        EXPECT_EQ(s.warnings, std::vector<std::string>{c.warning});
}

// Values that cannot be read are refused rather than guessed. A connection count outside 1 to 16
// is clamped to the nearer end, so 64 becomes 16 and 0 becomes 1, with a warning. Keys that do not
// apply to the mode, or are unknown, are ignored with a warning.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncKeys,
    ::testing::Values(
        // A typing error must not fall back to the mode nobody asked for.
        SyncKeyCase{"UnknownListingIsRefused", "listing=folders\n", "[sync] listing=folders is not one of file, folder",
                    ""},
        // A cap that cannot be read must not mean "no cap".
        SyncKeyCase{"UnreadableCapIsRefused", "max_delete=ten\n", "[sync] max_delete=ten is not a number of 0 or more",
                    ""},
        SyncKeyCase{"NegativeCapIsRefused", "max_delete=-1\n", "[sync] max_delete=-1 is not a number of 0 or more", ""},
        SyncKeyCase{"TooManyConnectionsAreCut", "listing=folder\nconnections=64\n", "",
                    "Warning: [sync] connections=64 is outside 1 to 16; 16 is used."},
        SyncKeyCase{"NoConnectionIsOne", "listing=folder\nconnections=0\n", "",
                    "Warning: [sync] connections=0 is outside 1 to 16; 1 is used."},
        SyncKeyCase{"FolderKeysInFileModeAreIgnored", "delete_missing=1\n", "",
                    "Warning: [sync] delete_missing works only with listing=folder; it is ignored."},
        SyncKeyCase{"UnknownKeyIsNamed", "exlcude=*.tmp\n", "",
                    "Warning: [sync] exlcude=*.tmp is not a known key; it is ignored."}),
    ByLabel());

}  // namespace
