/*
 * Covers the functions that turn the raw tokens of a declaration's fields into durations, numbers,
 * texts, flags, references and integers. Small source fragments are lowered into a declaration or
 * into one field with children, then read through the top-level or the nested variant of a reader.
 * The two variants differ in their error wording and, for texts and flags, in how they treat
 * numbers. An absent field gives the caller's default, which the integer reader alone also checks.
 */
#include "jorv_artifact/field_readers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "lowered_source.hpp"
#include "support/error_text.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

using Quelna::RuntimeConfigBlock;
using Quelna::RuntimeConfigField;
using Testing::declarationOf;
using Testing::errorOf;

// The declaration "synapse s { <fields> }"; readers do not care about the kind.
RuntimeConfigBlock declarationWith(const std::string& fields) {
    return declarationOf("synapse s { " + fields + " }");
}

// The field "x" whose body holds `children`.
RuntimeConfigField ownerWith(const std::string& children) {
    // Returned by value, since the declaration that holds the field is a temporary.
    return declarationWith("x { " + children + " }").fields.at(0);
}

// The value a reader gives as text, or the message it raises, so one table holds both outcomes.
template <typename Value>
std::string outcome(const std::function<Value()>& read) {
    std::string text;
    const std::string error = errorOf<std::invalid_argument>([&] {
        // The branches must be chosen at compile time, as std::to_string has no overload for a
        // string, and a bool would come out as 1 or 0.
        if constexpr (std::is_same_v<Value, std::string>) {
            text = read();
        } else if constexpr (std::is_same_v<Value, bool>) {
            text = read() ? "true" : "false";
        } else {
            // Doubles get six decimals from std::to_string, which is why the tables expect
            // "-0.500000" for -0.5.
            text = std::to_string(read());
        }
    });
    // errorOf reports "<no error>" when nothing was thrown, and only then does the value that was
    // read count.
    return error == "<no error>" ? text : error;
}

// The expected column holds either the value as text or the complete error message.
struct Case {
    std::string fields;
    std::string expected;
};

TEST(FieldReaders, DurationsRoundToNanosecondsAndNameTheirFaults) {
    // Number and unit may come in either order, and the equals sign is optional. Halves round up:
    // 0.5 ns gives 1 and 2.5 ns gives 3, where rounding to even would give 0 and 2. The upper
    // limit is tested after conversion to nanoseconds, so 9223372037 s, which is
    // 9223372037000000000 ns, is just too large. The words absolute and relative are accepted
    // under the name refractory, but absolute is an unknown token under tau_m.
    const std::vector<Case> cases{
        {"tau_m = 10 ms;", "10000000"},
        {"tau_m = ms 10;", "10000000"},
        {"tau_m 3 s;", "3000000000"},
        {"tau_m = 1.5 us;", "1500"},
        {"tau_m = 0 ms;", "0"},
        {"tau_m = 0.4 ns;", "0"},
        {"tau_m = 0.5 ns;", "1"},
        {"tau_m = 2.5 ns;", "3"},
        {"tau_m = 9223372036854774784 ns;", "9223372036854774784"},  // the largest double below 2^63
        // an integer literal above 2^63 - 1 does not lex; written with a fraction it does
        {"tau_m = 9223372036854775808.0 ns;", "JORV duration 'tau_m' exceeds model-time range"},
        {"tau_m = 9223372037 s;", "JORV duration 'tau_m' exceeds model-time range"},
        {"tau_m = -1 ms;", "JORV duration 'tau_m' contains unknown token '-'"},
        {"tau_m = 1 ms 2 ms;", "JORV duration 'tau_m' has multiple units"},
        {"tau_m = 1 2 ms;", "JORV duration 'tau_m' needs a non-negative number and explicit unit"},
        {"tau_m = 5;", "JORV duration 'tau_m' needs a non-negative number and explicit unit"},
        {"tau_m = ms;", "JORV duration 'tau_m' needs a non-negative number and explicit unit"},
        {"tau_m = inf ms;", "JORV duration 'tau_m' needs a non-negative number and explicit unit"},
        {"tau_m = 2 parsecs;", "JORV duration 'tau_m' contains unknown token 'parsecs'"},
        {"tau_m = \"2x\" ms;", "JORV duration 'tau_m' contains unknown token '2x'"},
        {"tau_m = absolute 2 ms;", "JORV duration 'tau_m' contains unknown token 'absolute'"},
        {"refractory = absolute 2 ms;", "2000000"},
        {"refractory = 2 ms absolute;", "2000000"},
        {"refractory = relative 2 ms;", "2000000"},
    };
    for (const Case& c : cases) {
        const RuntimeConfigBlock declaration = declarationWith(c.fields);
        // The name is taken from the fragment itself, so the refractory rows are read under their
        // own name and the others as tau_m.
        const std::string& name = declaration.fields.at(0).name;
        EXPECT_EQ(outcome<std::int64_t>([&] { return readDurationField(declaration, name, 0); }), c.expected)
            << c.fields;
    }
    // An absent field yields the default, even one the reader would refuse.
    EXPECT_EQ(readDurationField(declarationWith("tau_m = 1 ms;"), "tau_a", -5), -5);
}

