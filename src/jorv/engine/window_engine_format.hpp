#pragma once
// Layout of the "JORVWEN5" blob of a WindowEngine (N neurons), little-endian throughout:
//   magic; u64 N; N states (six 8-byte fields each: membrane, adaptation, clearance, last_update,
//   refractory_until, candidate_bound); u64 L and the L-byte "RNDCTX1" random streams; N candidates
//   (int64 time, f64 bound, u64 handle; no count); u64 F and F fire records (24 bytes, fireLog order);
//   the five u64 counters (windows, events, processed, evaluated, accepted); u64 S and the S-byte
//   "JORVSYN1" graph; u64 firing count and the 56-byte firing records; heterogeneous byte (0/1);
//   u64 J and J observer events (64-byte event records); u64 observer cursor; u64 B and the B-byte
//   event store blob, which ends the blob.
// Firing record: f64 hazard, hazard_beta, threshold, adaptation_coupling, stochastic_scale, max_hazard,
// byte deterministic, 7 zero bytes.

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Jorv {

inline constexpr std::string_view kWindowEngineMagic{"JORVWEN5", 8};

inline constexpr std::size_t kEngineStateBytes = 48;
inline constexpr std::size_t kEngineCandidateBytes = 24;
inline constexpr std::size_t kEngineFiringBytes = 56;

}  // namespace Trelvik::Core::Jorv
