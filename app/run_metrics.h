// The run's metrics in the Prometheus text format, for node_exporter's
// textfile collector: when the last run and the last successful run ended,
// how long it took, its exit status, its files by action and its bytes. A
// file of the same moments as the run record, made from the same outcome.
#pragma once

#include "app/run_outcome.h"
#include "app/run_record.h"

#include <optional>
#include <string>

// The end of the last successful run that the earlier metrics text tells,
// in seconds since the epoch; none when it tells none.
std::optional<double> lastSuccessIn(const std::string& earlierText);

// The text; configName labels every series. lastSuccess is the earlier
// success, for a run that did not end with status 0 (0 when none ever did).
std::string runMetricsText(const RunOutcome& outcome, const RunFacts& facts, const std::string& configName,
                           std::optional<double> lastSuccess);
