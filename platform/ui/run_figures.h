// The figures of a run's status line: how far the walk and the sync pass have
// come, and the words the console and the window show for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

struct RunFigures {
    int64_t filesFound = 0;
    int64_t filesSettled = 0;
    int64_t bytesToUpload = 0;  // of the uploads decided so far
    int64_t bytesUploaded = 0;
    // When the first byte went out; the clock's epoch while none has.
    std::chrono::steady_clock::time_point uploadStarted{};
};

// "120/2000 files, 3.2/10.5 MiB", then the rate and an estimate of the time
// left once they mean something (a few seconds of uploading), as of now.
std::string statusText(const RunFigures& figures, std::chrono::steady_clock::time_point now);
