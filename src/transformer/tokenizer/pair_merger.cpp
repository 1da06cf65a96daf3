#include "transformer/tokenizer/pair_merger.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

namespace Trelvik::Core::Quelna {
namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// A pair of adjacent tokens that has a merge. The key orders candidates by merged id, then by the
// position of the left token, which keeps the chunk's order; the right token is the left one's
// successor, which cannot change while the left token's version stays the same.
struct Candidate {
    std::uint64_t key = 0;  // merged id << 32 | left position
    std::uint32_t leftVersion = 0;
    std::uint32_t rightVersion = 0;

    std::uint32_t mergedId() const noexcept { return static_cast<std::uint32_t>(key >> 32); }
    std::uint32_t left() const noexcept { return static_cast<std::uint32_t>(key); }
};

bool earlier(const Candidate& a, const Candidate& b) noexcept {
    return a.key < b.key;
}

// The heap functions keep the largest first; this puts the lowest key on top.
bool later(const Candidate& a, const Candidate& b) noexcept {
    return a.key > b.key;
}

// The tokens of one chunk as a linked list. A token's version changes whenever it is merged or
// consumed, which invalidates every candidate that names it. Its buffers serve chunk after chunk.
struct ChunkTokens {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> next;
    std::vector<std::uint32_t> previous;
    std::vector<std::uint32_t> versions;

    void reset(std::span<const std::uint8_t> chunk) {
        const auto size = static_cast<std::uint32_t>(chunk.size());
        ids.assign(chunk.begin(), chunk.end());
        versions.assign(size, 0);
        next.resize(size);
        previous.resize(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            next[i] = i + 1 < size ? i + 1 : kNone;
            previous[i] = i == 0 ? kNone : i - 1;
        }
    }

    bool current(const Candidate& candidate) const noexcept {
        const std::uint32_t left = candidate.left();
        return versions[left] == candidate.leftVersion && versions[next[left]] == candidate.rightVersion;
    }

    void merge(const Candidate& candidate) {
        const std::uint32_t left = candidate.left();
        const std::uint32_t right = next[left];
        const std::uint32_t after = next[right];
        ids[left] = candidate.mergedId();
        next[left] = after;
        if (after != kNone) {
            previous[after] = left;
        }
        ++versions[left];
        ++versions[right];
    }
};

// The classic locale's space set; bytes of 0x80 and above are never whitespace.
bool isWhitespace(std::uint8_t byte) {
    return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

std::size_t slotOf(std::uint64_t key, std::uint32_t shift) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
}

// Sorts candidates listed in position order by merged id, keeping position order within an id: a
// least-significant-digit radix sort over the bytes the largest id uses, linear in the count.
void sortByMergedId(std::vector<Candidate>& candidates, std::vector<Candidate>& sorted) {
    if (candidates.size() < 64) {
        std::sort(candidates.begin(), candidates.end(), earlier);
        return;
    }
    std::uint32_t largest = 0;
    for (const Candidate& candidate : candidates) {
        largest = std::max(largest, candidate.mergedId());
    }
    sorted.resize(candidates.size());
    for (std::uint32_t shift = 32; shift < 64 && (largest >> (shift - 32)) != 0; shift += 8) {
        std::array<std::size_t, 257> starts{};
        for (const Candidate& candidate : candidates) {
            ++starts[((candidate.key >> shift) & 0xFF) + 1];
        }
        for (std::size_t digit = 1; digit < starts.size(); ++digit) {
            starts[digit] += starts[digit - 1];
        }
        for (const Candidate& candidate : candidates) {
            sorted[starts[(candidate.key >> shift) & 0xFF]++] = candidate;
        }
        candidates.swap(sorted);
    }
}

}  // namespace

// The buffers of one encode call, reused by each of its chunks.
struct PairMerger::Workspace {
    ChunkTokens tokens;
    std::vector<Candidate> initial;  // the pairs of the chunk's bytes, sorted once
    std::vector<Candidate> created;  // a heap of the pairs that merging creates
    std::vector<Candidate> round;
    std::vector<Candidate> sorted;
};

