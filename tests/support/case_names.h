// Readable ctest names for the rows of table tests: every row carries a
// label (a label or what member, a name member, or a label() function that
// words its input), and the one generator below makes a test name of it
// ("exactly at the limit" becomes ExactlyAtTheLimit; a name that repeats
// within a table gains _2, _3, ...). A row of a tuple is named by its parts
// joined with "_"; a bool part is the data connection mode of the FTP tables
// (true: Passive, false: Active).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace case_names {

// Letters and digits kept, every other run of characters starts a new
// capitalised word.
inline std::string identifierOf(const std::string& label) {
    std::string name;
    bool newWord = true;
    for (char c : label) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            newWord = true;
            continue;
        }
        name += newWord ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        newWord = false;
    }
    return name.empty() ? "Empty" : name;
}

template <class Row>
std::string labelOf(const Row& row) {
    if constexpr (std::is_same_v<Row, bool>) {
        return row ? "Passive" : "Active";
    } else if constexpr (requires { std::tuple_size<Row>::value; }) {
        return std::apply(
            [](const auto&... parts) {
                std::string joined;
                ((joined += (joined.empty() ? "" : "_") + labelOf(parts)), ...);
                return joined;
            },
            row);
    } else if constexpr (requires { row.label(); }) {
        return identifierOf(row.label());
    } else if constexpr (requires { row.label; }) {
        return identifierOf(row.label);
    } else if constexpr (requires { row.what; }) {
        return identifierOf(row.what);
    } else {
        return identifierOf(row.name);
    }
}

}  // namespace case_names

// The name generator for INSTANTIATE_TEST_SUITE_P. The rows of a table are
// named in order from index 0, once per process, so the names seen so far in
// the table tell a repeated one.
struct ByLabel {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        static std::map<std::string, int> seen;
        if (info.index == 0) seen.clear();
        const std::string name = case_names::labelOf(info.param);
        const int count = ++seen[name];
        return count == 1 ? name : name + "_" + std::to_string(count);
    }
};
