/*
 * Looks names up in the shared map and grows it one value at a time; the readers differ in what
 * they accept: values() takes any count, optional() none or one, value() exactly one.
 */
#include "cli/parsed.hpp"

#include <stdexcept>

namespace Trelvik::Core::Runtime::Cli {

const std::vector<std::string>& Parsed::values(std::string_view name) const {
    // Static, so the reference returned for an absent name does not dangle.
    static const std::vector<std::string> kNone;
    const auto found = entries_.find(name);
    return found == entries_.end() ? kNone : found->second;
}

const std::string& Parsed::value(std::string_view name) const {
    const auto found = entries_.find(name);
    if (found == entries_.end() || found->second.size() != 1) {
        throw std::logic_error("CLI value is absent or not singular: " + std::string(name));
    }
    return found->second.front();
}

std::optional<std::string> Parsed::optional(std::string_view name) const {
    const auto found = entries_.find(name);
    // An empty list can come in through the Entries constructor; it reads as absent here, while
    // has() reports the name as present.
    if (found == entries_.end() || found->second.empty()) {
        return std::nullopt;
    }
    if (found->second.size() != 1) {
        throw std::logic_error("CLI value is not singular: " + std::string(name));
    }
    return found->second.front();
}

void Parsed::append(std::string_view name, std::string value) {
    auto found = entries_.find(name);
    if (found == entries_.end()) {
        found = entries_.emplace(std::string(name), std::vector<std::string>{}).first;
    }
    found->second.push_back(std::move(value));
}

}  // namespace Trelvik::Core::Runtime::Cli
