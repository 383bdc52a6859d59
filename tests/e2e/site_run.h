// Runs of the orbpush program over the usual test layout (a work folder
// holding orbPush.ini, the tree and run.log) against a real FTP server that
// logs its commands: each run writes the configuration anew, and the
// commands of the last run and its log can be read back.
#pragma once

#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_run.h"
#include "tree_fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

class SiteRun {
public:
    SiteRun(const std::string& work, const RealFtpServer& ftp) : work_(work), ftp_(ftp) {}

    RunResult run(const ConfigBuilder& config, const std::vector<std::string>& options = {}) {
        writeFile(work_ + "/orbPush.ini", config.text());
        ::chmod((work_ + "/orbPush.ini").c_str(), 0600);
        ::unlink((work_ + "/run.log").c_str());
        commandsBefore_ = ftp_.commands().size();
        RunResult result = runOrbpush(work_, options);
        EXPECT_TRUE(ftp_.waitUntilClientsLeft());
        return result;
    }
    // The commands of the last run.
    std::vector<std::string> lastCommands() const {
        std::vector<std::string> all = ftp_.commands();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(commandsBefore_, all.size())),
                                        all.end());
    }
    std::vector<std::string> log() const { return logMessages(work_ + "/run.log"); }

private:
    std::string work_;
    const RealFtpServer& ftp_;
    size_t commandsBefore_ = 0;
};
