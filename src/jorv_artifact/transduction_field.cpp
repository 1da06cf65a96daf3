/*
 * Checks a field description step by step and throws at the first broken rule. The axes come
 * first, then their sizes are multiplied into the element count, against which the neighbour edges
 * and the population bindings are measured. Neighbour edges are checked on a normalized copy,
 * where both spellings of an edge look alike. The remaining checks on history, validity and
 * provenance need nothing from the earlier ones.
 */
#include "jorv_artifact/transduction_field.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string_view>

namespace Trelvik::Core::Runtime {
namespace {

[[noreturn]] void fail(const char* message) {
    throw InvalidTransductionField(message);
}

void checkAxes(const std::vector<TransductionAxis>& axes) {
    if (axes.empty()) {
        fail("field has no axes");
    }
    // Views into the axes' own names, valid because the vector is not changed during the check.
    std::set<std::string_view> names;
    for (const TransductionAxis& axis : axes) {
        // The insert comes last in the condition, so an empty name or unit is refused before the
        // name is recorded; a failed insert means a duplicate.
        if (axis.name.empty() || axis.unit.empty() || !names.insert(axis.name).second) {
            fail("axis name/unit is empty or duplicated");
        }
        if (axis.size == 0) {
            fail("axis size is zero");
        }
        if (axis.topology == AxisTopology::Point && axis.size != 1) {
            fail("point axis must have size one");
        }
        if (axis.periodic && axis.topology != AxisTopology::Ordered) {
            fail("only an ordered axis may be periodic");
        }
    }
}

void checkNeighbors(const std::vector<FieldNeighbor>& neighbors, std::uint64_t elements) {
    const std::vector<FieldNeighbor> normalized = normalizeNeighbors(neighbors);
    for (std::size_t i = 0; i < normalized.size(); ++i) {
        const auto [first, second] = normalized[i];
        // After normalization second is the larger index, so testing it bounds both. With 4
        // elements (3, 1) becomes (1, 3) and passes, while (1, 4) fails.
        if (second >= elements || first == second) {
            fail("field neighborhood edge is invalid");
        }
        // Sorting puts equal edges side by side, so comparing with the predecessor finds every
        // duplicate: (2, 1) and (1, 2) both become (1, 2).
        if (i > 0 && normalized[i] == normalized[i - 1]) {
            fail("field neighborhood is duplicated");
        }
    }
}

// The covered ranges are kept as disjoint intervals keyed by their first element, so the check costs
// one entry per binding whatever the element count. Without overlaps the field is covered exactly
// when the counts add up to the element count.
void checkBindings(const std::vector<FieldPopulationBinding>& bindings, std::uint64_t elements) {
    if (bindings.empty()) {
        fail("field has no population binding");
    }
    std::set<std::string_view> channels;
    std::map<std::uint64_t, std::uint64_t> coveredEnds;  // first element -> one past the last
    std::uint64_t covered = 0;
    for (const FieldPopulationBinding& binding : bindings) {
        if (binding.channel.empty() || binding.population.empty() || !channels.insert(binding.channel).second) {
            fail("population binding is unnamed or duplicated");
        }
        // The offset is tested before the subtraction, which therefore cannot wrap, and offset +
        // count is never formed unchecked. With 10 elements, offset 8 and count 3 fail because
        // only 2 remain.
        if (binding.count == 0 || binding.offset >= elements || binding.count > elements - binding.offset) {
            fail("population binding range is invalid");
        }
        const std::uint64_t end = binding.offset + binding.count;
        // The intervals held so far are disjoint, so only the two neighbours of the new one can
        // overlap it: the first that starts at or after the offset and the one before that. With
        // [0, 4) held, offset 3 and count 2 fail because the previous end 4 lies beyond 3.
        const auto next = coveredEnds.lower_bound(binding.offset);
        const bool overlapsNext = next != coveredEnds.end() && next->first < end;
        const bool overlapsPrevious = next != coveredEnds.begin() && std::prev(next)->second > binding.offset;
        if (overlapsNext || overlapsPrevious) {
            fail("population binding ranges overlap");
        }
        coveredEnds.emplace_hint(next, binding.offset, end);
        // Cannot overflow: disjoint ranges inside the field add up to at most the element count.
        covered += binding.count;
    }
    if (covered != elements) {
        fail("population bindings do not cover the field");
    }
}

}  // namespace

std::uint64_t fieldElementCount(const TransductionFieldDescription& description) {
    std::uint64_t count = 1;
    for (const TransductionAxis& axis : description.axes) {
        // The zero test must stay in front, as it guards the division. Dividing the limit finds an
        // overflow before it happens: for two axes of 2^32 the count 2^32 exceeds the quotient
        // 2^32 - 1.
        if (axis.size == 0 || count > std::numeric_limits<std::uint64_t>::max() / axis.size) {
            fail("field element count is invalid or overflows");
        }
        count *= axis.size;
    }
    return count;
}

// Works on its by-value copy, so a caller's list changes only if it was moved in.
std::vector<FieldNeighbor> normalizeNeighbors(std::vector<FieldNeighbor> neighbors) {
    for (auto& [first, second] : neighbors) {
        if (first > second) {
            std::swap(first, second);
        }
    }
    std::sort(neighbors.begin(), neighbors.end());
    return neighbors;
}

void validateTransductionField(const TransductionFieldDescription& description) {
    if (description.schema != 1) {
        fail("unsupported field schema");
    }
    checkAxes(description.axes);
    // Zero sizes are already refused by the axis check, so here only an overflowing product can
    // throw.
    const std::uint64_t elements = fieldElementCount(description);
    checkNeighbors(description.neighbors, elements);
    checkBindings(description.bindings, elements);
    if (description.history < 0) {
        fail("field history is negative");
    }
    // Without validUntil the interval is open-ended and nothing is compared. Equal bounds count as
    // empty.
    if (description.validUntil && description.validFrom >= *description.validUntil) {
        fail("field validity interval is empty");
    }
    if (description.source.empty() || description.transform.empty() || description.version.empty()) {
        fail("field provenance is incomplete");
    }
}

}  // namespace Trelvik::Core::Runtime
