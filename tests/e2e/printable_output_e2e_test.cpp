// Control characters in names (ESC, BEL, BS) never reach a terminal, the
// log, the report mail or the directory list raw: each is shown as \xHH.
#include "config_builder.h"
#include "ftp_real_server.h"
#include "orbpush_run.h"
#include "smtp_real_server.h"
#include "tree_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

bool holdsRawControl(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\r' && c != '\t') || byte == 0x7f) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

TEST(PrintableOutput, ControlCharactersInNamesAreShownEscapedEverywhere) {
    TempDir scratch;
    const std::string work = scratch / "work";
    const std::string serverRoot = scratch / "server";
    makeDirs(work + "/tree");
    makeDirs(serverRoot);
    // A recent file whose name would turn a terminal red and ring its bell,
    // and a dangling link whose name backs over the text before it.
    writeFileAt(work + "/tree/esc\x1b[31mred\x07.txt", "content\n", yesterdayMorning());
    fs::create_symlink("/nonexistent", work + "/tree/back\x08space");
    RealFtpServer ftp(serverRoot, "u", "p");
    SmtpRealServer mail(scratch / "mail");
    writeFile(work + "/orbPush.ini", ConfigBuilder::treeOnSite(ftp.port())
                                         .set("ftp_host", "passive", "1")
                                         .set("local", "debug", "9")
                                         .set("local", "dir", "list.txt")
                                         .mail(mail.port())
                                         .text());
    ::chmod((work + "/orbPush.ini").c_str(), 0600);

    const RunResult result = runOrbpush(work);
    EXPECT_EQ(result.status, 2) << "the dangling link is a critical error";
    ASSERT_TRUE(mail.waitForMessages(1));
    const std::string output = joined(result.output);
    const std::string log = readFile(work + "/run.log");
    const std::string list = readFile(work + "/list.txt");
    const std::string body = mailBody(mail.message(0));
    for (const auto& [where, text] : std::vector<std::pair<std::string, std::string>>{
             {"standard output", output}, {"log", log}, {"directory list", list}}) {
        EXPECT_FALSE(holdsRawControl(text)) << where;
        EXPECT_NE(text.find("esc\\x1b[31mred\\x07.txt"), std::string::npos) << where << ":\n" << text;
    }
    EXPECT_FALSE(holdsRawControl(body));
    EXPECT_NE(body.find("Critical error: Can't read directory tree/back\\x08space: No such file or directory"),
              std::string::npos)
        << body;
    EXPECT_NE(log.find("Can't read directory tree/back\\x08space"), std::string::npos);
}

}  // namespace
