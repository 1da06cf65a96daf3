/*
 * Keeps the streams in a hash map and moves each by converting a target state into a number of
 * splitmix64 steps, which works because every draw adds the same constant to the state.
 * findOrCreate seeds a stream on first access, advanceStepwise computes the step count, and
 * stepDraws applies it according to the mode. snapshot writes the seed and the streams in sorted
 * order, and restore parses such a blob completely before it replaces any member.
 */
#include "random/random_context.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "orchestration/encoding/byte_append.hpp"
#include "orchestration/encoding/byte_cursor.hpp"
#include "orchestration/encoding/stable_hash.hpp"
#include "random/random_context_format.hpp"
#include "random/replay_exhausted.hpp"
#include "random/split_mix64.hpp"

namespace Trelvik::Core::Runtime {
namespace {

using Orchestration::ByteCursor;

// The caller has already stepped the state when this runs. A differing draw also counts as
// consumed, because the position moves before the comparison; on exhaustion the position stays at
// the end of the log.
void checkReplayDraw(RandomStream& stream, std::string_view name, std::uint64_t output) {
    if (stream.replayPosition >= stream.recorded.size()) {
        throw ReplayExhausted("RandomContext replay exhausted: " + std::string(name));
    }
    const std::uint64_t expected = stream.recorded[stream.replayPosition];
    ++stream.replayPosition;
    if (expected != output) {
        throw std::runtime_error("RandomContext replay differs from generated stream: " + std::string(name));
    }
}

void stepDraws(RandomStream& stream, std::string_view name, std::uint64_t count) {
    switch (stream.mode) {
        case RandomStreamMode::none:
            // Counted draws leave no trace besides the state, which one step of count x gamma reaches.
            stream.state += count * kSplitMixGamma;
            return;
        case RandomStreamMode::record:
            // Reserving first makes an allocation failure surface before the state moves, and the
            // push_back calls below then cannot reallocate, so the state and the log stay in step.
            stream.recorded.reserve(stream.recorded.size() + count);
            for (std::uint64_t i = 0; i < count; ++i) {
                stream.recorded.push_back(splitMixNext(stream.state));
            }
            return;
        case RandomStreamMode::replay:
            for (std::uint64_t i = 0; i < count; ++i) {
                checkReplayDraw(stream, name, splitMixNext(stream.state));
            }
            return;
    }
}

bool readStreamRecord(ByteCursor& cursor, std::string& name, std::uint64_t& index, RandomStream& stream) {
    std::uint32_t nameLength = 0;
    std::span<const std::uint8_t> nameBytes;
    std::uint8_t mode = 0;
    std::uint64_t drawCount = 0;
    if (!cursor.readLe32(nameLength) || !cursor.readBytes(nameLength, nameBytes) || !cursor.readLe64(index) ||
        !cursor.readLe64(stream.state) || !cursor.readU8(mode) || !cursor.readLe64(stream.replayPosition) ||
        !cursor.readLe64(drawCount)) {
        return false;
    }
    // Dividing the bytes left, rather than multiplying drawCount by 8, cannot overflow and rejects
    // a huge count before the resize allocates: 20 bytes left admit at most 2 draws. A replay
    // position equal to the count is valid and means the log is used up.
    if (drawCount > cursor.remaining() / 8 || stream.replayPosition > drawCount ||
        mode > static_cast<std::uint8_t>(RandomStreamMode::replay)) {
        return false;
    }
    name.assign(nameBytes.begin(), nameBytes.end());
    stream.mode = static_cast<RandomStreamMode>(mode);
    // The count fits the bytes left, so every draw reads.
    stream.recorded.resize(drawCount);
    for (std::uint64_t& draw : stream.recorded) {
        cursor.readLe64(draw);
    }
    return true;
}

}  // namespace

// StreamKey hashes through this overload too, as the transparent lookup needs: a view and the
// owning key equal to it must land in the same bucket. The outer mix spreads neighbouring indices
// of one name.
std::size_t RandomContext::StreamKeyHash::operator()(const StreamKeyView& key) const {
    return splitMix64(splitMix64(Orchestration::stableHash64(key.name)) ^ key.index);
}

const RandomStream& RandomContext::stream(std::string_view name, std::uint64_t index) {
    return findOrCreate(name, index);
}

RandomStream& RandomContext::findOrCreate(std::string_view name, std::uint64_t index) {
    // Looking up by view builds no std::string on a hit; only a miss copies the name.
    const auto found = streams_.find(StreamKeyView{name, index});
    if (found != streams_.end()) {
        return found->second;
    }
    RandomStream created;
    created.state = deriveStreamSeed(masterSeed_, name, index);
    // An unordered_map keeps its elements in place when it rehashes, so references handed out
    // earlier survive this insertion.
    return streams_.emplace(StreamKey{std::string(name), index}, std::move(created)).first->second;
}

void RandomContext::advanceToRawState(std::string_view name, std::uint64_t index, std::uint64_t target) {
    advanceStream(findOrCreate(name, index), name, target);
}

void RandomContext::advanceStepwise(RandomStream& s, std::string_view name, std::uint64_t target) {
    // Undoes the multiplication by gamma modulo 2^64. A target three draws ahead differs by 3 x
    // gamma and gives 3; one draw behind, the difference wraps and gives 2^64 - 1, which the limit
    // below rejects.
    const std::uint64_t count = (target - s.state) * kSplitMixGammaInverse;
    if (count > kMaxBatchDraws) {
        throw std::logic_error("RandomContext raw state is not a reachable batch");
    }
    stepDraws(s, name, count);
    if (s.state != target) {
        throw std::logic_error("RandomContext raw batch accounting failed");
    }
}

std::vector<std::uint8_t> RandomContext::snapshot() const {
    // Sorting pointers avoids copying the recorded draws. The map's own order is unspecified, so
    // without the sort equal contexts could save different bytes.
    std::vector<const StreamMap::value_type*> ordered;
    ordered.reserve(streams_.size());
    for (const auto& entry : streams_) {
        ordered.push_back(&entry);
    }
    // std::string compares its bytes as unsigned char, so a prefix sorts before its extensions.
    std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        if (a->first.name != b->first.name) {
            return a->first.name < b->first.name;
        }
        return a->first.index < b->first.index;
    });
    // Checked before the narrowing cast, which would otherwise write a count smaller than the
    // number of records that follow.
    if (ordered.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("RandomContext holds too many streams to save");
    }

    std::vector<std::uint8_t> out(kRandomContextMagic.begin(), kRandomContextMagic.end());
    Orchestration::appendLe64(out, masterSeed_);
    Orchestration::appendLe32(out, static_cast<std::uint32_t>(ordered.size()));
    for (const auto* entry : ordered) {
        const std::string& name = entry->first.name;
        const RandomStream& s = entry->second;
        if (name.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::length_error("RandomContext stream name is too long to save");
        }
        Orchestration::appendLe32(out, static_cast<std::uint32_t>(name.size()));
        out.insert(out.end(), name.begin(), name.end());
        Orchestration::appendLe64(out, entry->first.index);
        Orchestration::appendLe64(out, s.state);
        Orchestration::appendU8(out, static_cast<std::uint8_t>(s.mode));
        Orchestration::appendLe64(out, s.replayPosition);
        Orchestration::appendLe64(out, s.recorded.size());
        for (const std::uint64_t draw : s.recorded) {
            Orchestration::appendLe64(out, draw);
        }
    }
    return out;
}

