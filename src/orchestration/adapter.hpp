#pragma once
// The contract of a running adapter: a transformation that the scheduler applies to a payload on its way
// through a connection. An adapter is snapshotted before its first transform in a transition and
// restored from that snapshot when the transition fails. The scheduler keeps non-owning pointers only;
// a LiveAdapter owns each adapter. No adapter is implemented and nothing registers an adapter factory,
// so a system that declares an adapter fails resolution; the registry is ready for one.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/engine_records.hpp"
#include "orchestration/message.hpp"
#include "orchestration/payload_handle.hpp"
#include "orchestration/system_spec.hpp"

namespace Trelvik::Core::Orchestration {

class TensorStore;

// What an adapter factory would be handed besides its spec; always null in this system.
struct AdapterServices;

struct AdapterDescriptor {
    std::string identity;
    std::uint32_t semanticApiVersion = 0;
    AdapterKind kind = AdapterKind::Identity;
    std::map<std::string, ProbeEvidence> evidence;  // by capability name
    std::vector<PortSpec> ports;
    bool descriptorFlag = false;
    std::uint8_t descriptorCode = 0;

    friend bool operator==(const AdapterDescriptor&, const AdapterDescriptor&) = default;
};

// What one transform sees besides its input payload.
struct AdapterContext {
    TensorStore* store = nullptr;  // not owned
    std::int64_t modelTime = 0;    // of the work item
    std::uint64_t adapterEpoch = 0;
    std::vector<MessageId> parents;  // the consumed message for message work, else empty
    std::uint64_t engineEpoch = 0;   // of the publishing engine
};

// No output skips the publication. The three texts become the message's provenance
// "adapter:<name>:<version>:<detail>".
struct AdapterResult {
    std::optional<PayloadHandle> output;
    std::string name;
    std::string version;
    std::string detail;
};

class IAdapter {
public:
    virtual ~IAdapter() = default;
    virtual const AdapterDescriptor& descriptor() const = 0;
    // The input port, then the output port.
    virtual const std::vector<PortSpec>& ports() const = 0;
    virtual void start(std::uint64_t epoch) = 0;
    virtual void stop() noexcept = 0;
    virtual AdapterResult transform(const PayloadHandle& input, const AdapterContext& context) = 0;
    virtual std::vector<std::uint8_t> snapshot() const = 0;
    virtual void restore(std::span<const std::uint8_t> bytes) = 0;
};

class IAdapterFactory {
public:
    virtual ~IAdapterFactory() = default;
    virtual AdapterDescriptor descriptor() const = 0;
    virtual ProbeEvidence probeCapability(std::string_view capability) const = 0;
    virtual std::unique_ptr<IAdapter> create(const AdapterSpec& spec, AdapterServices* const& services) = 0;
};

}  // namespace Trelvik::Core::Orchestration
