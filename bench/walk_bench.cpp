// Times the walk of a local tree (TMainForm::processDirectory) as the run
// does it: debug level 0, progress lines to a front end that drops them, the
// directory list written to a real file, and an FTP server that answers
// every MKD at once. Builds the four forms afresh for each repetition and
// times the walk only. Prints the best time and the peak resident memory.
//
//   bench_walk TREE WORKDIR REPETITIONS EXPECTED_FILES
#include "app/Unit1.h"
#include "app/program.h"
#include "instant_ftp_responder.h"
#include "platform/system/files.h"
#include "platform/ui/forms.h"
#include "report/LogFileForm.h"
#include "report/Mail.h"
#include "tree/DirectoryList.h"

#include <algorithm>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class DiscardingFrontEnd : public FrontEnd {
public:
    void progressLine(const std::string&) override {}
    void messageBox(const std::string& text, const std::string& caption) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
    void errorBox(const std::string& message, const std::string& title) override {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
    }
    bool waitsForUser() const override { return false; }
    int runLoop(TApplication&) override { return 0; }
};

long statusFieldKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: bench_walk TREE WORKDIR REPETITIONS EXPECTED_FILES\n");
        return 2;
    }
    const std::string tree = argv[1];
    const std::string work = argv[2];
    const int repetitions = std::max(1, std::atoi(argv[3]));
    const size_t expected = static_cast<size_t>(std::atol(argv[4]));

    std::setlocale(LC_ALL, "");
    std::signal(SIGPIPE, SIG_IGN);
    ::mkdir(work.c_str(), 0755);
    if (::chdir(work.c_str()) != 0) {
        std::perror("chdir");
        return 1;
    }

    InstantFtpResponder responder;
    {
        std::ofstream ini("orbPush.ini");
        ini << "[ftp_host]\nhostname=127.0.0.1\nport=" << responder.port()
            << "\nusername=bench\npath=/mirror\nftp_type=1\npassive=1\n"
            << "[local]\npath=" << tree << "\nlog=" << work << "/walk.log\ndir=" << work << "/dirlist.txt\ndebug=0\n";
    }

    DiscardingFrontEnd frontEnd;
    double best = 1e9;
    size_t found = 0;
    for (int rep = 0; rep < repetitions; ++rep) {
        TApplication application(frontEnd);
        createForms(application);

        const auto start = std::chrono::steady_clock::now();
        MainForm->processDirectory(MainForm->localRoot, MainForm->ftpRoot);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        found = MainForm->fileList.size();
        DirectoryList->closeList();
        std::printf("  walk %d: %.3f s, %zu files\n", rep + 1, seconds, found);
        best = std::min(best, seconds);
        application.releaseForms();
    }

    struct stat listStat {};
    ::stat((work + "/dirlist.txt").c_str(), &listStat);
    std::printf("walk_seconds=%.6f\n", best);
    std::printf("walk_files=%zu\n", found);
    std::printf("walk_server_commands=%ld\n", responder.commands());
    std::printf("dirlist_bytes=%lld\n", static_cast<long long>(listStat.st_size));
    std::printf("vm_hwm_kb=%ld\n", statusFieldKb("VmHWM"));
    if (found != expected) {
        std::fprintf(stderr, "bench_walk: found %zu files, expected %zu\n", found, expected);
        return 1;
    }
    return 0;
}