TEST(FieldReaders, NestedDurationsUseTheirOwnPrefixAndMayRequireAPositiveValue) {
    // The default 7 in the calls below would show up if a present field were wrongly taken as
    // absent. The positive check looks at the value before rounding: 0.4 ns is above zero and
    // passes, although the result is 0, while 0 ms is refused.
    const RuntimeConfigField owner = ownerWith("zero = 0 ms; tiny = 0.4 ns; bad = 1 furlong;");
    EXPECT_EQ(readNestedDuration(owner, "zero", 7), 0);
    EXPECT_EQ(outcome<std::int64_t>([&] { return readNestedPositiveDuration(owner, "zero", 7); }),
              "JORV nested duration 'zero' needs a positive number and explicit unit");
    EXPECT_EQ(readNestedPositiveDuration(owner, "tiny", 7), 0);
    EXPECT_EQ(outcome<std::int64_t>([&] { return readNestedDuration(owner, "bad", 7); }),
              "JORV nested duration 'bad' contains unknown token 'furlong'");
    // The default skips the positive check too, so -1 comes back as it is.
    EXPECT_EQ(readNestedPositiveDuration(owner, "absent", -1), -1);
}

TEST(FieldReaders, NumbersTakeTheFirstReadableTokenAndAnEarlierSign) {
    // A minus sign stays in force across an unreadable token, so "- foo 3" gives -3. Once a number
    // is found the rest is ignored, so "2 - 3" gives 2 and is not a subtraction. A present field
    // without a number is an error and does not fall back to the default 9.0.
    const std::vector<Case> cases{
        {"threshold = -0.5;", "-0.500000"},
        {"threshold = - foo 3;", "-3.000000"},
        {"threshold = 2 - 3;", "2.000000"},
        {"threshold = \"12abc\";", "12.000000"},  // trailing characters are allowed
        {"threshold = abc;", "JORV field 'threshold' needs a number"},
        {"threshold = -;", "JORV field 'threshold' needs a number"},
    };
    for (const Case& c : cases) {
        const RuntimeConfigBlock declaration = declarationWith(c.fields);
        EXPECT_EQ(outcome<double>([&] { return readNumberField(declaration, "threshold", 9.0); }), c.expected)
            << c.fields;
    }
    // Unlike the duration reader, the number readers accept inf and nan, so callers that need a
    // finite value must check for it themselves.
    EXPECT_TRUE(std::isinf(readNumberField(declarationWith("threshold = inf;"), "threshold", 0.0)));
    EXPECT_TRUE(std::isnan(readNestedNumber(ownerWith("gain = nan;"), "gain", 0.0)));
    EXPECT_EQ(readNumberField(declarationWith("threshold = abc;"), "absent", 9.0), 9.0);
    EXPECT_EQ(outcome<double>([&] { return readNestedNumber(ownerWith("gain = x;"), "gain", 0.0); }),
              "JORV nested field 'gain' needs a number");
}

