#pragma once
// Source text in, syntax tree or parse failure out: the one way every circuit-language test reaches the
// parser. `parserFor` serves the rules a test calls on their own (durations, scope items).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "declaration/lexer.hpp"
#include "declaration/quelna_error.hpp"
#include "language/parser.hpp"
#include "language/program.hpp"

namespace Trelvik::Core::Quelna::Testing {

inline Parser parserFor(std::string source) {
    return Parser(Lexer(std::move(source)).tokenize());
}

inline Program parseSource(std::string source) {
    return parserFor(std::move(source)).parseProgram();
}

// A parse error as the user sees it; "<no error>" at 0:0 when the parse succeeds.
struct ParseFailure {
    std::string message;
    std::int32_t line = 0;
    std::int32_t column = 0;

    friend bool operator==(const ParseFailure&, const ParseFailure&) = default;
    friend void PrintTo(const ParseFailure& failure, std::ostream* out) {
        *out << failure.line << ':' << failure.column << " \"" << failure.message << '"';
    }
};

// The QuelnaError that `rule` raises on the parser over `source`.
inline ParseFailure failureOf(std::string source, const std::function<void(Parser&)>& rule) {
    try {
        Parser parser = parserFor(std::move(source));
        rule(parser);
    } catch (const QuelnaError& error) {
        return {error.what(), error.line, error.column};
    }
    return {"<no error>", 0, 0};
}

inline ParseFailure programFailure(std::string source) {
    return failureOf(std::move(source), [](Parser& parser) { parser.parseProgram(); });
}

}  // namespace Trelvik::Core::Quelna::Testing
