// The message: body lines and the header as it goes out.
#include "platform/smtpclient/mail_header.h"
#include "case_names.h"
#include "platform/smtpclient/mail_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace {

// Puts the process into a time zone for one test and back afterwards.
class ScopedTimeZone {
public:
    // Keeps the old TZ only if one was set, so that the destructor can tell "unset" apart from
    // "set to empty". tzset() is needed because localtime-based formatting reads the zone only
    // when tzset runs, not on every setenv.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Puts the environment back as it was: restores the saved value, or removes TZ if none was
    // saved. tzset() runs again so later tests see the restored zone.
    ~ScopedTimeZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // Copying is deleted so each saved zone is restored exactly once, by the one object that saved
    // it.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    // Empty when TZ was not set before the constructor ran.
    std::optional<std::string> previous_;
};

// A fixed Date instant, so that the header text can be compared byte for byte; the Date tests
// below check it as 23:40:00 in UTC.
constexpr std::time_t wed16Dec2026at2340utc = 1797464400;

// --- Body -----------------------------------------------------------------

struct BodyCase {
    std::string text;
    std::vector<std::string> lines;
    // The label is the input text itself.
    std::string label() const { return text; }
};

// PrintToString prints the text quoted and escaped, so that CR and LF in a failing case show up as
// escapes instead of breaking the output.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class BodySplit : public testing::TestWithParam<BodyCase> {};

TEST_P(BodySplit, CutsAtEveryLineEnd) {
    // Body is filled first so the test shows that setBodyText replaces the old lines rather than
    // appending to them.
    TIdMessage message;
    message.Body = {"left over from before"};
    message.setBodyText(GetParam().text);
    EXPECT_EQ(message.Body, GetParam().lines);
}

