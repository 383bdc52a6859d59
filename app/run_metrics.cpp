/*
 * Writes the last run's gauges in the Prometheus text format, each sample labelled with the
 * configuration's name. lastSuccessIn reads the last success time back from an earlier file's
 * text, and runMetricsText writes that time again when the run failed, so a failure does not lose
 * it. Timestamps and the duration use three decimals; counts, bytes and the exit status are whole
 * numbers.
 */
#include "app/run_metrics.h"

#include <cstdio>
#include <sstream>

namespace {

const std::string lastSuccessName = "orbpush_last_success_timestamp_seconds";

// A label value as the text format wants it: backslash, quote and line feed escaped.
std::string labelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Fixed point with three decimals: 12.5 becomes "12.500".
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

}  // namespace

// Takes the first sample line of the last-success gauge and reads the number after its last blank.
// The rest of the line must parse whole: "... 12.500" gives 12.5, while a line with anything after
// the number is skipped.
std::optional<double> lastSuccessIn(const std::string& earlierText) {
    std::istringstream lines(earlierText);
    std::string line;
    while (std::getline(lines, line)) {
        // An rfind starting at position 0 is a starts-with test.
        if (line.rfind(lastSuccessName + "{", 0) != 0) continue;
        const size_t blank = line.find_last_of(' ');
        if (blank == std::string::npos) continue;
        char* end = nullptr;
        const double value = std::strtod(line.c_str() + blank + 1, &end);
        if (end != line.c_str() + blank + 1 && *end == '\0') return value;
    }
    return std::nullopt;
}

std::string runMetricsText(const RunOutcome& outcome, const RunFacts& facts, const std::string& configName,
                           std::optional<double> lastSuccess) {
    const std::string label = "config=\"" + labelValue(configName) + "\"";
    const double end = static_cast<double>(facts.endedAtMs) / 1000.0;
    // A run with status 0 sets the success time to its own end. A failed run keeps the earlier
    // value, or 0 when none was read.
    const double success = facts.exitStatus == 0 ? end : lastSuccess.value_or(0.0);
    std::string text;
    const auto gauge = [&](const std::string& name, const std::string& help) {
        text += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    };
    const auto sample = [&](const std::string& name, const std::string& labels, const std::string& value) {
        text += name + "{" + labels + "} " + value + "\n";
    };
    gauge("orbpush_last_run_timestamp_seconds", "When the last run ended, in seconds since the epoch.");
    sample("orbpush_last_run_timestamp_seconds", label, number(end));
    gauge(lastSuccessName, "When the last run that ended with exit status 0 ended (0: none yet).");
    sample(lastSuccessName, label, number(success));
    gauge("orbpush_run_duration_seconds", "How long the last run took.");
    // endedAtMs 5000 and startedAtMs 2500 give "2.500".
    sample("orbpush_run_duration_seconds", label, number(static_cast<double>(facts.endedAtMs - facts.startedAtMs) / 1000.0));
    gauge("orbpush_exit_status", "The exit status of the last run.");
    sample("orbpush_exit_status", label, std::to_string(facts.exitStatus));
    gauge("orbpush_files", "The files of the last run by what was done to them (a dry run: would have been done).");
    // The deleted sample sums deletedCount and deletedMissing; kept comes from keptCount.
    for (const auto& [action, count] : {std::pair<const char*, int32_t>{"new", outcome.newCount},
                                        {"replaced", outcome.replacedCount},
                                        {"kept", keptCount(outcome)},
                                        {"deleted", outcome.deletedCount + outcome.deletedMissing},
                                        {"failed", outcome.failedCount}})
        sample("orbpush_files", label + ",action=\"" + action + "\"", std::to_string(count));
    gauge("orbpush_uploaded_bytes", "The bytes the last run uploaded.");
    sample("orbpush_uploaded_bytes", label, std::to_string(facts.uploadedBytes));
    return text;
}