bool RandomContext::readStreams(std::span<const std::uint8_t> blob, std::uint64_t& masterSeed,
                                StreamMap& streams) {
    ByteCursor cursor(blob);
    std::uint32_t streamCount = 0;
    if (!cursor.readExpected(kRandomContextMagic) || !cursor.readLe64(masterSeed) ||
        !cursor.readLe32(streamCount)) {
        return false;
    }
    for (std::uint32_t i = 0; i < streamCount; ++i) {
        StreamKey key;
        RandomStream s;
        if (!readStreamRecord(cursor, key.name, key.index, s)) {
            return false;
        }
        // A repeated (name, index) rejects the whole blob, while records out of sorted order are
        // accepted.
        if (!streams.emplace(std::move(key), std::move(s)).second) {
            return false;
        }
    }
    return cursor.atEnd();
}

bool RandomContext::restore(std::span<const std::uint8_t> blob) {
    // readStreams may fill its outputs and still fail, say on the third record after two good
    // ones, so it gets locals that are then discarded.
    std::uint64_t masterSeed = 0;
    StreamMap streams;
    if (!readStreams(blob, masterSeed, streams)) {
        return false;
    }
    masterSeed_ = masterSeed;
    streams_ = std::move(streams);
    return true;
}

}  // namespace Trelvik::Core::Runtime
