#include "platform/ui/run_figures.h"

#include <cstdio>

namespace {

std::string mebibytes(int64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::string duration(int64_t seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

}  // namespace

std::string statusText(const RunFigures& figures, std::chrono::steady_clock::duration sinceFirstUpload) {
    std::string text = std::to_string(figures.filesSettled) + "/" + std::to_string(figures.filesFound) + " files, " +
                       mebibytes(figures.bytesUploaded) + "/" + mebibytes(figures.bytesToUpload) + " MiB";
    const double seconds = std::chrono::duration<double>(sinceFirstUpload).count();
    // Below two seconds of uploading, or a few KiB, a rate says nothing.
    if (seconds < 2.0 || figures.bytesUploaded < 64 * 1024) return text;
    const double rate = static_cast<double>(figures.bytesUploaded) / seconds;
    text += ", " + mebibytes(static_cast<int64_t>(rate)) + " MiB/s";
    const int64_t left = figures.bytesToUpload - figures.bytesUploaded;
    if (left > 0) text += ", " + duration(static_cast<int64_t>(static_cast<double>(left) / rate + 0.5)) + " left";
    return text;
}
