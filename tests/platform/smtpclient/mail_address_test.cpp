// The recipients text and the address rule.
#include "printable.h"
#include "platform/smtpclient/mail_message.h"
#include "case_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

// One parse case: the raw text and the name and address expected from it. label() returns the raw
// text.
struct AddressCase {
    std::string text;
    std::string name;
    std::string address;
    std::string label() const { return text; }
};

// gtest finds this overload by argument-dependent lookup and uses it when it prints a failing
// case.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << escaped(c.text); }

class AddressRule : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressRule, ReadsNameAndAddress) {
    const AddressCase& c = GetParam();
    // parse splits a single address text into Name and Address.
    TIdEMailAddressItem item = TIdEMailAddressItem::parse(c.text);
    EXPECT_EQ(item.Name, c.name);
    EXPECT_EQ(item.Address, c.address);
}

// Blanks are trimmed around the name and inside the brackets. "A <b> <c>" takes everything between
// the first "<" and the final ">", giving "b> <c". "A <b> tail" does not end in ">", so the whole
// text becomes the address and the name stays empty.
INSTANTIATE_TEST_SUITE_P(Forms, AddressRule, testing::Values(
    AddressCase{"John Smith <js@example.org>", "John Smith", "js@example.org"},
    AddressCase{"<js@example.org>", "", "js@example.org"},
    AddressCase{"  John   <  js@example.org  >  ", "John", "js@example.org"},
    AddressCase{"js@example.org (John Smith)", "John Smith", "js@example.org"},
    AddressCase{"js@example.org( John )", "John", "js@example.org"},
    AddressCase{"js@example.org", "", "js@example.org"},
    AddressCase{"\tjs@example.org\r\n", "", "js@example.org"},
    AddressCase{"", "", ""},
    // Only the first "<" counts, and only a ">" at the very end.
    AddressCase{"A <b> <c>", "A", "b> <c"},
    AddressCase{"A <b> tail", "", "A <b> tail"},
    AddressCase{"(x) y@z (Name)", "x) y@z (Name", ""}), ByLabel());

// One matching pair of double or single quotes is removed, and nested pairs are peeled layer by
// layer: "'John'" in double quotes yields John. An unmatched quote stays in the name, as in
// "John'. Blanks inside the quotes are kept.
INSTANTIATE_TEST_SUITE_P(Quotes, AddressRule, testing::Values(
    AddressCase{"\"John Smith\" <js@example.org>", "John Smith", "js@example.org"},
    AddressCase{"'John Smith' <js@example.org>", "John Smith", "js@example.org"},
    AddressCase{"js@example.org (\"John\")", "John", "js@example.org"},
    AddressCase{"\"'John'\" <js@example.org>", "John", "js@example.org"},
    AddressCase{"'\"'John'\"' <js@example.org>", "John", "js@example.org"},
    AddressCase{"\"'John\" <js@example.org>", "'John", "js@example.org"},
    AddressCase{"\"John' <js@example.org>", "\"John'", "js@example.org"},
    AddressCase{"\"\" <js@example.org>", "", "js@example.org"},
    AddressCase{"\"\"\" <js@example.org>", "\"", "js@example.org"},
    AddressCase{"\" <js@example.org>", "\"", "js@example.org"},
    AddressCase{"\" John \" <js@example.org>", " John ", "js@example.org"}), ByLabel());

// Brackets that do not pair up must neither crash nor invent an address.
INSTANTIATE_TEST_SUITE_P(Garbage, AddressRule, testing::Values(
    AddressCase{">", "", ">"},
    AddressCase{"<", "", "<"},
    AddressCase{"<>", "", ""},
    AddressCase{"<<>", "", "<"},
    AddressCase{"a@b>", "", "a@b>"},
    AddressCase{")", "", ")"},
    AddressCase{"()", "", ""},
    AddressCase{"a@b)", "", "a@b)"},
    AddressCase{"\"", "", "\""},
    AddressCase{"'<'>", "'", "'"}), ByLabel());

// The label here is a plain field, separate from the input text.
struct RecipientsCase {
    std::string label;
    std::string text;
    std::vector<std::pair<std::string, std::string>> expected;  // name, address
};

void PrintTo(const RecipientsCase& c, std::ostream* os) { *os << c.label; }

class RecipientsText : public testing::TestWithParam<RecipientsCase> {};

