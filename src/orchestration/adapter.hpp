#pragma once
// The adapter counterparts of IEngine and IEngineFactory: an adapter transforms a payload on its way
// along a connection. No adapter is implemented and no operation registers an adapter factory, so a
// system that declares an adapter fails resolution; the interfaces keep the registry and the scheduler
// ready for one. A LiveAdapter owns each adapter; the scheduler keeps non-owning pointers.

#include <array>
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

// What the scheduler hands to a transform besides the input payload.
struct AdapterContext {
    TensorStore* store = nullptr;  // not owned
    std::int64_t modelTime = 0;
    std::uint64_t adapterEpoch = 0;
    std::vector<MessageId> parents;  // the consumed message for message work, else empty
    std::uint64_t engineEpoch = 0;   // of the publishing engine
};

struct AdapterResult {
    std::optional<PayloadHandle> output;  // none: the publication is skipped
    // Joined as "adapter:" + [0] + ":" + [1] + ":" + [2] into the publication's new provenance.
    std::array<std::string, 3> provenance;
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
