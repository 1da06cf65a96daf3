#pragma once
// Reads a transformer engine's declaration: a circuit-language source with the pragmas quelna "3.0" and
// runtime "transformer" that declares the model as a `transformer <name> { ... }` construct. The reader
// checks every field of the named construct and returns the validated spec; it keeps nothing.
//
// The first faulty field ends the read with std::invalid_argument naming it; a spec that reads but
// breaks the spec rules fails once with every finding in one message. Lexer and parser faults leave as
// QuelnaError, number syntax and range faults as the standard conversions' invalid_argument and
// out_of_range.

#include <string>
#include <string_view>

#include "language/program.hpp"
#include "runtime/runtime_kind.hpp"
#include "transformer/transformer_spec.hpp"

namespace Trelvik::Core::Quelna {

TransformerSpec readTransformerDeclaration(std::string_view source, const std::string& name);

// The spec of the construct `name` of an already parsed program.
TransformerSpec parseTransformerFields(const Program& program, const std::string& name);

// The runtime pragma's kind, or sync without one; an unknown name raises runtimeKindFromName's error.
Runtime::RuntimeKind effectiveRuntimeKind(const Program& program);

}  // namespace Trelvik::Core::Quelna
