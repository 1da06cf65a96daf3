/*
 * Renders a command descriptor as a single JSON object. renderCliContractJson validates the
 * descriptor, then nests the output of argumentJson, formJson and exitCodeJson through jsonArray.
 * JsonObject::member is the point through which every member passes; it copies its value verbatim,
 * so the typed setters must hand it finished JSON. Member order is the order of the chained calls,
 * so moving a call changes the output.
 */
#include "cli/cli_contract_json.hpp"

#include <algorithm>
#include <optional>

#include "cli/cli_validate.hpp"

namespace Trelvik::Core::Runtime::Cli {
namespace {

// Writes one object: "{", members separated by ",", "}". Keys are literals of this file.
class JsonObject {
public:
    // `rawValue` must be complete JSON already: a number, a literal, a quoted string, an array or
    // an object. Plain text has to go through string().
    JsonObject& member(std::string_view key, std::string_view rawValue) {
        // An empty text_ means no member yet, so the opening brace is written together with the
        // first key. Two members give {"a":1,"b":2}.
        text_ += text_.empty() ? "{\"" : ",\"";
        text_ += key;
        text_ += "\":";
        text_ += rawValue;
        return *this;
    }
    JsonObject& string(std::string_view key, std::string_view value) {
        return member(key, quoteJsonString(value));
    }
    JsonObject& strings(std::string_view key, const std::vector<std::string>& value) {
        return member(key, jsonStringArray(value));
    }
    JsonObject& boolean(std::string_view key, bool value) { return member(key, value ? "true" : "false"); }
    // Keeps a missing value apart from an empty one: no value gives null, an empty string gives
    // "".
    JsonObject& stringOrNull(std::string_view key, const std::optional<std::string>& value) {
        return member(key, value ? quoteJsonString(*value) : "null");
    }
    // For values that are JSON already; a value "10" is written as 10, without quotes.
    JsonObject& rawOrNull(std::string_view key, const std::optional<std::string>& value) {
        return member(key, value ? *value : "null");
    }
    // Returns a closed copy and leaves text_ open. Without members no brace was written yet, hence
    // the separate "{}".
    std::string done() { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

// For descriptor fields where an empty string means "not set", so that the output holds null
// instead of "".
std::optional<std::string> nullWhenEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
}

// Writes every member for every argument, with null, false or [] where nothing applies, so a
// reader finds the same keys in each object.
std::string argumentJson(const CliArgument& argument) {
    return JsonObject()
        .string("name", argument.name)
        .strings("aliases", argument.aliases)
        .boolean("positional", argument.positional)
        .string("type", valueTypeName(argument.type))
        .string("value_name", argument.valueName)
        .boolean("required", argument.required)
        .boolean("repeatable", argument.repeatable)
        .stringOrNull("default", argument.defaultValue)
        .strings("allowed_values", argument.allowedValues)
        .strings("conflicts", argument.conflicts)
        .string("description", argument.description)
        .strings("applies_to", argument.appliesTo)
        .string("availability", argument.availability)
        .string("stability", stabilityName(argument.stability))
        .stringOrNull("replacement", nullWhenEmpty(argument.replacement))
        .rawOrNull("minimum", argument.minimum)  // a decimal number, written verbatim
        .rawOrNull("maximum", argument.maximum)
        .done();
}

// The selector argument becomes null when empty, while empty lists stay [].
std::string formJson(const CliUsageForm& form) {
    return JsonObject()
        .string("name", form.name)
        .string("description", form.description)
        .strings("positionals", form.positionals)
        .strings("required", form.required)
        .strings("when_present", form.whenPresent)
        .strings("when_absent", form.whenAbsent)
        .stringOrNull("selector_argument", nullWhenEmpty(form.selectorArgument))
        .strings("selector_values", form.selectorValues)
        .strings("excluded_selector_values", form.excludedSelectorValues)
        .done();
}

// The code goes through member() so that it is written as a number and not as a quoted string.
std::string exitCodeJson(const CliExitCode& exitCode) {
    return JsonObject()
        .member("code", std::to_string(exitCode.code))
        .string("meaning", exitCode.meaning)
        .done();
}

// `render` must return finished JSON for one item; its text is inserted as it is. Item order is
// kept, and an empty vector gives "[]".
template <typename T, typename Render>
std::string jsonArray(const std::vector<T>& items, Render&& render) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        text += render(items[i]);
    }
    return text + "]";
}

}  // namespace

// Returns the text with its surrounding quotes, ready to be used as a value.
std::string quoteJsonString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '\b':
                quoted += "\\b";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\f':
                quoted += "\\f";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20) {
                    quoted += "\\u00";
                    quoted += kHex[byte >> 4];
                    quoted += kHex[byte & 0x0F];
                } else {
                    quoted += c;
                }
            }
        }
    }
    return quoted + "\"";
}

std::string jsonStringArray(const std::vector<std::string>& items) {
    return jsonArray(items, [](const std::string& item) { return quoteJsonString(item); });
}

// Scopes set on the command replace those of its arguments; the two are not merged.
std::vector<std::string> contractAppliesTo(const SystemToolDescriptor& command) {
    if (!command.appliesTo.empty()) {
        return command.appliesTo;
    }
    std::vector<std::string> scopes;
    for (const CliArgument& argument : command.arguments) {
        for (const std::string& scope : argument.appliesTo) {
            // The linear search keeps the order of first appearance, which a sorted set would
            // lose. Arguments with scopes [a, b] and [b, c] give [a, b, c].
            if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) {
                scopes.push_back(scope);
            }
        }
    }
    return scopes;
}

std::string renderCliContractJson(const SystemToolDescriptor& command) {
    // Runs before any text is built, so a descriptor rejected with an exception yields no partial
    // contract.
    validateCliCommand(command);
    return JsonObject()
               .string("schema", command.schema)
               .string("name", command.name)
               .string("summary", command.summary)
               .strings("applies_to", contractAppliesTo(command))
               .member("arguments", jsonArray(command.arguments, argumentJson))
               .member("usage_forms", jsonArray(command.usageForms, formJson))
               .member("exit_codes", jsonArray(command.exitCodes, exitCodeJson))
               .strings("examples", command.examples)
               .done() +
           "\n";
}

}  // namespace Trelvik::Core::Runtime::Cli