// CR, LF and CR LF each end a line. A final line end adds no empty line, so "one\n" gives one line
// and "\n" gives one empty line. For "a\r\r\nb": CR ends "a", CR LF ends an empty line, and then
// "b" follows.
INSTANTIATE_TEST_SUITE_P(Cases, BodySplit, testing::Values(
    BodyCase{"", {}},
    BodyCase{"one", {"one"}},
    BodyCase{"one\n", {"one"}},
    BodyCase{"one\ntwo", {"one", "two"}},
    BodyCase{"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
    BodyCase{"\n", {""}},
    BodyCase{"\r\n\r\n", {"", ""}},
    BodyCase{"a\n\n", {"a", ""}},
    // CR then CR LF: two line ends; LF then CR: two line ends, not one.
    BodyCase{"a\r\r\nb", {"a", "", "b"}},
    BodyCase{"a\n\rb", {"a", "", "b"}},
    // The report body: lines ended by LF, two empty lines before the ending.
    BodyCase{"Processing directory C:\\data\n3 files found\n\n\nUpdate successful.",
             {"Processing directory C:\\data", "3 files found", "", "", "Update successful."}},
    BodyCase{"8-bit \xE4\xF6\xFC stays\n", {"8-bit \xE4\xF6\xFC stays"}}), ByLabel());

// --- Header -----------------------------------------------------------------

TIdMessage reportMessage() {
    // A message with every field set. The body's ".dot line" lets a later test show that
    // messageLines does no dot-stuffing.
    TIdMessage message;
    message.Subject = "orbPush report from 16.12.2026";
    message.From = TIdEMailAddressItem::parse("Report Bot <bot@example.org>");
    // The second recipient's display name holds a comma inside quotes, so it must stay a single
    // recipient.
    message.Recipients = parseRecipients("admin@example.org, \"Ops, Night\" <ops@example.org>");
    message.setBodyText("line one\n.dot line\n");
    message.Date = wed16Dec2026at2340utc;
    return message;
}

TEST(MessageHeader, NamesSenderSubjectRecipientsDateAndMailer) {
    // With UTC0 the Date line carries +0000 and the same clock time as the constant.
    ScopedTimeZone utc("UTC0");
    // The expected header order is From, Subject, To, Date, X-Priority, X-Mailer. The sender's
    // name comes out quoted even though it was parsed unquoted, and a recipient without a name
    // stays a bare address.
    EXPECT_EQ(reportMessage().headerLines(), (std::vector<std::string>{
        "From: \"Report Bot\" <bot@example.org>",
        "Subject: orbPush report from 16.12.2026",
        "To: admin@example.org, \"Ops, Night\" <ops@example.org>",
        "Date: Wed, 16 Dec 2026 23:40:00 +0000",
        "X-Priority: 3",
        "X-Mailer: orbPush report mailer 1.0",
    }));
}

TEST(MessageHeader, MessageLinesAreHeaderEmptyLineBody) {
    ScopedTimeZone utc("UTC0");
    TIdMessage message = reportMessage();
    // Builds the expected list from headerLines itself, so this test checks only the layout:
    // header, one empty line, then the body lines unchanged.
    std::vector<std::string> expected = message.headerLines();
    expected.push_back("");
    expected.push_back("line one");
    expected.push_back(".dot line");  // stuffing is the transport's business
    EXPECT_EQ(message.messageLines(), expected);
}

TEST(MessageHeader, LeavesOutEmptyValues) {
    ScopedTimeZone utc("UTC0");
    // Subject, From and To are left empty, so their lines are dropped. Date, X-Priority and
    // X-Mailer are still written.
    TIdMessage message;
    message.Date = wed16Dec2026at2340utc;
    EXPECT_EQ(message.headerLines(), (std::vector<std::string>{
        "Date: Wed, 16 Dec 2026 23:40:00 +0000", "X-Priority: 3", "X-Mailer: orbPush report mailer 1.0"}));
    // With no body lines, the message ends with the empty line that separates it from the header.
    EXPECT_EQ(message.messageLines().back(), "");
}

TEST(MessageHeader, BareSenderWithoutName) {
    // No time zone is set here because only the From line is compared.
    TIdMessage message;
    message.From = TIdEMailAddressItem::parse("bot@example.org");
    EXPECT_EQ(message.headerLines().front(), "From: bot@example.org");
}

TEST(MessageHeader, DateUsesTheLocalOffset) {
    TIdMessage message;
    message.Date = wed16Dec2026at2340utc;
    {
        // POSIX zones count west of UTC as positive: this one is 5:30 east.
        ScopedTimeZone india("IST-5:30");
        // 23:40 UTC plus 5:30 gives 05:10 on the next day. The weekday and date move forward with
        // it.
        EXPECT_EQ(message.headerLines()[0], "Date: Thu, 17 Dec 2026 05:10:00 +0530");
    }
    {
        // 23:40 UTC minus 3:30 gives 20:10 on the same day, shown with a negative offset.
        ScopedTimeZone newfoundland("NST3:30");
        EXPECT_EQ(message.headerLines()[0], "Date: Wed, 16 Dec 2026 20:10:00 -0330");
    }
}

TEST(MessageHeader, DateDefaultsToNow) {
    ScopedTimeZone utc("UTC0");
    // Date is left unset, so headerLines must take the current time.
    TIdMessage message;
    // The clock is read before and after the call, and either reading may match, because the
    // second may turn over while headerLines runs.
    std::time_t before = std::time(nullptr);
    std::string line = message.headerLines()[0];
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(line == "Date: " + rfc822Date(before, 0) || line == "Date: " + rfc822Date(after, 0)) << line;
}

TEST(MessageHeader, NonAsciiSubjectAndNameAreEncodedWords) {
    // The subject and sender name are UTF-8. The recipient's name holds bytes that are not valid
    // UTF-8, and the expected lines show it labelled ISO-8859-1 instead.
    TIdMessage message;
    message.Subject = "Bericht f\xC3\xBCr M\xC3\xBCller";
    message.From = {"M\xC3\xBCller", "m@example.org"};
    message.Recipients = {{"Gr\xFC\xDF" "e", "g@example.org"}};
    std::vector<std::string> lines = message.headerLines();
    EXPECT_EQ(lines[0], "From: =?UTF-8?B?TcO8bGxlcg==?= <m@example.org>");
    // "Bericht " stays plain text; encoding starts at the first word that holds a non-ASCII byte.
    EXPECT_EQ(lines[1], "Subject: Bericht =?UTF-8?B?ZsO8ciBNw7xsbGVy?=");
    EXPECT_EQ(lines[2], "To: =?ISO-8859-1?B?R3L832U=?= <g@example.org>");
}

TEST(MessageHeader, LongToIsFoldedAtBlanks) {
    TIdMessage message;
    std::string text;
    // The text ends in ", " with nothing after it. The size check below shows that no empty
    // thirteenth recipient is made from that trailing separator.
    for (int i = 0; i < 12; ++i) text += "\"Person " + std::to_string(i) + "\" <person" + std::to_string(i) + "@example.org>, ";
    message.Recipients = parseRecipients(text);
    ASSERT_EQ(message.Recipients.size(), 12u);
    std::vector<std::string> lines = message.headerLines();
    size_t toLines = 0;
    std::string unfolded;
    // Collects the To line and each following line that starts with a blank as its continuation,
    // then stops at the next header line.
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 78u) << line;
        if (line.rfind("To: ", 0) == 0 || (toLines > 0 && line.front() == ' ')) {
            ++toLines;
            // Lines are joined without adding anything. Because a fold keeps the blank at the
            // start of the next line, joining them gives back the unfolded text.
            unfolded += line;
        } else if (toLines > 0) {
            break;
        }
    }
    // Twelve recipients of about 36 characters each cannot fit in 78 characters, so more than two
    // lines are expected.
    EXPECT_GT(toLines, 2u);
    EXPECT_EQ(unfolded.rfind("To: \"Person 0\" <person0@example.org>, \"Person 1\"", 0), 0u) << unfolded;
    const std::string lastRecipient = "\"Person 11\" <person11@example.org>";
    ASSERT_GT(unfolded.size(), lastRecipient.size());
    // The unfolded field ends with the last recipient, with no trailing comma or blank.
    EXPECT_EQ(unfolded.substr(unfolded.size() - lastRecipient.size()), lastRecipient);
}

// Text from outside must not be able to add a header line.
TEST(MessageHeader, LineBreaksInFieldsCannotAddHeaders) {
    TIdMessage message;
    message.Subject = "hello\r\nBcc: victim@example.org";
    message.From = {"Bot\nReply-To: x@example.org", "bot@example.org\r\nCc: y@example.org"};
    message.Recipients = {{"", "a@example.org\rX-Injected: 1"}};
    for (const std::string& line : message.headerLines()) {
        // The length 3 is needed so that the NUL is part of the set; a plain C string would end
        // before it.
        EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << line;
        // Any CR or LF left in a field would let that text begin a line of its own, so none of
        // these names may start a line.
        for (const char* added : {"Bcc:", "Reply-To:", "Cc:", "X-Injected:"})
            EXPECT_NE(line.rfind(added, 0), 0u) << line;
    }
}

}  // namespace