TEST(FieldReaders, TextSkipsNumbersButNestedTextTakesTheFirstToken) {
    // The word inf counts as a number here, so the text reader passes over it and takes "excit". A
    // field that holds only numbers, such as "only = 3", behaves like an absent one and gives the
    // default.
    const RuntimeConfigBlock declaration = declarationWith("polarity = 3 inhibitory; only = 3; inf = inf excit;");
    EXPECT_EQ(readTextField(declaration, "polarity", "d"), "inhibitory");
    EXPECT_EQ(readTextField(declaration, "only", "d"), "d");
    EXPECT_EQ(readTextField(declaration, "inf", "d"), "excit");
    EXPECT_EQ(readTextField(declaration, "absent", "d"), "d");
    // The nested reader does not skip numbers, so the route comes back as "7". The equals sign is
    // not a value token, which leaves the field named empty without any token and yields the
    // default.
    const RuntimeConfigField owner = ownerWith("route = 7; empty = ;");
    EXPECT_EQ(readNestedText(owner, "route", "d"), "7");
    EXPECT_EQ(readNestedText(owner, "empty", "d"), "d");
}

TEST(FieldReaders, FlagsAreExactlyTrueOrFalse) {
    // Matching is case-sensitive, so True and TRUE are errors and not flags.
    const RuntimeConfigBlock declaration =
        declarationWith("on = true; off = false; one = 1; yes = yes; title = True; caps = TRUE;");
    EXPECT_TRUE(readBoolField(declaration, "on", false));
    EXPECT_FALSE(readBoolField(declaration, "off", true));
    EXPECT_TRUE(readBoolField(declaration, "one", true));  // the number is skipped: the default
    EXPECT_FALSE(readBoolField(declaration, "one", false));
    for (const char* name : {"yes", "title", "caps"}) {
        EXPECT_EQ(outcome<bool>([&] { return readBoolField(declaration, name, false); }),
                  "JORV field '" + std::string(name) + "' needs true or false");
    }
    // The same "1" that falls back to the default in a top-level field is an error in a nested
    // one, because the nested reader looks at the first token even if it is a number.
    const RuntimeConfigField owner = ownerWith("periodic = 1; wrap = true;");
    EXPECT_EQ(outcome<bool>([&] { return readNestedBool(owner, "periodic", false); }),
              "JORV nested field 'periodic' needs true or false");
    EXPECT_TRUE(readNestedBool(owner, "wrap", false));
    EXPECT_TRUE(readNestedBool(owner, "absent", true));
}

TEST(FieldReaders, ReferencesKeepDotsAndBracketsAndDropOtherPunctuation) {
    // The remaining tokens are joined without spaces, so "layer . sub" and "layer.sub" name the
    // same thing. A list is not kept apart: "a, b" becomes the single name "ab". A field with
    // nothing but its equals sign gives the default.
    const RuntimeConfigBlock declaration =
        declarationWith("dotted = layer . sub; indexed = pop [ 3 ]; joined = a, b; call = f(x); bare = ;");
    EXPECT_EQ(readReferenceField(declaration, "dotted", "d"), "layer.sub");
    EXPECT_EQ(readReferenceField(declaration, "indexed", "d"), "pop[3]");
    EXPECT_EQ(readReferenceField(declaration, "joined", "d"), "ab");
    EXPECT_EQ(readReferenceField(declaration, "call", "d"), "fx");
    EXPECT_EQ(readReferenceField(declaration, "bare", "d"), "d");
    EXPECT_EQ(readNestedReference(ownerWith("population = net.pop[2];"), "population", "d"), "net.pop[2]");
}

