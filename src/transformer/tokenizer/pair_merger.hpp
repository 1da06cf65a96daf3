#pragma once
// Byte-pair merging of a text, chunk by chunk. Each round takes, among the adjacent pairs that have a
// merge, the one with the lowest merged id, and replaces its occurrences from left to right without
// overlap; pairs that a round creates are considered from the next round on. Rounds repeat until no
// pair merges. Whitespace, which bounds the chunks, is the classic locale's space set: 0x09 to 0x0D and
// 0x20; bytes of 0x80 and above never are.
//
// The rounds run over a linked list of the chunk's tokens; the candidate pairs, ordered by (merged id,
// position), are the byte pairs radix-sorted once plus a heap of the pairs that merges create, so a
// chunk of n bytes costs O(n log n) rather than a rescan per round. Stale candidates are recognised by
// per-token versions. A chunk must be shorter than 2^32 - 1 bytes (std::length_error).
// Immutable after construction; encode may run on any number of threads at once.

#include <cstdint>
#include <span>
#include <vector>

#include "transformer/tokenizer/subword_merge.hpp"

namespace Trelvik::Core::Quelna {

class PairMerger {
public:
    // A pair named by several merges keeps the first, lowest, id.
    explicit PairMerger(std::span<const SubwordMerge> merges);

    // Appends the ids of bytes to out, merging each chunk (a maximal run of whitespace or of
    // non-whitespace bytes) on its own, so no token spans a whitespace boundary.
    void encode(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& out) const;

private:
    struct Workspace;

    void mergeChunk(std::span<const std::uint8_t> chunk, Workspace& workspace,
                    std::vector<std::uint32_t>& out) const;

    // The merged id of a pair, or 0 (never a merged id) when the pair has no merge.
    std::uint32_t mergedId(std::uint32_t left, std::uint32_t right) const noexcept;

    // Open addressing with linear probing over a power-of-two table at most half full; a slot whose
    // id is 0 is empty.
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t id = 0;
    };
    std::vector<Slot> slots_;
    std::uint32_t shift_ = 64;
};

}  // namespace Trelvik::Core::Quelna