PairMerger::PairMerger(std::span<const SubwordMerge> merges) {
    if (merges.empty()) {
        return;
    }
    std::size_t capacity = 2;
    for (shift_ = 63; capacity < 2 * merges.size(); capacity *= 2) {
        --shift_;
    }
    slots_.resize(capacity);
    for (std::size_t k = 0; k < merges.size(); ++k) {
        const std::uint64_t key = mergePairKey(merges[k].left, merges[k].right);
        std::size_t at = slotOf(key, shift_);
        while (slots_[at].id != 0 && slots_[at].key != key) {
            at = (at + 1) & (capacity - 1);
        }
        if (slots_[at].id == 0) {
            slots_[at] = {key, static_cast<std::uint32_t>(256 + k)};
        }
    }
}

std::uint32_t PairMerger::mergedId(std::uint32_t left, std::uint32_t right) const noexcept {
    const std::uint64_t key = mergePairKey(left, right);
    for (std::size_t at = slotOf(key, shift_);; at = (at + 1) & (slots_.size() - 1)) {
        if (slots_[at].id == 0 || slots_[at].key == key) {
            return slots_[at].id;
        }
    }
}

void PairMerger::encode(std::span<const std::uint8_t> bytes, std::vector<std::uint32_t>& out) const {
    Workspace workspace;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const bool whitespace = isWhitespace(bytes[start]);
        std::size_t end = start + 1;
        while (end < bytes.size() && isWhitespace(bytes[end]) == whitespace) {
            ++end;
        }
        mergeChunk(bytes.subspan(start, end - start), workspace, out);
        start = end;
    }
}

void PairMerger::mergeChunk(std::span<const std::uint8_t> chunk, Workspace& workspace,
                            std::vector<std::uint32_t>& out) const {
    if (chunk.size() < 2 || slots_.empty()) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        return;
    }
    if (chunk.size() >= kNone) {
        throw std::length_error("subword chunk exceeds 4 GiB");
    }
    ChunkTokens& tokens = workspace.tokens;
    tokens.reset(chunk);
    const auto candidateAt = [&](std::uint32_t left, Candidate& candidate) {
        const std::uint32_t right = tokens.next[left];
        if (right == kNone) {
            return false;
        }
        const std::uint32_t merged = mergedId(tokens.ids[left], tokens.ids[right]);
        if (merged == 0) {
            return false;
        }
        candidate = {(std::uint64_t{merged} << 32) | left, tokens.versions[left], tokens.versions[right]};
        return true;
    };
    // The byte pairs are most candidates and never grow, so a sorted list serves them faster than a heap.
    std::vector<Candidate>& initial = workspace.initial;
    initial.clear();
    for (std::uint32_t left = 0; left + 1 < chunk.size(); ++left) {
        Candidate candidate;
        if (candidateAt(left, candidate)) {
            initial.push_back(candidate);
        }
    }
    sortByMergedId(initial, workspace.sorted);
    std::size_t nextInitial = 0;
    std::vector<Candidate>& created = workspace.created;
    created.clear();
    const auto offer = [&](std::uint32_t left) {
        Candidate candidate;
        if (candidateAt(left, candidate)) {
            created.push_back(candidate);
            std::push_heap(created.begin(), created.end(), later);
        }
    };

    std::vector<Candidate>& round = workspace.round;
    while (nextInitial < initial.size() || !created.empty()) {
        std::uint32_t mergedId = kNone;
        if (nextInitial < initial.size()) {
            mergedId = initial[nextInitial].mergedId();
        }
        if (!created.empty()) {
            mergedId = std::min(mergedId, created.front().mergedId());
        }
        // Take the whole round, in position order, before merging, so pairs it creates wait for the
        // next one.
        round.clear();
        while (nextInitial < initial.size() && initial[nextInitial].mergedId() == mergedId) {
            round.push_back(initial[nextInitial++]);
        }
        const auto fromInitial = static_cast<std::ptrdiff_t>(round.size());
        while (!created.empty() && created.front().mergedId() == mergedId) {
            std::pop_heap(created.begin(), created.end(), later);
            round.push_back(created.back());
            created.pop_back();
        }
        std::inplace_merge(round.begin(), round.begin() + fromInitial, round.end(), earlier);
        for (const Candidate& candidate : round) {
            if (!tokens.current(candidate)) {
                continue;
            }
            tokens.merge(candidate);
            const std::uint32_t left = candidate.left();
            if (tokens.previous[left] != kNone) {
                offer(tokens.previous[left]);
            }
            offer(left);
        }
    }
    for (std::uint32_t i = 0; i != kNone; i = tokens.next[i]) {
        out.push_back(tokens.ids[i]);
    }
}

}  // namespace Trelvik::Core::Quelna
