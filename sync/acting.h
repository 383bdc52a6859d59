// The one acting step of both modes: upload (directly, or through a hidden
// name renamed into place and given the local time), delete, create and
// remove folders, each with its log words, its "Problem while ..." and
// "The reason: ..." lines, the dry run's announcement, and retries.
// Interruptions pass on; every other failure is said and counted as one.
//
// Lines and progress go through post: at once on the run's own thread, or
// handed to it from a worker's (see WorkerPool::post).
#pragma once

#include "platform/net/retry.h"
#include "platform/ui/forms.h"
#include "report/run_log.h"
#include "sync/remote_folder.h"
#include "sync/sync_decision.h"
#include "sync/sync_policy.h"
#include "tree/file_info.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

// Runs attempt; a failure comes back (none when it went well), but an
// interruption of the run passes on.
std::exception_ptr failureOf(const std::function<void()>& attempt);
// The failure's text.
std::string reasonOf(const std::exception_ptr& failure);

class ReadableFile;

// What the plan knows of an upload's target on the server.
struct UploadTarget {
    bool onServer = false;  // the server has a copy, which a failed rename may have to make room for
    bool isLink = false;    // that copy is a link: it is replaced, never written through
    // The bytes an earlier upload left under resumeName, a temporary name
    // in the file's folder, to go on from; 0 when there is none.
    int64_t resumeFrom = 0;
    std::string resumeName;
};

class Acting {
public:
    using Post = std::function<void(std::function<void()>)>;

    // runLog is the log as the run's own thread writes it, log as any thread does.
    Acting(const SyncPolicy& policy, RetryPolicy retry, RunLog& runLog, RunLog& log, TMemo& progress, Post post);

    // The operation, tried again after a transient failure: connected before
    // each try, connected anew between tries.
    void retrying(RemoteFolder& remote, const std::string& operation, const std::function<void()>& attempt,
                  bool listingOfOneFile = false);

    // Each true when done (in a dry run: announced).
    bool upload(RemoteFolder& remote, const TFileInfo& entry, SyncAction action, const UploadTarget& target = {});
    bool removeFile(RemoteFolder& remote, const std::string& path, const std::string& words);
    void createFolder(RemoteFolder& remote, const std::string& path);
    void removeFolder(RemoteFolder& remote, const std::string& path);

private:
    // Sends file to sent, going on from the bytes an earlier try or run left
    // there (request.offset) where it can; a continued upload that does not
    // end as the file (size, hash) is sent again from the start. The failure
    // of setting the time alone is returned.
    std::exception_ptr send(RemoteFolder& remote, ReadableFile& file, const TFileInfo& entry, const std::string& sent,
                            RemoteFolder::UploadRequest request, const std::function<void(size_t)>& progress,
                            int64_t& sentThisTry);
    // Whether the server's copy at sent is the whole file.
    bool sentWhole(RemoteFolder& remote, ReadableFile& file, const TFileInfo& entry, const std::string& sent);
    // Whether the partial at path is the file's first length bytes; false
    // when the server refuses to show it; a lost server raises.
    bool holdsHeadOf(RemoteFolder& remote, ReadableFile& file, const std::string& path, int64_t length);
    // Folder mode: an upload gets the local time, where the server sets times.
    void setTime(RemoteFolder& remote, const std::string& path, int64_t modified);
    // After setting a time failed: a refusal for good is said once and ends
    // the setting of times; another failure is raised.
    void timeNotSet(RemoteFolder& remote, const std::exception_ptr& failure);

    const SyncPolicy& policy_;
    RetryPolicy retry_;
    RunLog& runLog_;
    RunLog& log_;
    TMemo& progress_;
    Post post_;
    bool folderMode_;
    std::atomic<bool> timesSettable_{true};  // until the server refuses to set a time
    std::atomic<int64_t> unsentBytes_{0};    // bytes sent that the progress view has not been told of
};
