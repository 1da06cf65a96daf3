/*
 * Checks the store of parsed values, which maps each argument name to its list of values. Reading
 * a list tolerates a missing name, while reading a single value throws std::logic_error when there
 * are several.
 */
#include "cli/parsed.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace Trelvik::Core::Runtime::Cli {
namespace {

const Parsed kParsed({{"--one", {"1"}}, {"--two", {"a", "b"}}});

// Returns "no error" when nothing is thrown, so a missing exception shows up as a plain text
// mismatch.
template <typename Call>
std::string logicError(Call&& call) {
    try {
        call();
    } catch (const std::logic_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(Parsed, ValuesGiveTheListOrOneSharedEmptyList) {
    EXPECT_TRUE(kParsed.has("--two"));
    EXPECT_FALSE(kParsed.has("--three"));
    EXPECT_EQ(kParsed.values("--two"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(kParsed.values("--three").empty());
    // The addresses match although the lookups miss in two different objects, so the empty list
    // belongs to neither.
    EXPECT_EQ(&kParsed.values("--three"), &Parsed().values("--four"));
}

TEST(Parsed, ValueAndOptionalInsistOnASingleValue) {
    EXPECT_EQ(kParsed.value("--one"), "1");
    EXPECT_EQ(logicError([] { kParsed.value("--none"); }), "CLI value is absent or not singular: --none");
    EXPECT_EQ(logicError([] { kParsed.value("--two"); }), "CLI value is absent or not singular: --two");

    EXPECT_EQ(kParsed.optional("--one"), std::optional<std::string>("1"));
    // Unlike value, optional treats absence as a normal result; only several values are an error.
    EXPECT_EQ(kParsed.optional("--none"), std::nullopt);
    EXPECT_EQ(logicError([] { kParsed.optional("--two"); }), "CLI value is not singular: --two");
}

TEST(Parsed, AppendKeepsOrderWithinANameAndOrdersNamesByBytes) {
    Parsed parsed;
    parsed.append("b", "2");
    parsed.append("B", "x");
    parsed.append("b", "1");
    // "B" is byte 0x42 and "b" is 0x62, so "B" comes first although it was added later.
    EXPECT_EQ(parsed.entries(), (Parsed::Entries{{"B", {"x"}}, {"b", {"2", "1"}}}));
}

}  // namespace
}  // namespace Trelvik::Core::Runtime::Cli
