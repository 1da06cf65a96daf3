/*
 * Renders a finished suite run as JSON Lines text and derives its exit code. toJsonl builds each
 * line with a temporary JsonLine, which collects members in call order and appends itself to the
 * output in endInto. The counts in the summary and the exit code both come from countState over
 * the same results, so they agree as long as the results are not changed in between. Nothing is
 * cached; each call counts again.
 */
#include "app/validation/validation_run.hpp"

#include <algorithm>
#include <locale>
#include <sstream>

#include "app/validation/validation_evidence_format.hpp"

namespace Trelvik::Core::Orchestration {
namespace {

std::size_t countState(const std::vector<ContractCheckResult>& results, ContractState state) {
    return static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(),
                      [state](const ContractCheckResult& result) { return result.state == state; }));
}

// A text stream's default rendering of a double: six significant digits, trailing zeros dropped,
// scientific notation for very small or large values.
std::string defaultDoubleText(double value) {
    // The classic locale keeps '.' as the decimal point and adds no digit grouping, whatever the
    // global locale is; otherwise the text might not be a JSON number. For example, 1234567.0
    // gives "1.23457e+06".
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Builds one JSON object as a line of text. Keys are written as they are, so they must need no
// escaping. The setters return the object itself for chaining, and endInto closes the chain.
class JsonLine {
public:
    JsonLine() { text_ += '{'; }

    // `rawText` goes between the quotes unchanged; text that may hold quotes, backslashes or
    // control characters belongs in escaped().
    JsonLine& string(std::string_view key, std::string_view rawText) {
        this->key(key);
        text_ += '"';
        text_ += rawText;
        text_ += '"';
        return *this;
    }
    JsonLine& escaped(std::string_view key, std::string_view text) {
        return string(key, escapeJsonText(text));
    }
    // `digits` is written without quotes, so it must already be a valid JSON number.
    JsonLine& number(std::string_view key, std::string_view digits) {
        this->key(key);
        text_ += digits;
        return *this;
    }
    JsonLine& number(std::string_view key, long long value) { return number(key, std::to_string(value)); }

    // Adds the closing brace to the line's own text, so it may be called only once per object.
    void endInto(std::string& out) {
        text_ += "}\n";
        out += text_;
    }

private:
    void key(std::string_view key) {
        // A size of 1 means only the opening '{' is there, so the first member gets no comma.
        if (text_.size() > 1) {
            text_ += ',';
        }
        text_ += '"';
        text_ += key;
        text_ += "\":";
    }

    std::string text_;
};

}  // namespace

std::string_view contractStateText(ContractState state) {
    switch (state) {
        case ContractState::Pass:
            return "PASS";
        case ContractState::Fail:
            return "FAIL";
        case ContractState::Blocked:
            return "BLOCKED";
    }
    // Reached only by a value outside the enumerators, which a cast can produce; it reads as
    // undecided rather than passed.
    return "BLOCKED";
}

std::string escapeJsonText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The unsigned value matters: where char is signed, a byte such as 0xC3 would be negative,
        // pass the "below 0x20" test and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

std::string ValidationRun::toJsonl() const {
    std::string out;
    JsonLine()
        .string("type", "header")
        .escaped("version", version)
        .escaped("run_id", runId)
        .escaped("provenance", provenance)
        .endInto(out);
    for (const ContractCheckResult& result : results) {
        // The row texts are fixed table cells that need no escaping.
        JsonLine()
            .string("type", "check")
            .string("id", result.check.id)
            .string("group", result.check.group)
            .string("feature", result.check.feature)
            .string("invariants", result.check.invariants)
            .string("state", contractStateText(result.state))
            .number("exit_code", result.exitCode)
            .number("milliseconds", defaultDoubleText(result.milliseconds))
            .escaped("diagnostic", result.diagnostic)
            .endInto(out);
    }
    // Each result has one state, so passes are what remains: 50 results with 2 failed and 3
    // blocked give 45.
    const std::size_t failed = countState(results, ContractState::Fail);
    const std::size_t blocked = countState(results, ContractState::Blocked);
    JsonLine()
        .string("type", "summary")
        .number("pass", static_cast<long long>(results.size() - failed - blocked))
        .number("fail", static_cast<long long>(failed))
        .number("blocked", static_cast<long long>(blocked))
        .number("exit_code", exitCode())
        .endInto(out);
    return out;
}

int ValidationRun::exitCode() const {
    // Failure is tested first, so one failed row outweighs any number of blocked ones. A run
    // without results gives 0.
    if (countState(results, ContractState::Fail) > 0) {
        return 1;
    }
    if (countState(results, ContractState::Blocked) > 0) {
        return 2;
    }
    return 0;
}

}  // namespace Trelvik::Core::Orchestration
