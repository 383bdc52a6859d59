/*
 * Builds the pieces the engine tests share. LocalTree writes each file into a scratch folder under
 * the system temp directory and records it in a map; walk then turns those records into the
 * TFileInfo list and folder list the engine takes, in the walk's order. RecordingLog keeps every
 * line under a mutex and counts calls from any thread but the one that built it, which TearDown
 * checks. Each run method clears the server's operations, the log and the counts, walks the tree,
 * runs one sync over a fresh FakeRemoteFolder, disconnects it and returns what the server
 * recorded.
 */
#include "engine_fixture.h"

#include "sync/file_sync.h"
#include "sync/folder_sync.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

// The folder part of a relative path: "docs/deep/c.txt" gives "docs/deep", and a top-level "a.txt"
// gives "", the root.
std::string parentOf(const std::string& relative) {
    const size_t slash = relative.find_last_of('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

// With no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole name comes back.
std::string nameOf(const std::string& relative) { return relative.substr(relative.find_last_of('/') + 1); }

}  // namespace

LocalTree::LocalTree(std::string ftpRoot) : ftpRoot_(std::move(ftpRoot)) {
    std::string pattern = (fs::temp_directory_path() / "engine-tree-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, hence the writable string; the root "" is then
    // registered so that walk starts there.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    folders_.insert("");
}

LocalTree::~LocalTree() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

void LocalTree::folder(const std::string& relative) {
    // Registers every ancestor so walkFolder reaches the folder from the root: "docs/deep" adds
    // "docs/deep", then "docs", and stops before "".
    for (std::string at = relative; !at.empty(); at = parentOf(at)) folders_.insert(at);
    fs::create_directories(localPath(relative));
}

void LocalTree::file(const std::string& relative, const std::string& bytes, int64_t modified, bool old) {
    // The folders are made first so the ofstream can open the file; a second call for the same
    // path replaces both the bytes and the record.
    if (!parentOf(relative).empty()) folder(parentOf(relative));
    std::ofstream(localPath(relative), std::ios::binary | std::ios::trunc) << bytes;
    files_[relative] = File{bytes, modified, old};
}

void LocalTree::walkFolder(const std::string& relative, Walked& walked, LocalFolderList& folders) const {
    // The folder is entered before its files are added, and each addFile takes the index the file
    // just got in walked.files, so the folder list points into that vector.
    folders.enter(ftpPath(relative));
    for (const auto& [path, file] : files_) {
        if (parentOf(path) != relative) continue;
        TFileInfo info;
        info.localSize = static_cast<int64_t>(file.bytes.size());
        info.localPath = localPath(path);
        info.remotePath = ftpPath(path);
        info.listPath = info.remotePath;
        info.fileName = nameOf(path);
        info.localModified = file.modified;
        info.old = file.old;
        walked.files.push_back(info);
        folders.addFile(walked.files.size() - 1);
    }
    for (const std::string& sub : folders_)
        if (!sub.empty() && parentOf(sub) == relative) walkFolder(sub, walked, folders);
}

LocalTree::Walked LocalTree::walk() const {
    Walked walked;
    LocalFolderList folders;
    walkFolder("", walked, folders);
    walked.folders = folders.folders();
    return walked;
}

void RecordingLog::note(Line line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted under the same lock as the line itself; the owner is the thread that constructed the
    // log.
    if (std::this_thread::get_id() != owner_) ++foreignCalls_;
    lines_.push_back(std::move(line));
}

bool RecordingLog::log(int32_t level, std::string text) {
    note({level, std::move(text), false});
    return true;
}

bool RecordingLog::logCritical(const std::string& text) {
    note({0, text, true});
    return true;
}

std::vector<std::string> RecordingLog::texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Line& line : lines_) texts.push_back(line.text);
    return texts;
}

std::vector<std::string> RecordingLog::criticalTexts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Line& line : lines_)
        if (line.critical) texts.push_back(line.text);
    return texts;
}

bool RecordingLog::has(const std::string& text) const {
    const std::vector<std::string> all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
}

size_t RecordingLog::callsFromOtherThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return foreignCalls_;
}

void RecordingLog::clear() {
    // Only the lines are cleared; foreignCalls_ is kept, so TearDown's check covers every run in a
    // test.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

SyncPolicy folderModePolicy() {
    SyncPolicy policy;
    policy.listing = ListingMode::Folder;
    // A 100 percent share means a deletion limit is met only when a test lowers the share or sets
    // max_delete.
    policy.maxDeletePercent = 100;
    return policy;
}

std::vector<FakeServer::Operation> EngineTest::runFolderMode() {
    server.clearOperations();
    log.clear();
    counts = {};
    LocalTree::Walked walked = local.walk();
    TMemo progress;
    FakeRemoteFolder remote(server);
    remote.setLog(log);
    FolderSync sync(remote, policy, retry, log, progress, counts.view());
    sync.run(walked.files, walked.folders);
    remote.disconnect();
    return server.operations();
}

std::vector<FakeServer::Operation> EngineTest::runFileMode() {
    server.clearOperations();
    log.clear();
    counts = {};
    // The policy is copied with File listing, so the test's own policy stays in folder mode for
    // later runs; file mode gets no folder list.
    SyncPolicy filePolicy = policy;
    filePolicy.listing = ListingMode::File;
    LocalTree::Walked walked = local.walk();
    TMemo progress;
    FakeRemoteFolder remote(server);
    remote.setLog(log);
    FileSync sync(remote, filePolicy, retry, log, progress, counts.view());
    sync.run(walked.files);
    remote.disconnect();
    return server.operations();
}

std::vector<std::string> namesOf(const std::vector<FakeServer::Operation>& operations) {
    std::vector<std::string> names;
    for (const FakeServer::Operation& operation : operations) names.push_back(operation.name);
    return names;
}

std::vector<FakeServer::Operation> only(const std::vector<FakeServer::Operation>& operations,
                                        const std::set<std::string>& names) {
    std::vector<FakeServer::Operation> kept;
    for (const FakeServer::Operation& operation : operations)
        if (names.count(operation.name) > 0) kept.push_back(operation);
    return kept;
}

std::string patterned(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // 7919 and 251 share no factor, so each run of 251 consecutive bytes holds every value from 0
    // to 250 once; with seed 1 the bytes start 31, then 169.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919u + seed * 31u) % 251u);
    return bytes;
}
