#pragma once
// Runs the parser on a list of tokens and folds the result or the error into one comparable value,
// so that parse tests can be tables of (tokens, expected outcome).

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_parse.hpp"

namespace Trelvik::Core::Runtime::Cli::Testing {

struct Outcome {
    Parsed::Entries entries;
    std::string error;  // "invalid_argument: <message>" or "logic_error: <message>"; empty on success

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline Outcome success(Parsed::Entries entries) {
    return {std::move(entries), ""};
}
inline Outcome invalid(const std::string& message) {
    return {{}, "invalid_argument: " + message};
}

// The pointers point into `tokens`, which must outlive the result.
inline std::vector<const char*> argumentVector(const std::vector<std::string>& tokens) {
    std::vector<const char*> argv{"/opt/quelna/bin/tool"};
    for (const std::string& token : tokens) {
        argv.push_back(token.c_str());
    }
    return argv;
}

std::vector<const char*> argumentVector(std::vector<std::string>&&) = delete;

inline Outcome parseTokens(const SystemToolDescriptor& command, const std::vector<std::string>& tokens) {
    const std::vector<const char*> argv = argumentVector(tokens);
    try {
        return success(parseCommandLine(command, static_cast<int>(argv.size()), argv.data()).entries());
    } catch (const std::invalid_argument& error) {
        return invalid(error.what());
    } catch (const std::logic_error& error) {
        return {{}, std::string("logic_error: ") + error.what()};
    }
}

inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    if (!outcome.error.empty()) {
        return out << outcome.error;
    }
    out << "{";
    for (const auto& [name, values] : outcome.entries) {
        out << " " << name << "=[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            out << (i > 0 ? "," : "") << "'" << values[i] << "'";
        }
        out << "]";
    }
    return out << " }";
}

struct ParseCase {
    std::vector<std::string> tokens;
    Outcome expected;
};

inline std::string describe(const std::vector<std::string>& tokens) {
    std::string text;
    for (const std::string& token : tokens) {
        text += " [" + token + "]";
    }
    return text.empty() ? "(no arguments)" : text;
}

}  // namespace Trelvik::Core::Runtime::Cli::Testing
