#pragma once
// The records of one declared system: engines with their ports, adapters, connections, report contracts
// and proposal returns. Plain values without behaviour; validation lives in validator.hpp and the
// canonical byte form in canonical_ir.hpp. Every enumeration is one byte whose codes are fixed: they
// are written into the canonical encoding, the capability evidence and embedding-space keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/id.hpp"

namespace Trelvik::Core::Orchestration {

enum class EngineKind : std::uint8_t { Sync = 0, Jorv = 1, Transformer = 2, Zavk = 3, Tool = 4 };

enum class PortDirection : std::uint8_t { Input = 0, Output = 1 };

enum class DType : std::uint8_t {
    Bool = 0,
    UInt8 = 1,
    Int32 = 2,
    Int64 = 3,
    Float16 = 4,
    BFloat16 = 5,
    Float32 = 6,
    Float64 = 7,
};

enum class ClockDomain : std::uint8_t { External = 0, Sync = 1, Jorv = 2, Token = 3, Zavk = 4 };

// Codes 0-2 preserve the shape; 3-5 are parameterized and need a weight hash. Code 5 has no keyword.
enum class AdapterKind : std::uint8_t {
    Identity = 0,
    Cast = 1,
    Reshape = 2,
    Linear = 3,
    Mlp = 4,
    LowRank = 5,
};

enum class OverflowPolicy : std::uint8_t {
    Block = 0,
    Latest = 1,
    DropOldest = 2,
    DropNewest = 3,
    Coalesce = 4
};

enum class SchedulingPolicy : std::uint8_t { Deterministic = 0 };

enum class FailurePolicy : std::uint8_t { StopSystem = 0, IsolateEngine = 1, Fallback = 2 };

// Where a declared item stands; lines and columns count from 1. The empty location is ("", 0, 0).
struct SourceLocation {
    std::string file;
    std::int32_t line = 0;
    std::int32_t column = 0;

    friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

// ENGINE.PORT
struct EndpointSpec {
    std::string engine;
    std::string port;

    friend bool operator==(const EndpointSpec&, const EndpointSpec&) = default;
};

struct PortSpec;

// The identity of the vector space an "Embedding" port carries. `id` is the embedding-space id that
// canonicalKey() computes; both operations are defined with the canonical encoding.
struct EmbeddingSpaceId {
    std::string model;
    std::string tokenizer;
    std::string pooling;
    std::string normalization;
    std::string metric;
    std::uint64_t dimension = 0;
    DType dtype = DType::Float32;
    std::string projection;
    std::string lora;
    std::string id;

    // Lowercase hex, without leading zeros, of stableHash64 of the "embedding-space-v1;model=..." key
    // built from every field but `id`.
    std::string canonicalKey() const;
    // All naming fields set, dimension and dtype matching the port, and `id` equal to canonicalKey().
    bool isConsistentWith(const PortSpec& port) const;

    friend bool operator==(const EmbeddingSpaceId&, const EmbeddingSpaceId&) = default;
};

struct PortSpec {
    std::string id;
    PortDirection direction = PortDirection::Input;
    std::string schema;
    std::vector<std::uint64_t> shape;
    DType dtype = DType::Float32;
    ClockDomain clock = ClockDomain::External;
    SourceLocation location;
    std::optional<EmbeddingSpaceId> embedding;

    friend bool operator==(const PortSpec&, const PortSpec&) = default;
};

// Parsed and kept, but never encoded: LoRA entries do not reach the graph hash.
struct LoraSpec {
    std::string id;
    std::uint32_t rank = 0;
    double alpha = 0.0;
    std::vector<std::string> targets;
    std::string artifactHash;
    bool reservedFlag = true;

    friend bool operator==(const LoraSpec&, const LoraSpec&) = default;
};

struct EngineSpec {
    std::string id;
    EngineKind kind = EngineKind::Sync;
    std::string configHash;
    std::vector<PortSpec> ports;
    SourceLocation location;
    std::uint32_t semanticApiVersion = 1;
    std::vector<std::string> requiredCapabilities;
    std::vector<LoraSpec> loras;

    friend bool operator==(const EngineSpec&, const EngineSpec&) = default;
};

struct AdapterSpec {
    std::string id;
    AdapterKind kind = AdapterKind::Identity;
    PortSpec input;
    PortSpec output;
    std::string configHash;
    bool stateful = false;
    SourceLocation location;
    std::uint32_t semanticApiVersion = 1;
    std::vector<std::string> requiredCapabilities;
    std::uint8_t variant = 0;
    std::int64_t latencyNs = 0;
    std::string weightHash;
    std::string reservedText;
    bool lowRankOverlay = false;

    friend bool operator==(const AdapterSpec&, const AdapterSpec&) = default;
};

struct ConnectionSpec {
    std::string id;
    EndpointSpec from;
    EndpointSpec to;
    std::optional<std::string> through;
    std::int64_t delayNs = 0;
    std::optional<std::uint64_t> queueCapacity;
    std::optional<OverflowPolicy> overflow;
    SourceLocation location;
    bool realtimeLossy = false;
    std::uint8_t reserved1 = 0;
    std::uint8_t reserved2 = 0;

    friend bool operator==(const ConnectionSpec&, const ConnectionSpec&) = default;
};

struct ReportContractSpec {
    std::string id;
    std::string transformerEngine;
    std::vector<EndpointSpec> inputs;
    std::vector<std::string> vocabulary;
    std::string uncertain;
    std::uint32_t maxTokens = 0;
    double minimumConfidence = 0.0;
    double minimumStability = 0.0;
    SourceLocation location;

    friend bool operator==(const ReportContractSpec&, const ReportContractSpec&) = default;
};

struct ProposalReturnSpec {
    std::string id;
    std::string reportContract;
    EndpointSpec target;
    std::vector<std::string> tasks;
    std::int64_t ttlNs = 0;
    SourceLocation location;

    friend bool operator==(const ProposalReturnSpec&, const ProposalReturnSpec&) = default;
};

struct SystemSpec {
    std::string name;
    std::vector<EngineSpec> engines;
    std::vector<AdapterSpec> adapters;
    std::vector<ConnectionSpec> connections;
    SchedulingPolicy scheduling = SchedulingPolicy::Deterministic;
    FailurePolicy failurePolicy = FailurePolicy::StopSystem;
    std::optional<std::string> fallbackEngine;
    std::uint8_t reserved = 0;
    std::vector<ReportContractSpec> reportContracts;
    std::vector<ProposalReturnSpec> proposalReturns;

    friend bool operator==(const SystemSpec&, const SystemSpec&) = default;
};

}  // namespace Trelvik::Core::Orchestration
