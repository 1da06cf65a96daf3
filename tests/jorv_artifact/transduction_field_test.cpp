/*
 * Checks which field descriptions are accepted and with what exact message the others are refused.
 * lineField() builds a small valid field, the validation tests edit a copy of it, and checkOf()
 * turns the outcome into text, so acceptance and refusal are compared in the same way. The order
 * of the rules is part of what is pinned, since some fields break two of them and expect the
 * message of the first. The last two tests call the element count and the neighbour normalization
 * directly, without the full validation.
 */
#include "jorv_artifact/transduction_field.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/error_text.hpp"

namespace Trelvik::Core::Runtime {
namespace {

using Testing::errorOf;

// One ordered axis of four elements, a chain of neighbours and one binding over all of them: valid.
TransductionFieldDescription lineField() {
    // Schema, history and the validity bounds are not set here and keep their defaults. The first
    // row of the table below shows that those defaults pass.
    TransductionFieldDescription field;
    field.axes = {{.name = "x", .unit = "mm", .size = 4, .topology = AxisTopology::Ordered}};
    // The highest index must stay below the element count: with four elements, 3 is the last valid
    // end and an edge {3, 4} is refused.
    field.neighbors = {{0, 1}, {1, 2}, {2, 3}};
    // The range is [0, 4), the whole field. An edit that changes the axis size must change this
    // count too, or the bindings stop matching the elements.
    field.bindings = {{.channel = "touch", .population = "skin", .offset = 0, .count = 4}};
    // Source, transform and version must be non-empty; clearing one of the three is enough to make
    // the provenance incomplete.
    field.source = "sensor";
    field.transform = "identity";
    field.version = "1";
    return field;
}

std::string checkOf(const TransductionFieldDescription& field) {
    // The result is the message of the thrown exception, or "<no error>" when validation returns
    // normally, so valid and invalid rows can share one comparison.
    return errorOf<InvalidTransductionField>([&] { validateTransductionField(field); });
}

// Where an edit breaks two rules, the row also pins which is reported. A binding of count zero,
// for example, leaves the field uncovered as well, yet the range message comes first.
TEST(TransductionField, EachRuleAndItsMessageInCheckOrder) {
    using Edit = std::function<void(TransductionFieldDescription&)>;
    // One row: a label for failure output, a change applied to a valid field, and the exact text
    // expected from checkOf().
    struct Case {
        const char* what;
        Edit edit;
        const char* message;
    };
    // Two axes of this size give 2^64 elements, one more than the largest 64-bit value, so a plain
    // multiplication would wrap round to 0.
    constexpr std::uint64_t kTwoPow32 = std::uint64_t{1} << 32U;
    // A binding covers [offset, offset + count). With four elements, offset 3 and count 2 would
    // end at 5 and are refused, while {0, 2} and {2, 2} meet at 2 without overlap, in either
    // order. Bindings are checked one after another: with ranges {0, 3} and {1, 1} followed by an
    // unnamed binding, the overlap at element 1 is reported before the missing name is reached.
    const std::vector<Case> cases{
        {"the line field", [](auto&) {}, "<no error>"},
        {"schema 2", [](auto& f) { f.schema = 2; }, "unsupported field schema"},
        {"no axes", [](auto& f) { f.axes.clear(); }, "field has no axes"},
        {"empty name", [](auto& f) { f.axes[0].name.clear(); }, "axis name/unit is empty or duplicated"},
        {"empty unit", [](auto& f) { f.axes[0].unit.clear(); }, "axis name/unit is empty or duplicated"},
        {"two axes named x",
         [](auto& f) { f.axes.push_back({.name = "x", .unit = "s", .size = 1, .topology = AxisTopology::Point}); },
         "axis name/unit is empty or duplicated"},
        {"two axes sharing a unit",
         [](auto& f) { f.axes.push_back({.name = "y", .unit = "mm", .size = 1, .topology = AxisTopology::Point}); },
         "<no error>"},
        {"size zero", [](auto& f) { f.axes[0].size = 0; }, "axis size is zero"},
        {"point axis of two",
         [](auto& f) { f.axes[0] = {.name = "x", .unit = "mm", .size = 2, .topology = AxisTopology::Point}; },
         "point axis must have size one"},
        {"periodic point axis",
         [](auto& f) {
             // Size one satisfies the point rule and keeps the element count at 4, which leaves
             // the periodic flag as the one rule broken.
             f.axes.push_back(
                 {.name = "y", .unit = "mm", .size = 1, .topology = AxisTopology::Point, .periodic = true});
         },
         "only an ordered axis may be periodic"},
        {"periodic ordered axis", [](auto& f) { f.axes[0].periodic = true; }, "<no error>"},
        {"categorical axis of five, bound whole",
         [](auto& f) {
             // Five elements need a binding of five: with the old count of 4, element 4 would be
             // uncovered. The chain of neighbours still fits, as its highest index is 3.
             f.axes[0] = {.name = "c", .unit = "label", .size = 5, .topology = AxisTopology::Categorical};
             f.bindings[0].count = 5;
         },
         "<no error>"},
        {"2^32 x 2^32 elements",
         [&](auto& f) {
             f.axes = {{.name = "x", .unit = "a", .size = kTwoPow32, .topology = AxisTopology::Ordered},
                       {.name = "y", .unit = "a", .size = kTwoPow32, .topology = AxisTopology::Ordered}};
         },
         "field element count is invalid or overflows"},
        {"an edge and its reverse", [](auto& f) { f.neighbors = {{1, 0}, {0, 1}}; }, "field neighborhood is duplicated"},
        {"a self edge", [](auto& f) { f.neighbors = {{2, 2}}; }, "field neighborhood edge is invalid"},
        {"an edge past the field", [](auto& f) { f.neighbors = {{3, 4}}; }, "field neighborhood edge is invalid"},
        {"no bindings", [](auto& f) { f.bindings.clear(); }, "field has no population binding"},
        {"unnamed channel", [](auto& f) { f.bindings[0].channel.clear(); },
         "population binding is unnamed or duplicated"},
        {"unnamed population", [](auto& f) { f.bindings[0].population.clear(); },
         "population binding is unnamed or duplicated"},
        {"a channel bound twice",
         [](auto& f) { f.bindings = {{"touch", "skin", 0, 2}, {"touch", "skin", 2, 2}}; },
         "population binding is unnamed or duplicated"},
        {"count zero", [](auto& f) { f.bindings[0].count = 0; }, "population binding range is invalid"},
        {"offset past the field", [](auto& f) { f.bindings = {{"touch", "skin", 4, 1}}; },
         "population binding range is invalid"},
        {"a range running past the end", [](auto& f) { f.bindings = {{"a", "p", 0, 3}, {"b", "p", 3, 2}}; },
         "population binding range is invalid"},
        {"two halves", [](auto& f) { f.bindings = {{"a", "p", 0, 2}, {"b", "p", 2, 2}}; }, "<no error>"},
        {"two halves, later one first", [](auto& f) { f.bindings = {{"b", "p", 2, 2}, {"a", "p", 0, 2}}; },
         "<no error>"},
        {"overlap with an earlier range", [](auto& f) { f.bindings = {{"a", "p", 0, 3}, {"b", "p", 2, 2}}; },
         "population binding ranges overlap"},
        {"overlap with a later range",
         [](auto& f) { f.bindings = {{"b", "p", 2, 1}, {"a", "p", 0, 1}, {"c", "p", 1, 2}}; },
         "population binding ranges overlap"},
        {"overlap before a later unnamed binding",
         [](auto& f) { f.bindings = {{"a", "p", 0, 3}, {"b", "p", 1, 1}, {"", "p", 3, 1}}; },
         "population binding ranges overlap"},
        {"half the field", [](auto& f) { f.bindings = {{"a", "p", 0, 2}}; },
         "population bindings do not cover the field"},
        {"a gap", [](auto& f) { f.bindings = {{"a", "p", 0, 1}, {"b", "p", 2, 2}}; },
         "population bindings do not cover the field"},
        {"negative history", [](auto& f) { f.history = -1; }, "field history is negative"},
        {"stateful with history", [](auto& f) { f.history = 5; f.stateful = true; }, "<no error>"},
        {"validity ending where it starts", [](auto& f) { f.validFrom = 10; f.validUntil = 10; },
         "field validity interval is empty"},
        {"validity ending earlier", [](auto& f) { f.validFrom = 10; f.validUntil = 9; },
         "field validity interval is empty"},
        {"validity without an end", [](auto& f) { f.validFrom = std::numeric_limits<std::int64_t>::max(); },
         "<no error>"},
        {"no source", [](auto& f) { f.source.clear(); }, "field provenance is incomplete"},
        {"no transform", [](auto& f) { f.transform.clear(); }, "field provenance is incomplete"},
        {"no version", [](auto& f) { f.version.clear(); }, "field provenance is incomplete"},
    };
    for (const Case& c : cases) {
        // A new field for each row keeps one edit from leaking into the next.
        TransductionFieldDescription field = lineField();
        c.edit(field);
        // EXPECT lets the loop go on after a mismatch, and the label tells which row it was.
        EXPECT_EQ(checkOf(field), c.message) << c.what;
    }
}

// The element count may be astronomically large: coverage is tracked per binding, not per element.
TEST(TransductionField, ChecksAFieldOfTwoToThe62ElementsByItsRanges) {
    // Half of the field: 2^31 times 2^31 is 2^62 elements, which still fits in 64 bits.
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 61U;
    TransductionFieldDescription field = lineField();
    field.axes = {{.name = "x", .unit = "a", .size = std::uint64_t{1} << 31U, .topology = AxisTopology::Ordered},
                  {.name = "y", .unit = "a", .size = std::uint64_t{1} << 31U, .topology = AxisTopology::Ordered}};
    // 2 * kHalf - 1 is the last element, so this edge is the longest the field allows.
    field.neighbors = {{0, 2 * kHalf - 1}};
    // The upper half comes first, so coverage can't depend on the bindings being listed by offset.
    field.bindings = {{"a", "p", kHalf, kHalf}, {"b", "p", 0, kHalf}};
    EXPECT_EQ(checkOf(field), "<no error>");
    // Now b ends one element early and element 2^61 - 1 belongs to no binding. A single missing
    // element is enough for refusal.
    field.bindings[1].count = kHalf - 1;
    EXPECT_EQ(checkOf(field), "population bindings do not cover the field");
    // Element 2^61 - 2 is the last one b still holds. The gap after it remains, so this also pins
    // that an overlap is reported before missing coverage.
    field.bindings.push_back({"c", "p", kHalf - 2, 1});
    EXPECT_EQ(checkOf(field), "population binding ranges overlap");
}

TEST(TransductionField, ElementCountMultipliesTheAxisSizes) {
    TransductionFieldDescription field;
    // No axes give the empty product, 1. The count itself accepts this; it is the full validation
    // that demands an axis.
    EXPECT_EQ(fieldElementCount(field), 1u);
    field.axes = {{"x", "a", 3, AxisTopology::Ordered, false},
                  {"y", "a", 5, AxisTopology::Ordered, false},
                  {"z", "a", 7, AxisTopology::Ordered, false}};
    EXPECT_EQ(fieldElementCount(field), 105u);
    // The largest 64-bit value times 1 still fits, so the overflow check must not refuse the exact
    // limit.
    field.axes = {{"x", "a", std::numeric_limits<std::uint64_t>::max(), AxisTopology::Ordered, false},
                  {"y", "a", 1, AxisTopology::Point, false}};
    EXPECT_EQ(fieldElementCount(field), std::numeric_limits<std::uint64_t>::max());
    // A zero size makes the product 0, which is refused with the same message as an overflow. In
    // full validation the axis size rule reports it earlier.
    field.axes.push_back({"z", "a", 0, AxisTopology::Ordered, false});
    EXPECT_EQ(errorOf<InvalidTransductionField>([&] { fieldElementCount(field); }),
              "field element count is invalid or overflows");
}

TEST(TransductionField, NormalizedNeighborsAreOrderedSortedAndKeepDuplicates) {
    // Each pair is put lower end first, then the list is sorted. {5, 1} and {1, 5} both become {1,
    // 5} and both stay, so a caller can still see the repeat. The largest value must compare as
    // unsigned: read as signed it would be -1 and stay in front of 2.
    const std::vector<FieldNeighbor> normalized =
        normalizeNeighbors({{5, 1}, {0, 3}, {1, 5}, {std::numeric_limits<std::uint64_t>::max(), 2}, {0, 2}});
    EXPECT_EQ(normalized, (std::vector<FieldNeighbor>{
                              {0, 2}, {0, 3}, {1, 5}, {1, 5}, {2, std::numeric_limits<std::uint64_t>::max()}}));
}

}  // namespace
}  // namespace Trelvik::Core::Runtime
