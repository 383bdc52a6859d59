/*
 * Builds the one-line status text from a run's figures: file counts, byte totals in one shared
 * unit and, once uploading has gone on long enough, a rate and an estimate of the time left.
 */
#include "platform/ui/run_figures.h"

#include <algorithm>
#include <cstdio>

namespace {

// The unit that suits the larger of the numbers shown together.
struct ByteUnit {
    double size;
    const char* name;
};

// Example: 5,000,000 bytes is at least 1,048,576, so the unit is MiB; anything under 1 MiB, 0
// included, is shown in KiB.
ByteUnit unitFor(int64_t bytes) {
    if (bytes >= 1024LL * 1024 * 1024) return {1024.0 * 1024 * 1024, "GiB"};
    if (bytes >= 1024LL * 1024) return {1024.0 * 1024, "MiB"};
    return {1024.0, "KiB"};
}

std::string inUnit(int64_t bytes, const ByteUnit& unit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / unit.size);
    return text;
}

// 3725 seconds gives "1:02:05"; 125 seconds gives "2:05", with no hour field under an hour.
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

std::string statusText(const RunFigures& figures, std::chrono::steady_clock::time_point now) {
    const bool uploading = figures.uploadStarted != std::chrono::steady_clock::time_point{};
    const auto sinceFirstUpload = uploading ? now - figures.uploadStarted : std::chrono::steady_clock::duration{};
    // The larger total picks the unit so both figures read alike: 3,355,443 of 11,010,048 bytes
    // give "3.2/10.5 MiB".
    const ByteUnit unit = unitFor(std::max(figures.bytesUploaded, figures.bytesToUpload));
    std::string text = std::to_string(figures.filesSettled) + "/" + std::to_string(figures.filesFound) + " files, " +
                       inUnit(figures.bytesUploaded, unit) + "/" + inUnit(figures.bytesToUpload, unit) + " " + unit.name;
    const double seconds = std::chrono::duration<double>(sinceFirstUpload).count();
    // Below two seconds of uploading, or a few KiB, a rate says nothing.
    if (seconds < 2.0 || figures.bytesUploaded < 64 * 1024) return text;
    const double rate = static_cast<double>(figures.bytesUploaded) / seconds;
    const ByteUnit rateUnit = unitFor(static_cast<int64_t>(rate));
    text += ", " + inUnit(static_cast<int64_t>(rate), rateUnit) + " " + rateUnit.name + "/s";
    const int64_t left = figures.bytesToUpload - figures.bytesUploaded;
    // The time left is the bytes left divided by the average rate, rounded to the nearest second:
    // 5 MiB left at 2.5 MiB/s gives "0:02".
    if (left > 0) text += ", " + duration(static_cast<int64_t>(static_cast<double>(left) / rate + 0.5)) + " left";
    return text;
}
