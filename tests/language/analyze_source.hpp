#pragma once
// Source text in, analysis out: parses a circuit-language source and runs the semantic analyzer over
// it for one runtime kind (jorv unless told).

#include <string>
#include <utility>

#include "language/program.hpp"
#include "language/semantic_analyzer.hpp"
#include "parse_source.hpp"
#include "runtime/runtime_kind.hpp"

namespace Trelvik::Core::Quelna::Testing {

inline AnalysisResult analyzeSource(std::string source,
                                    Runtime::RuntimeKind kind = Runtime::RuntimeKind::Jorv) {
    const Program program = parseSource(std::move(source));
    return SemanticAnalyzer(program, kind).analyze();
}

}  // namespace Trelvik::Core::Quelna::Testing