TEST(FieldReaders, NestedIntegersAreWholeNonNegativeAndBelowTwoToThe64) {
    // Whole values written with a fraction, like 3.0, are accepted. Doubles near the limit are
    // 2048 apart, so 18446744073709549568 is the last one that fits and the next is 2^64 itself.
    // Text that is no number fails earlier, with the message of the number reader.
    const std::vector<Case> cases{
        {"n = 3;", "3"},
        {"n = 3.0;", "3"},
        {"n = 18446744073709549568.0;", "18446744073709549568"},  // the largest double below 2^64
        {"n = 3.5;", "JORV nested field 'n' needs a non-negative integer"},
        {"n = -1;", "JORV nested field 'n' needs a non-negative integer"},
        {"n = 18446744073709551616.0;", "JORV nested field 'n' needs a non-negative integer"},
        {"n = inf;", "JORV nested field 'n' needs a non-negative integer"},
        {"n = many;", "JORV nested field 'n' needs a number"},
    };
    for (const Case& c : cases) {
        const RuntimeConfigField owner = ownerWith(c.fields);
        EXPECT_EQ(outcome<std::uint64_t>([&] { return readNestedInteger(owner, "n", 0.0); }), c.expected)
            << c.fields;
    }
    // Only the integer reader tests its default.
    const RuntimeConfigField owner = ownerWith("n = 1;");
    // The default is a double and passes through the same whole and non-negative test as a field,
    // so 7.0 becomes 7 while -1.0 and 0.5 raise an error that names the absent field.
    EXPECT_EQ(readNestedInteger(owner, "absent", 7.0), 7u);
    EXPECT_EQ(outcome<std::uint64_t>([&] { return readNestedInteger(owner, "absent", -1.0); }),
              "JORV nested field 'absent' needs a non-negative integer");
    EXPECT_EQ(outcome<std::uint64_t>([&] { return readNestedInteger(owner, "absent", 0.5); }),
              "JORV nested field 'absent' needs a non-negative integer");
}

TEST(FieldReaders, LookupsReturnTheFirstMatch) {
    const Quelna::RuntimeTopology topology = Testing::lowerSource(
        "neuron lif { tau_m = 1 ms; } synapse a { delay = 1 ms; delay = 2 ms; } synapse b { } recorder r { }");
    // An empty name matches any declaration of the kind, so the first synapse in source order is
    // returned.
    const RuntimeConfigBlock* first = findDeclaration(topology, "synapse", "");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->name, "a");
    EXPECT_EQ(findDeclaration(topology, "synapse", "b")->name, "b");
    EXPECT_EQ(findDeclaration(topology, "synapse", "c"), nullptr);
    EXPECT_EQ(findDeclaration(topology, "neuron", ""), nullptr);  // neuron declarations are not searched
    const Quelna::RuntimeConfigField* delay = findField(*first, "delay");
    ASSERT_NE(delay, nullptr);
    // The field delay is given twice in a; the first, 1 ms, wins and the second is ignored without
    // an error.
    EXPECT_EQ(readDurationField(*first, "delay", 0), 1000000);
    // Field names are compared with regard to case.
    EXPECT_EQ(findField(*first, "Delay"), nullptr);
}

TEST(FieldReaders, ValueTokensLeaveOutPunctuationAndEmptyTexts) {
    // Built by hand to put an empty token beside the punctuation. The minus sign and "::" count as
    // values in both results, while dots and square brackets survive only in the reference text,
    // where "a", "b", "[", "]", ".", "-" and "::" are run together.
    const RuntimeConfigField field{"f", {"=", "a", ",", "", ":", "(", "b", ")", "[", "]", ".", "-", "::"}, {}, 1};
    EXPECT_EQ(valueTokens(field), (std::vector<std::string_view>{"a", "b", "-", "::"}));
    EXPECT_EQ(referenceText(field), "ab[].-::");
}

}  // namespace
}  // namespace Trelvik::Core::Orchestration
