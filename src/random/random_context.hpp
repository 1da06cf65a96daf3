#pragma once
// The single source of randomness of a window engine: any number of independent splitmix64 streams,
// each addressed by (name, index) and created on first use from deriveStreamSeed. Consumers copy a
// stream's raw state, draw from the copy and report the state they ended at; advanceToRawState then
// accounts for every draw in between by the stream's mode (count, record or check against a replay
// log). The context is saved as and restored from the "RNDCTX1" blob. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "random/random_stream.hpp"
#include "random/split_mix64.hpp"

namespace Trelvik::Core::Runtime {

class RandomContext {
public:
    explicit RandomContext(std::uint64_t masterSeed) : masterSeed_(masterSeed) {}

    std::uint64_t masterSeed() const { return masterSeed_; }
    std::size_t streamCount() const { return streams_.size(); }

    // The stream (name, index), created if absent. The reference stays valid until restore or the
    // context's destruction.
    const RandomStream& stream(std::string_view name, std::uint64_t index);
    std::uint64_t rawState(std::string_view name, std::uint64_t index) { return stream(name, index).state; }

    // Steps the stream until its state equals `target`, handling each draw by the stream's mode. Throws
    // std::logic_error "RandomContext raw state is not a reachable batch" when more than 10^9 draws
    // lie between (a target behind the state counts as unreachable), ReplayExhausted or
    // std::runtime_error "RandomContext replay differs from generated stream: <name>" for a replay
    // stream. Draws stepped before a failure stay applied.
    void advanceToRawState(std::string_view name, std::uint64_t index, std::uint64_t target);

    // The stream (name, index), created if absent, for a consumer that advances it often (one stream
    // per neuron, every window): advanceStream then spares the lookup by name. The reference stays
    // valid until restore or the context's destruction.
    RandomStream& streamForAdvance(std::string_view name, std::uint64_t index) {
        return findOrCreate(name, index);
    }
    // advanceToRawState on a stream of this context taken from streamForAdvance under `name`. A counted
    // stream within reach only takes the target state, so that case stays inline.
    void advanceStream(RandomStream& stream, std::string_view name, std::uint64_t target) {
        if (advancesInPlace(stream, target)) {
            stream.state = target;
            return;
        }
        advanceStepwise(stream, name, target);
    }
    // Whether advanceStream to `target` only sets the stream's state: it then touches nothing else and
    // cannot throw, so distinct streams may be advanced on several threads at once.
    static bool advancesInPlace(const RandomStream& stream, std::uint64_t target) {
        return stream.mode == RandomStreamMode::none && withinCountedReach(stream.state, target);
    }
    // Whether a counted stream at `state` reaches `target` in one advance.
    static bool withinCountedReach(std::uint64_t state, std::uint64_t target) {
        return (target - state) * kSplitMixGammaInverse <= kMaxBatchDraws;
    }

    // The "RNDCTX1" blob.
    std::vector<std::uint8_t> snapshot() const;
    // Replaces the master seed and every stream from an "RNDCTX1" blob that must be consumed exactly;
    // false leaves the context untouched.
    bool restore(std::span<const std::uint8_t> blob);

private:
    // The most draws one advance may account for; a larger distance is a target behind the state.
    static constexpr std::uint64_t kMaxBatchDraws = 1'000'000'000;

    void advanceStepwise(RandomStream& stream, std::string_view name, std::uint64_t target);

    struct StreamKey {
        std::string name;
        std::uint64_t index = 0;
    };
    struct StreamKeyView {
        std::string_view name;
        std::uint64_t index = 0;
    };
    struct StreamKeyHash {
        using is_transparent = void;
        std::size_t operator()(const StreamKey& key) const {
            return (*this)(StreamKeyView{key.name, key.index});
        }
        std::size_t operator()(const StreamKeyView& key) const;
    };
    struct StreamKeyEqual {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return a.index == b.index && std::string_view(a.name) == std::string_view(b.name);
        }
    };
    using StreamMap = std::unordered_map<StreamKey, RandomStream, StreamKeyHash, StreamKeyEqual>;

    RandomStream& findOrCreate(std::string_view name, std::uint64_t index);
    static bool readStreams(std::span<const std::uint8_t> blob, std::uint64_t& masterSeed,
                            StreamMap& streams);

    std::uint64_t masterSeed_;
    StreamMap streams_;
};

}  // namespace Trelvik::Core::Runtime
