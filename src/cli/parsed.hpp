#pragma once
// A parsed command line: each declared argument name mapped to its values in command-line order. Keys
// are always the declared names (a value given under an alias is stored under the name); a boolean's
// value is "true"; the reserved keys "--help" and "--json" hold one "true" per occurrence; a default is
// stored as if it had been given. An absent name has no entry; no entry has an empty list.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Trelvik::Core::Runtime::Cli {

class Parsed {
public:
    // Byte-wise ordered, looked up by string view without building a temporary string.
    using Entries = std::map<std::string, std::vector<std::string>, std::less<>>;

    Parsed() = default;
    explicit Parsed(Entries entries) : entries_(std::move(entries)) {}

    bool has(std::string_view name) const { return entries_.find(name) != entries_.end(); }

    // The name's values; for an absent name one shared empty list that lives until the process ends.
    const std::vector<std::string>& values(std::string_view name) const;

    // The only value of the name; std::logic_error when it is absent or has more than one.
    const std::string& value(std::string_view name) const;

    // Nothing when absent, the value when singular; std::logic_error when it has more than one.
    std::optional<std::string> optional(std::string_view name) const;

    void append(std::string_view name, std::string value);

    const Entries& entries() const { return entries_; }

private:
    Entries entries_;
};

}  // namespace Trelvik::Core::Runtime::Cli
