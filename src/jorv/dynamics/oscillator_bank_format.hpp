#pragma once
// Layout of the "JORVOSC2" blob of an OscillatorBank: the magic, u64 oscillator count N, int64
// coupling period (ns), u64 coupling steps taken, byte couplingActive (0/1), then N records of 36
// bytes in index order: u32 id, f64 frequency, f64 phase, f64 amplitude, f64 phase offset. Couplings
// and per-neuron lists are not stored: the loading bank must have been built with the same ones.

#include <cstddef>
#include <string_view>

namespace Trelvik::Core::Jorv {

inline constexpr std::string_view kOscillatorBankMagic{"JORVOSC2", 8};

inline constexpr std::size_t kOscillatorBankHeaderBytes = 8 + 8 + 8 + 8 + 1;

inline constexpr std::size_t kOscillatorRecordBytes = 4 + 8 + 8 + 8 + 8;

}  // namespace Trelvik::Core::Jorv
