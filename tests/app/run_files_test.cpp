// The run's files must be files of their own: the same path however it is
// written, or one file reached by two paths, is a clash that names both keys.
#include "app/run_files.h"

#include "case_names.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct ClashCase {
    std::string label;
    std::vector<RunFile> files;
    std::string refusal;
};

// Files that exist, by path: the device and inode they have.
const std::map<std::string, FileId> existing = {{"/w/orbPush.ini", {1, 10, true}},
                                                {"/w/config-link", {1, 10, true}},
                                                {"/w/run.log", {1, 11, true}},
                                                {"/other/run.log", {2, 11, true}},
                                                {"/dev/null", {0, 5, false}}};

std::optional<FileId> identity(const std::string& path) {
    const auto found = existing.find(path);
    if (found == existing.end()) return std::nullopt;
    return found->second;
}

class RunFileClashes : public ::testing::TestWithParam<ClashCase> {};

TEST_P(RunFileClashes, AreRefusedNamingBothKeys) {
    EXPECT_EQ(sameFileRefusal(GetParam().files, identity), GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunFileClashes,
    ::testing::Values(
        ClashCase{"AllDistinct",
                  {{"the configuration", "/w/orbPush.ini"}, {"[local] log", "/w/run.log"}, {"[local] dir", ""},
                   {"[local] record", "/w/state.json"}},
                  ""},
        ClashCase{"RecordOnTheConfiguration",
                  {{"the configuration", "/w/orbPush.ini"}, {"[local] record", "/w/orbPush.ini"}},
                  "the configuration and [local] record name the same file /w/orbPush.ini: each must be a file of "
                  "its own"},
        ClashCase{"ThePathWrittenAnotherWay",
                  {{"[local] log", "/w/run.log"}, {"[local] dir", "/w/sub/../run.log"}},
                  "[local] log and [local] dir name the same file /w/sub/../run.log: each must be a file of its own"},
        ClashCase{"ALinkToTheConfiguration",
                  {{"the configuration", "/w/orbPush.ini"}, {"[local] metrics", "/w/config-link"}},
                  "the configuration and [local] metrics name the same file /w/config-link: each must be a file of "
                  "its own"},
        // Equal inode numbers on two devices are two files.
        ClashCase{"SameInodeOtherDevice", {{"[local] log", "/w/run.log"}, {"[local] dir", "/other/run.log"}}, ""},
        ClashCase{"TheLockNamedAsTheLog",
                  {{"the run lock", "/w/orbPush.ini.lock"}, {"[local] log", "/w/orbPush.ini.lock"}},
                  "the run lock and [local] log name the same file /w/orbPush.ini.lock: each must be a file of its "
                  "own"},
        ClashCase{"TwoPlacesOfTheLockAreNoClash",
                  {{"the run lock", "/w/x.lock"}, {"the run lock", "/w/x.lock"}}, ""},
        ClashCase{"UnsetFilesAreNoClash", {{"[local] record", ""}, {"[local] metrics", ""}}, ""},
        // A device takes what it is given: two outputs thrown away are no clash.
        ClashCase{"TwoOutputsIntoADevice", {{"[local] log", "/dev/null"}, {"[local] dir", "/dev/null"}}, ""}),
    ByLabel());

}  // namespace
