/*
 * Checks parsePasvReply against a table of reply lines, each row giving the line, whether it
 * should parse, and the expected dotted address and port. Rows marked valid compare the returned
 * Endpoint field by field. Rows marked invalid must throw EIdException, and the exception's text
 * must contain the whole reply line.
 */
#include "platform/net/errors.h"
#include "case_names.h"
#include "platform/ftpclient/ftp_pasv.h"

#include <gtest/gtest.h>

namespace {

// One table row; address and port are read only when valid is true, so rejected rows leave them
// empty and zero.
struct PasvCase {
    const char* name;
    std::string line;
    bool valid;
    std::string address;
    uint16_t port;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const PasvCase& c, std::ostream* out) { *out << c.name; }

class PasvReply : public testing::TestWithParam<PasvCase> {};

TEST_P(PasvReply, YieldsAddressAndPortOrFails) {
    const PasvCase& c = GetParam();
    if (c.valid) {
        const Endpoint endpoint = parsePasvReply(c.line);
        EXPECT_EQ(endpoint.address, c.address);
        EXPECT_EQ(endpoint.port, c.port);
        return;
    }
    // An exception of any type other than EIdException escapes the try and gtest reports the case
    // as failed.
    try {
        const Endpoint endpoint = parsePasvReply(c.line);
        // The parsed endpoint is printed so a wrongly accepted line shows what was read from it.
        ADD_FAILURE() << "accepted, giving " << endpoint.address << ":" << endpoint.port;
    } catch (const EIdException& e) {
        // The failure names the reply, so a log line shows what the server said.
        EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
}

// The port is the fifth number times 256 plus the sixth: 4,1 gives 1025, 195,80 gives 50000, 5,6
// gives 1286 and 255,255 gives 65535. Numbers without parentheses are expected to parse only as
// the text after the last blank, so "=127,…" is rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, PasvReply,
    testing::Values(
        PasvCase{"Parentheses", "227 Entering Passive Mode (127,0,0,1,4,1).", true, "127.0.0.1", 1025},
        PasvCase{"NoParenthesesAfterLastBlank", "227 Entering Passive Mode 192,168,1,20,195,80", true, "192.168.1.20", 50000},
        PasvCase{"AddressOtherThanControlPeer", "227 Passive (10,0,0,7,0,21)", true, "10.0.0.7", 21},
        PasvCase{"BlanksAroundNumbers", "227 Entering Passive Mode (10, 0, 0, 1, 0, 21)", true, "10.0.0.1", 21},
        PasvCase{"LeadingZeros", "227 ok (010,000,000,001,004,001)", true, "10.0.0.1", 1025},
        PasvCase{"Smallest", "227 ok (0,0,0,0,0,0)", true, "0.0.0.0", 0},
        PasvCase{"Largest", "227 ok (255,255,255,255,255,255)", true, "255.255.255.255", 65535},
        PasvCase{"FirstParenthesesWin", "227 Mode (1,2,3,4,5,6) extra (7,8,9,10,11,12)", true, "1.2.3.4", 1286},
        PasvCase{"AddressNumberOutOfRange", "227 Entering Passive Mode (256,0,0,1,4,1)", false, "", 0},
        PasvCase{"PortNumberOutOfRange", "227 Entering Passive Mode (127,0,0,1,4,300)", false, "", 0},
        PasvCase{"NegativeNumber", "227 Entering Passive Mode (127,0,0,-1,4,1)", false, "", 0},
        PasvCase{"EndlessDigits", "227 Entering Passive Mode (99999999999999999999999,0,0,1,4,1)", false, "", 0},
        PasvCase{"FiveNumbers", "227 Entering Passive Mode (127,0,0,1,4)", false, "", 0},
        PasvCase{"SevenNumbers", "227 Entering Passive Mode (127,0,0,1,4,1,9)", false, "", 0},
        PasvCase{"EmptyNumber", "227 Entering Passive Mode (127,0,,1,4,1)", false, "", 0},
        PasvCase{"TrailingComma", "227 Entering Passive Mode (127,0,0,1,4,1,)", false, "", 0},
        PasvCase{"NoNumbersAtAll", "227 Entering Passive Mode", false, "", 0},
        PasvCase{"OpeningParenthesisOnly", "227 Entering Passive Mode (127,0,0,1,4,1", false, "", 0},
        PasvCase{"GarbageBeforeNumbers", "227 =127,0,0,1,4,1", false, "", 0},
        PasvCase{"LettersInside", "227 Entering Passive Mode (127,0,0,one,4,1)", false, "", 0},
        PasvCase{"EmptyLine", "", false, "", 0}), ByLabel());

}  // namespace
