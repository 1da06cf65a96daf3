#pragma once
// Typed identities: an Id<Tag> is a string that compares and orders byte-wise, so ids of different
// kinds of thing cannot be mixed up. Id<EngineTag> keys every map of engines.

#include <compare>
#include <functional>
#include <string>
#include <utility>

namespace Trelvik::Core::Orchestration {

template <typename Tag>
class Id {
public:
    Id() = default;
    explicit Id(std::string value) : value_(std::move(value)) {}

    const std::string& value() const noexcept { return value_; }

    friend bool operator==(const Id&, const Id&) = default;
    friend std::strong_ordering operator<=>(const Id& a, const Id& b) noexcept {
        return a.value_.compare(b.value_) <=> 0;
    }

private:
    std::string value_;
};

struct EngineTag {};

}  // namespace Trelvik::Core::Orchestration

template <typename Tag>
struct std::hash<Trelvik::Core::Orchestration::Id<Tag>> {
    std::size_t operator()(const Trelvik::Core::Orchestration::Id<Tag>& id) const noexcept {
        return std::hash<std::string>{}(id.value());
    }
};