// parseRecipients cuts the text into pieces and parses each one. The comparison checks names and
// addresses in order, so a lost, added or reordered recipient fails.
TEST_P(RecipientsText, CutsIntoRecipients) {
    const RecipientsCase& c = GetParam();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& item : parseRecipients(c.text)) got.emplace_back(item.Name, item.Address);
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecipientsText, testing::Values(
    RecipientsCase{"two at a comma", "a@example.org, b@example.org",
                   {{"", "a@example.org"}, {"", "b@example.org"}}},
    RecipientsCase{"comma inside a quoted name stays",
                   "\"Smith, John\" <js@example.org>, b@example.org",
                   {{"Smith, John", "js@example.org"}, {"", "b@example.org"}}},
    RecipientsCase{"two quoted names", "\"A, 1\" <a@example.org>,\"B, 2\" <b@example.org>",
                   {{"A, 1", "a@example.org"}, {"B, 2", "b@example.org"}}},
    RecipientsCase{"semicolon is no separator", "a@example.org; b@example.org",
                   {{"", "a@example.org; b@example.org"}}},
    RecipientsCase{"empty pieces dropped", " ,a@example.org,, ,\t\r\n,b@example.org, ",
                   {{"", "a@example.org"}, {"", "b@example.org"}}},
    RecipientsCase{"empty text", "", {}},
    RecipientsCase{"only commas and blanks", " , ,, ", {}},
    // The comma holds only while exactly one double quote has been seen.
    RecipientsCase{"one open quote holds the rest", "\"Open, a@example.org, b@example.org",
                   {{"", "\"Open, a@example.org, b@example.org"}}},
    RecipientsCase{"three quotes cut again", "\"A\"B\", c@example.org",
                   {{"", "\"A\"B\""}, {"", "c@example.org"}}},
    RecipientsCase{"quote count starts anew per piece", "\"A\" <a@example.org>, \"B, C\" <b@example.org>",
                   {{"A", "a@example.org"}, {"B, C", "b@example.org"}}},
    RecipientsCase{"mixed forms", "Ann <ann@example.org>, bob@example.org (Bob), carl@example.org",
                   {{"Ann", "ann@example.org"}, {"Bob", "bob@example.org"}, {"", "carl@example.org"}}}), ByLabel());

// One header-writing case: the name and address going in and the exact header text expected.
struct HeaderTextCase {
    std::string name;
    std::string address;
    std::string expected;
    std::string label() const { return name + " " + address; }
};

void PrintTo(const HeaderTextCase& c, std::ostream* os) {
    *os << escaped(c.name) << ' ' << escaped(c.address);
}

class AddressHeaderText : public testing::TestWithParam<HeaderTextCase> {};

// An empty name gives the bare address. A printable name is quoted, with '"' and '\' escaped by a
// backslash. Any other name becomes an encoded word: UTF-8 when the bytes are valid UTF-8,
// ISO-8859-1 otherwise. CR, LF and NUL are dropped from both parts, so no extra header line can be
// injected. The explicit length 20 keeps the embedded NUL in the input string.
TEST_P(AddressHeaderText, WritesTheHeaderForm) {
    const HeaderTextCase& c = GetParam();
    EXPECT_EQ((TIdEMailAddressItem{c.name, c.address}.headerText()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, AddressHeaderText, testing::Values(
    HeaderTextCase{"", "a@example.org", "a@example.org"},
    HeaderTextCase{"John Smith", "js@example.org", "\"John Smith\" <js@example.org>"},
    HeaderTextCase{"Smith, John", "js@example.org", "\"Smith, John\" <js@example.org>"},
    HeaderTextCase{"Say \"hi\"", "a@example.org", "\"Say \\\"hi\\\"\" <a@example.org>"},
    HeaderTextCase{"back\\slash", "a@example.org", "\"back\\\\slash\" <a@example.org>"},
    HeaderTextCase{"M\xC3\xBCller", "m@example.org", "=?UTF-8?B?TcO8bGxlcg==?= <m@example.org>"},
    HeaderTextCase{"Gr\xFC\xDF" "e", "g@example.org", "=?ISO-8859-1?B?R3L832U=?= <g@example.org>"},
    HeaderTextCase{"Evil\r\nBcc: x@example.org", "a@example.org\r\nBcc: y@example.org",
                   "\"EvilBcc: x@example.org\" <a@example.orgBcc: y@example.org>"},
    HeaderTextCase{"", std::string("a@example.org\nX: y\0z", 20), "a@example.orgX: yz"}), ByLabel());

// Found by fuzzing: a name of 52 characters, mostly backslashes, is 84 long
// once quoted and escaped, too long for a header line of its own; it goes
// out as encoded words instead.
TEST(AddressHeaderText, NameTooLongOnceEscapedIsEncoded) {
    // The raw string keeps every backslash literal, so the name reaches parse exactly as written.
    const TIdEMailAddressItem item =
        TIdEMailAddressItem::parse(R"(rbPu\\\\\\\\\3.2\\\\Er\,\\\^\\\\\\\3.2\\\\Er\,,,org" <jarg>)");
    const std::string text = item.headerText();
    ASSERT_EQ(text.rfind("=?UTF-8?B?", 0), 0u) << text;
    // Splits the header text at blanks and checks each word. The last word ends at text.size()
    // because find returns npos there.
    for (size_t pos = 0, end; pos < text.size(); pos = end + 1) {
        end = std::min(text.find(' ', pos), text.size());
        EXPECT_LT(end - pos, 78u) << text;
    }
}

TEST(AddressHeaderText, ParsedFormsComeBackInHeaderForm) {
    // Parsing and writing back normalises the name: single quotes become double quotes, and a
    // parenthesised name containing quotes comes back quoted with escapes.
    EXPECT_EQ(TIdEMailAddressItem::parse("'Ann' <ann@example.org>").headerText(), "\"Ann\" <ann@example.org>");
    EXPECT_EQ(TIdEMailAddressItem::parse("bob@example.org (Bob \"B\")").headerText(),
              "\"Bob \\\"B\\\"\" <bob@example.org>");
}

}  // namespace
