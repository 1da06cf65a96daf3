#pragma once
// The only way the lowering of JORV declarations reads a field's value: as text, a population
// reference, true/false, a number, an unsigned integer or a model-time duration, always with a
// default for an absent field. One set reads the fields of a declaration, the other the fields inside
// the braced body of one field (its children). A reader changes nothing; a value it cannot read
// raises std::invalid_argument naming the field.
//
// The tokens are those the circuit-language lexer wrote: a number never carries a sign, so a negative
// value is a "-" token followed by the number. Every pointer and view returned here points into the
// caller's records, which must stay alive while it is used.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "language/runtime_topology.hpp"

namespace Trelvik::Core::Orchestration {

// The field's values without empty texts and without the one-character punctuation tokens
// ":", "=", ",", "(", ")", "[", "]" and ".".
std::vector<std::string_view> valueTokens(const Quelna::RuntimeConfigField& field);

// The field's values joined without separators, leaving out empty texts and ":", "=", ",", "(" and
// ")": dots and brackets stay, so "layer . sub" and "pop [ 3 ]" come back as layer.sub and pop[3].
std::string referenceText(const Quelna::RuntimeConfigField& field);

// The first field with exactly that name, or null.
const Quelna::RuntimeConfigField* findField(const Quelna::RuntimeConfigBlock& declaration, std::string_view name);

// The first general declaration (not a neuron declaration) of that kind and, unless `name` is empty,
// of that name, or null. An empty name fetches a singleton kind.
const Quelna::RuntimeConfigBlock* findDeclaration(const Quelna::RuntimeTopology& topology, std::string_view kind,
                                                  std::string_view name);

// Readers of a declaration's fields. An absent field yields the default without any check.
// Text: the first value token that does not read as a number.
std::string readTextField(const Quelna::RuntimeConfigBlock& declaration, std::string_view name,
                          std::string defaultValue);
// The reference text, or the default when it is empty.
std::string readReferenceField(const Quelna::RuntimeConfigBlock& declaration, std::string_view name,
                               std::string defaultValue);
// The text reader's result, which must be exactly "true" or "false".
bool readBoolField(const Quelna::RuntimeConfigBlock& declaration, std::string_view name, bool defaultValue);
// The first value token that reads as a number, negated when a lone "-" came before it; tokens that are
// neither are skipped. Infinity and NaN pass.
double readNumberField(const Quelna::RuntimeConfigBlock& declaration, std::string_view name, double defaultValue);
// A duration (zero allowed); for "refractory" the mode words "absolute" and "relative" are left out.
std::int64_t readDurationField(const Quelna::RuntimeConfigBlock& declaration, std::string_view name,
                               std::int64_t defaultValue);

// Readers of the children of `owner`, by the first child with that name. An absent child yields the
// default without any check, except for readNestedInteger.
// Text: the first value token, a number included.
std::string readNestedText(const Quelna::RuntimeConfigField& owner, std::string_view name, std::string defaultValue);
std::string readNestedReference(const Quelna::RuntimeConfigField& owner, std::string_view name,
                                std::string defaultValue);
bool readNestedBool(const Quelna::RuntimeConfigField& owner, std::string_view name, bool defaultValue);
double readNestedNumber(const Quelna::RuntimeConfigField& owner, std::string_view name, double defaultValue);
// A finite, non-negative whole number below 2^64. The default goes through the same test, as a double.
std::uint64_t readNestedInteger(const Quelna::RuntimeConfigField& owner, std::string_view name,
                                double defaultValue);
std::int64_t readNestedDuration(const Quelna::RuntimeConfigField& owner, std::string_view name,
                                std::int64_t defaultValue);
std::int64_t readNestedPositiveDuration(const Quelna::RuntimeConfigField& owner, std::string_view name,
                                        std::int64_t defaultValue);

}  // namespace Trelvik::Core::Orchestration
