// The folder mode plan, as a table: a small local tree and what the server's
// listings showed, in, and the folders to create, each file's action, the
// leftovers, the missing files and folders, and the guard's holds, out.
#include "sync/folder_plan.h"
#include "case_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

namespace {

// Every local file and every remote entry gets this one modification time, so time never tells
// them apart; only size, kind and the old flag decide.
constexpr int64_t modified = 1'750'000'000;

// Only name, size and time are set, which is all the temporary-name helpers below are given.
TFileInfo fileOf(const std::string& name, int64_t size) {
    TFileInfo file;
    file.fileName = name;
    file.localSize = size;
    file.localModified = modified;
    return file;
}

// The temporary name of a local file of this name and size as earlier
// versions wrote it (no tag), and as this one does.
std::string temporaryOf(const std::string& name, int64_t size) { return temporaryUploadStem(fileOf(name, size)); }
// The tag is what makes two uploads of the same file get different names; TemporaryUploadNames
// below shows its form.
std::string taggedOf(const std::string& name, int64_t size, uint64_t tag) {
    return temporaryUploadName(fileOf(name, size), tag);
}

// Expected lists are passed through this, so those rows expect the plan to report them in sorted
// order.
std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// An untagged temporary name for x.txt of 5 bytes; rows list it with ":2" for a two-byte partial.
const std::string leftover = temporaryOf("x.txt", 5);  // an earlier run's upload of x.txt:5

// A local tree in walk order: "sub/" a folder, "sub/a.txt:5" a file of 5
// bytes, ":old" after it an old file, "!sub/" a folder the walk could not
// read completely. The root is "".
// The server: for a folder's relative path, its state ("listed", "cut" (a
// listing cut short), "missing", "failed", "linked") and its entries:
// "a.txt:5" a file, "sub/" a folder, "ln@" a link. A listed folder with no
// local counterpart is a server-only folder.
struct ServerSide {
    // A server row that names no state is a folder listed in full.
    std::string state = "listed";
    std::vector<std::string> entries;
};

struct PlanCase {
    std::string label;
    std::vector<std::string> local;
    std::map<std::string, ServerSide> server;
    std::function<void(SyncPolicy&)> policy;
    // Expected.
    std::vector<std::string> actions;  // "name=action" for every local file, in plan order
    std::vector<std::string> createFolders;
    std::vector<std::string> leftovers;
    std::vector<std::string> missingFiles;
    std::vector<std::string> missingFolders;
    std::vector<std::string> criticalLines;
    // Given defaults so rows that expect no linked folders or resumes can leave them out.
    std::vector<std::string> linkedFolders = {};
    // "name=bytes" for every file the plan continues an upload of.
    std::vector<std::string> resumes = {};
};

// keptUnread is tested first and heldBack second, so a step flagged both ways reads as kept-unread
// and the decision is reported only for steps with neither flag.
std::string actionName(const FolderPlan::Step& step) {
    if (step.keptUnread) return "kept-unread";
    if (step.heldBack) return "held-back";
    switch (step.decision.action) {
        case SyncAction::Leave: return "leave";
        case SyncAction::UploadNew: return "new";
        case SyncAction::UploadReplace: return "replace";
        case SyncAction::UploadChanged: return "changed";
        case SyncAction::Delete: return "delete";
        case SyncAction::AlreadyRemoved: return "gone";
        case SyncAction::AskTime: return "ask-time";
        case SyncAction::DeleteMissing: return "missing";
    }
    // Reached only for an action value outside the cases above.
    return "?";
}

// "" gives "/site" and "a/b" gives "/site/a/b".
std::string under(const std::string& relative) { return relative.empty() ? "/site" : "/site/" + relative; }

// "a/b/c" gives "a/b"; a name with no slash gives "", the root.
std::string parentOf(const std::string& relative) {
    const size_t slash = relative.find_last_of('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

class FolderPlanTable : public ::testing::TestWithParam<PlanCase> {
protected:
    // Builds the local list in walk order, builds a ServerFolder for each local folder and for
    // each server-only row, then runs planFolders and guardPlan as the plan would be made for
    // real.
    FolderPlan plan(const PlanCase& c) {
        LocalFolderList local;
        local.enter("/site");
        for (const std::string& written : c.local) {
            // A leading '!' marks a folder the walk could not read fully; it is stripped before
            // the rest is parsed.
            const bool unread = written[0] == '!';
            const std::string item = unread ? written.substr(1) : written;
            // "sub/" enters "/site/sub"; a file is added to the folder entered last.
            if (item.back() == '/') {
                local.enter(under(item.substr(0, item.size() - 1)));
                if (unread) local.markUnread(under(item.substr(0, item.size() - 1)));
                continue;
            }
            TFileInfo file;
            const size_t colon = item.find(':');
            const std::string relative = item.substr(0, colon);
            // stoll stops at the first non-digit, so "old.txt:3:old" gives size 3 while relative
            // is "old.txt".
            file.localSize = std::stoll(item.substr(colon + 1));
            file.old = item.find(":old") != std::string::npos;
            file.localModified = modified;
            // With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole name is
            // kept.
            file.fileName = relative.substr(relative.find_last_of('/') + 1);
            file.remotePath = under(relative);
            file.localPath = "tree/" + relative;
            // Only folders entered so far are checked; in walk order these include the file's
            // ancestors, so a file anywhere below an unread folder is marked.
            for (const LocalFolder& folder : local.folders())
                if (folder.unread && file.remotePath.rfind(folder.ftpDir + "/", 0) == 0) file.inUnreadFolder = true;
            // The index is taken before push_back, so it is the file's position in files.
            local.addFile(files.size());
            files.push_back(file);
        }
        folders = local.folders();
        std::map<std::string, ServerFolder*> byRelative;
        const auto make = [&](const std::string& relative, const ServerSide& side) {
            auto folder = std::make_unique<ServerFolder>();
            folder->ftpDir = under(relative);
            folder->relative = relative;
            // "cut" and any unknown state map to Listed; "cut" is told apart only by truncated.
            folder->state = side.state == "missing" ? ServerFolder::State::Missing
                            : side.state == "failed" ? ServerFolder::State::Failed
                            : side.state == "linked" ? ServerFolder::State::Linked
                                                     : ServerFolder::State::Listed;
            folder->truncated = side.state == "cut";
            for (const std::string& written : side.entries) {
                RemoteEntry entry;
                // Every entry gets a time, the same one the local files carry.
                entry.hasTime = true;
                entry.modified = modified;
                if (written.back() == '/') {
                    entry.kind = RemoteEntry::Kind::Folder;
                    entry.name = written.substr(0, written.size() - 1);
                } else if (written.back() == '@') {
                    entry.kind = RemoteEntry::Kind::Link;
                    entry.name = written.substr(0, written.size() - 1);
                } else {
                    const size_t colon = written.find(':');
                    entry.name = written.substr(0, colon);
                    // Only files get a size; folders and links keep the entry's default.
                    entry.size = std::stoll(written.substr(colon + 1));
                }
                folder->entries.add(entry);
            }
            // Sorted by name before planning, whatever order the row writes them in.
            folder->entries.sortByName();
            byRelative[relative] = folder.get();
            owned.push_back(std::move(folder));
        };
        // Kept parallel to folders: a local folder with no server row is planned against a Missing
        // folder with no entries.
        std::vector<const ServerFolder*> mirrored;
        for (const LocalFolder& folder : folders) {
            const auto side = c.server.find(folder.relative);
            make(folder.relative, side != c.server.end() ? side->second : ServerSide{"missing", {}});
            mirrored.push_back(byRelative[folder.relative]);
        }
        // std::map orders keys, and a parent's path is a prefix of its child's, so "only" is made
        // before "only/deeper"; byRelative.at throws if a server-only row has no parent among the
        // local folders or earlier rows.
        for (const auto& [relative, side] : c.server) {
            if (byRelative.count(relative) > 0) continue;
            make(relative, side);
            byRelative.at(parentOf(relative))->serverOnly.push_back(byRelative[relative]);
        }
        // Each row starts from deletion of missing files on and a 100% share, then applies its own
        // change.
        SyncPolicy policy;
        policy.deleteMissing = true;
        policy.maxDeletePercent = 100;
        if (c.policy) c.policy(policy);
        FolderPlan result = planFolders(files, folders, mirrored, policy);
        // The guard runs on the finished plan and may hold its deletions back, adding a critical
        // line.
        guardPlan(result, files, policy);
        return result;
    }

    // Steps refer to files by index, so the test reads names from this vector after planning.
    std::vector<TFileInfo> files;
    std::vector<LocalFolder> folders;
    // mirrored and serverOnly hold raw pointers, so the folders are owned here for the fixture's
    // lifetime.
    std::vector<std::unique_ptr<ServerFolder>> owned;
};

TEST_P(FolderPlanTable, PlansWhatTheRowSays) {
    const PlanCase& c = GetParam();
    const FolderPlan result = plan(c);
    std::vector<std::string> actions;
    for (const FolderPlan::Step& step : result.steps) actions.push_back(files[step.file].fileName + "=" + actionName(step));
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(result.createFolders, c.createFolders);
    EXPECT_EQ(result.leftovers, c.leftovers);
    EXPECT_EQ(result.missingFiles, c.missingFiles);
    EXPECT_EQ(result.missingFolders, c.missingFolders);
    EXPECT_EQ(result.criticalLines, c.criticalLines);
    // The guard's count of what it held back is the one its line names.
    EXPECT_EQ(result.heldBack, c.criticalLines.empty() ? 0 : std::stoll(c.criticalLines.front()));
    EXPECT_EQ(result.linkedFolders, c.linkedFolders);
    std::vector<std::string> resumes;
    for (const FolderPlan::Step& step : result.steps)
        if (step.resumeFrom != 0) resumes.push_back(files[step.file].fileName + "=" + std::to_string(step.resumeFrom));
    EXPECT_EQ(resumes, c.resumes);
}

const auto noDeleteMissing = [](SyncPolicy& p) { p.deleteMissing = false; };

// Worked example from OverMaxDeleteEveryDeletionIsHeldBack: old.txt, stray.txt and the folder
// "only" make 3 planned deletions, more than max_delete 2, so old.txt is held back and nothing is
// listed as missing.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderPlanTable,
    ::testing::Values(
        PlanCase{"NewChangedKeptAndOldFiles",
                 {"new.txt:5", "same.txt:5", "bigger.txt:9", "old.txt:3:old", "gone.txt:3:old"},
                 {{"", {"listed", {"same.txt:5", "bigger.txt:5", "old.txt:3"}}}},
                 nullptr,
                 {"new.txt=new", "same.txt=leave", "bigger.txt=replace", "old.txt=delete", "gone.txt=gone"},
                 {}, {}, {}, {}, {}},
        PlanCase{"MissingFoldersAreCreatedParentsFirstAndTheirFilesUploaded",
                 {"a/", "a/b/", "a/b/f.txt:1", "c/", "c/g.txt:1"},
                 {{"", {"listed", {"c/"}}}, {"c", {"failed", {}}}},
                 nullptr,
                 {"f.txt=new", "g.txt=new"},
                 {"/site/a", "/site/a/b", "/site/c"}, {}, {}, {}, {}},
        PlanCase{"ServerOnlyFilesAndFoldersGoDeepestFirstExcludedOnesStay",
                 {"keep.txt:1"},
                 {{"", {"listed", {"keep.txt:1", "stray.txt:1", "skip.log:1", "only/"}}},
                  {"only", {"listed", {"x.txt:1", "deeper/"}}},
                  {"only/deeper", {"listed", {"y.txt:1"}}}},
                 [](SyncPolicy& p) { p.exclude = ExcludeRule::parse("*.log"); },
                 {"keep.txt=leave"},
                 {}, {}, {"/site/stray.txt", "/site/only/x.txt", "/site/only/deeper/y.txt"},
                 {"/site/only/deeper", "/site/only"}, {}},
        PlanCase{"WithoutDeleteMissingOnlyLeftoversGo",
                 {"keep.txt:1"},
                 {{"", {"listed", {"keep.txt:1", "stray.txt:1", taggedOf("keep.txt", 9, 7) + ":4",
                                   ".orbpush-upload-ABCDEF0123456789:4"}}}},
                 noDeleteMissing,
                 {"keep.txt=leave"},
                 {}, {"/site/" + taggedOf("keep.txt", 9, 7)}, {}, {}, {}},
        // Only a name this program could have made for a local file of the
        // folder is its own: any other is a file of the site like the rest.
        PlanCase{"ATemporaryNameNoLocalFileOwnsIsAFileOfTheSite",
                 {".orbpush-upload-0123456789abcdef:3"},
                 {{"", {"listed", {".orbpush-upload-0123456789abcdef:3", ".orbpush-upload-fedcba9876543210:3",
                                   taggedOf("gone.txt", 5, 1) + ":2"}}}},
                 nullptr,
                 {".orbpush-upload-0123456789abcdef=leave"},
                 {}, {},
                 sorted({"/site/.orbpush-upload-fedcba9876543210", "/site/" + taggedOf("gone.txt", 5, 1)}), {}, {}},
        PlanCase{"WithoutDeleteMissingATemporaryNameNoLocalFileOwnsStays",
                 {".orbpush-upload-0123456789abcdef:3"},
                 {{"", {"listed", {".orbpush-upload-0123456789abcdef:3", ".orbpush-upload-fedcba9876543210:3"}}}},
                 noDeleteMissing,
                 {".orbpush-upload-0123456789abcdef=leave"},
                 {}, {}, {}, {}, {}},
        PlanCase{"ThisRunsOwnTemporaryNameIsNoLeftoverAndItsBytesAreGoneOnFrom",
                 {"x.txt:5"},
                 {{"", {"listed", {leftover + ":2"}}}},
                 nullptr,
                 {"x.txt=new"},
                 {}, {}, {}, {}, {}, {}, {"x.txt=2"}},
        PlanCase{"APartialOfTheFilesEarlierVersionIsALeftoverNotABeginning",
                 {"x.txt:6", "y.txt:5"},
                 {{"", {"listed", {leftover + ":2", temporaryOf("y.txt", 5) + ":5"}}}},
                 nullptr,
                 {"x.txt=new", "y.txt=new"},
                 {}, sorted({"/site/" + leftover, "/site/" + temporaryOf("y.txt", 5)}), {}, {}, {}},
        PlanCase{"TheLongestTaggedPartialIsGoneOnFromTheOthersGo",
                 {"x.txt:5"},
                 {{"", {"listed", {taggedOf("x.txt", 5, 1) + ":2", taggedOf("x.txt", 5, 2) + ":3", leftover + ":1"}}}},
                 nullptr,
                 {"x.txt=new"},
                 {}, sorted({"/site/" + leftover, "/site/" + taggedOf("x.txt", 5, 1)}), {}, {}, {}, {}, {"x.txt=3"}},
        // A link is never written through: at a temporary name it is no
        // partial, and goes as a leftover (removed as a link).
        PlanCase{"ALinkAtATemporaryNameIsNoPartialAndGoes",
                 {"x.txt:5"},
                 {{"", {"listed", {taggedOf("x.txt", 5, 1) + "@"}}}},
                 nullptr,
                 {"x.txt=new"},
                 {}, {"/site/" + taggedOf("x.txt", 5, 1)}, {}, {}, {}},
        // The link's own size and time say nothing of a file: it is replaced.
        PlanCase{"ALinkInAFilesPlaceIsReplacedAnOldOneDeleted",
                 {"page.html:50", "old.html:5:old"},
                 {{"", {"listed", {"page.html@", "old.html@"}}}},
                 nullptr,
                 {"page.html=replace", "old.html=delete"},
                 {}, {}, {}, {}, {}},
        PlanCase{"WithoutResumeAPartialGoesAndTheFileIsSentAnew",
                 {"x.txt:5"},
                 {{"", {"listed", {leftover + ":2"}}}},
                 [](SyncPolicy& p) { p.resume = false; },
                 {"x.txt=new"},
                 {}, {"/site/" + leftover}, {}, {}, {}},
        PlanCase{"ACutListingDeletesNothingAsMissingAndLooksFilesUpOneByOne",
                 {"seen.txt:1", "unseen.txt:1"},
                 {{"", {"cut", {"seen.txt:1", "stray.txt:1"}}}},
                 nullptr,
                 {"seen.txt=leave", "unseen.txt=new"},
                 {}, {}, {}, {}, {}},
        PlanCase{"BelowAnUnreadFolderNothingIsDeleted",
                 {"!part/", "part/old.txt:1:old"},
                 {{"", {"listed", {"part/"}}}, {"part", {"listed", {"old.txt:1", "stray.txt:1"}}}},
                 nullptr,
                 {"old.txt=kept-unread"},
                 {}, {}, {}, {}, {}},
        PlanCase{"ALinkedFolderIsLeftAloneAndSaidOnce",
                 {"ln/", "ln/a.txt:1", "ln/sub/", "ln/sub/b.txt:1"},
                 {{"", {"listed", {"ln@"}}}, {"ln", {"linked", {}}}, {"ln/sub", {"linked", {}}}},
                 nullptr,
                 {},
                 {}, {}, {}, {}, {}, {"/site/ln"}},
        PlanCase{"OverMaxDeleteEveryDeletionIsHeldBack",
                 {"old.txt:1:old", "new.txt:1"},
                 {{"", {"listed", {"old.txt:1", "stray.txt:1", "only/"}}}, {"only", {"listed", {}}}},
                 [](SyncPolicy& p) { p.maxDelete = 2; },
                 {"old.txt=held-back", "new.txt=new"},
                 {}, {}, {}, {}, {"3 deletions planned, more than max_delete allows (2): none was made"}},
        PlanCase{"OverTheShareNoDeletionNotEvenOfLeftovers",
                 {"keep.txt:1"},
                 {{"", {"listed", {"keep.txt:1", "a.txt:1", "b.txt:1", taggedOf("keep.txt", 7, 1) + ":1"}}}},
                 [](SyncPolicy& p) { p.maxDeletePercent = 50; },
                 {"keep.txt=leave"},
                 {}, {}, {}, {},
                 {"2 deletions planned, more than max_delete_percent allows (50% of 3): none was made"}},
        // A broken upload of a file since changed is no file of the site:
        // removing it never counts against the share.
        PlanCase{"AStalePartialIsRemovedWhateverTheShare",
                 {"x.txt:6"},
                 {{"", {"listed", {leftover + ":2"}}}},
                 [](SyncPolicy& p) { p.maxDeletePercent = 50; },
                 {"x.txt=new"},
                 {}, {"/site/" + leftover}, {}, {}, {}},
        PlanCase{"AtTheShareTheDeletionsGo",
                 {"keep.txt:1", "b.txt:1"},
                 {{"", {"listed", {"keep.txt:1", "a.txt:1", "b.txt:1", "c.txt:1"}}}},
                 [](SyncPolicy& p) { p.maxDeletePercent = 50; },
                 {"keep.txt=leave", "b.txt=leave"},
                 {}, {}, {"/site/a.txt", "/site/c.txt"}, {}, {}}),
    ByLabel());

}  // namespace

namespace {

// The tag is written as 16 zero-padded hex digits after a '-', and the owner read back is the same
// for the tagged name and for the bare stem.
TEST(TemporaryUploadNames, AreTaggedSoNobodyCanForeseeThem) {
    const TFileInfo file = fileOf("index.html", 300);
    const std::string stem = temporaryUploadStem(file);
    const std::string name = temporaryUploadName(file, 0xff);
    EXPECT_EQ(name, stem + "-00000000000000ff");
    EXPECT_NE(temporaryUploadName(file, 1), temporaryUploadName(file, 2));
    EXPECT_EQ(temporaryUploadOwner(name), temporaryUploadOwnerOf("index.html"));
    EXPECT_EQ(temporaryUploadOwner(stem), temporaryUploadOwnerOf("index.html"));
}

struct OwnerCase {
    std::string label;
    std::string name;
    // The owner is the part the program reads back to match a temporary name to a local file.
    std::string owner;  // "" when the name has no temporary form
};

class TemporaryUploadOwners : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(TemporaryUploadOwners, AreReadOnlyFromTheProgramsOwnForms) {
    EXPECT_EQ(temporaryUploadOwner(GetParam().name), GetParam().owner);
    // A name counts as temporary exactly when an owner can be read from it.
    EXPECT_EQ(isTemporaryUploadName(GetParam().name), !GetParam().owner.empty());
}

// Accepted: the stem alone, the stem with size and time, and that with a 16-digit tag; a size
// without a time, other hash lengths or case, a shorter tag, anything after the tag and the prefix
// inside a name all give no owner.
INSTANTIATE_TEST_SUITE_P(
    Table, TemporaryUploadOwners,
    ::testing::Values(
        OwnerCase{"OldestForm", ".orbpush-upload-0123456789abcdef", "0123456789abcdef"},
        OwnerCase{"WithSizeAndTime", ".orbpush-upload-0123456789abcdef-5-1a", "0123456789abcdef"},
        OwnerCase{"WithATag", ".orbpush-upload-0123456789abcdef-5-1a-00000000000000ff", "0123456789abcdef"},
        OwnerCase{"SizeWithoutTime", ".orbpush-upload-0123456789abcdef-5", ""},
        OwnerCase{"UpperCaseHash", ".orbpush-upload-0123456789ABCDEF", ""},
        OwnerCase{"LongHash", ".orbpush-upload-0123456789abcdef0", ""},
        OwnerCase{"ShortTag", ".orbpush-upload-0123456789abcdef-5-1a-ff", ""},
        OwnerCase{"MoreAfterTheTag", ".orbpush-upload-0123456789abcdef-5-1a-00000000000000ff-1", ""},
        OwnerCase{"PrefixInsideAName", "x.orbpush-upload-0123456789abcdef", ""}),
    ByLabel());

}  // namespace
