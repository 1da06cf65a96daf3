/*
 * Answers questions about runtimes from two constant tables, one of kinds and one of capability
 * names. Names are matched against the kind table directly, while the lookups from a kind go
 * through findKind. The enum values of the header and the tables must stay in step: a capability
 * code is both a bit position in a kind's mask and an index into the name table.
 */
#include "runtime/runtime_kind.hpp"

#include <array>
#include <stdexcept>

namespace Trelvik::Core::Runtime {
namespace {

struct KindEntry {
    RuntimeKind kind;
    std::string_view name;
    std::array<std::string_view, 2> aliases;  // empty entries are unused
    // Bit c set means capability code c: 0x7C000 has bits 14 to 18 set, token_sequence through
    // transformer_training.
    std::uint64_t capabilities;
};

// In table order: the lookup by name walks it front to back.
constexpr std::array<KindEntry, 4> kKinds = {{
    {RuntimeKind::Sync, "sync", {}, 0x385},
    {RuntimeKind::Jorv, "jorv", {}, 0xE03C7E},
    {RuntimeKind::Transformer, "transformer", {}, 0x7C000},
    {RuntimeKind::Zavk, "zavk", {"zavk-levelized", "zavk-v2"}, 0x181040},
}};

// Indexed by capability code.
constexpr std::array<std::string_view, 24> kCapabilityNames = {
    "rate_activation",
    "event_driven",
    "spiking",
    "oscillator",
    "realtime_delay",
    "stdp",
    "experiment",
    "low_rank_adapter",
    "softmax_readout",
    "construct_cmod",
    "prediction",
    "multimodal",
    "recorder",
    "realtime",
    "token_sequence",
    "embedding_io",
    "autoregressive",
    "kv_cache",
    "transformer_training",
    "representation_search",
    "compiled_graph",
    "relational_field",
    "virtualized_route",
    "clearance_homeostasis",
};

// With 24 names this is 0xFFFFFF. The assertion below then stops the build when a kind's mask uses
// a bit without a name, such as bit 24.
constexpr std::uint64_t kKnownCapabilities = (std::uint64_t{1} << kCapabilityNames.size()) - 1;
static_assert([] {
    for (const KindEntry& entry : kKinds) {
        if ((entry.capabilities & ~kKnownCapabilities) != 0) {
            return false;
        }
    }
    return true;
}());

// Points into the constant table, so the result stays valid; null for a value outside the table,
// which a cast to the enum can produce.
const KindEntry* findKind(RuntimeKind kind) {
    for (const KindEntry& entry : kKinds) {
        if (entry.kind == kind) {
            return &entry;
        }
    }
    return nullptr;
}

std::string joinedKindNames() {
    std::string joined;
    for (const std::string& name : runtimeKindNames()) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined += name;
    }
    return joined;
}

}  // namespace

RuntimeKind runtimeKindFromName(std::string_view name) {
    for (const KindEntry& entry : kKinds) {
        if (entry.name == name) {
            return entry.kind;
        }
        for (const std::string_view alias : entry.aliases) {
            // Without the empty test an empty name would match the unused alias slots of the first
            // kind and come out as Sync.
            if (!alias.empty() && alias == name) {
                return entry.kind;
            }
        }
    }
    throw std::invalid_argument("unknown runtime '" + std::string(name) + "' (expected " + joinedKindNames() +
                                ")");
}

std::string runtimeKindName(RuntimeKind kind) {
    const KindEntry* entry = findKind(kind);
    // An alias is not restored: "zavk-v2" parses to Zavk, whose name is "zavk".
    return entry != nullptr ? std::string(entry->name) : "unknown";
}

std::vector<std::string> runtimeKindNames() {
    std::vector<std::string> names;
    for (const KindEntry& entry : kKinds) {
        names.emplace_back(entry.name);
        for (const std::string_view alias : entry.aliases) {
            if (!alias.empty()) {
                names.emplace_back(alias);
            }
        }
    }
    return names;
}

std::uint64_t runtimeCapabilityMask(RuntimeKind kind) {
    const KindEntry* entry = findKind(kind);
    return entry != nullptr ? entry->capabilities : 0;
}

std::string capabilityName(std::uint8_t code) {
    return code < kCapabilityNames.size() ? std::string(kCapabilityNames[code]) : "unknown";
}

std::uint32_t isKnownCapability(std::uint8_t code) {
    return code < kCapabilityNames.size() ? 1 : 0;
}

}  // namespace Trelvik::Core::Runtime
