// Subword (byte-pair) encoding with a merge list of about 10k merges: a 6 KB prose-like text, and a
// single run of hex digits of 1 to 8 KB (report prompts carry such runs), whose growth with the run's
// length shows the per-chunk cost.

#include "transformer/tokenizer/subword_tokenizer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace Trelvik::Core::Quelna {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Builds merges that produce given byte strings, reusing the tokens it already has.
class MergeListBuilder {
public:
    // Ids 0 to 255 stand for the single bytes, so a one-byte string is known before the first
    // join.
    MergeListBuilder() {
        for (int b = 0; b < 256; ++b) {
            ids_[std::string(1, static_cast<char>(b))] = static_cast<std::uint32_t>(b);
        }
    }

    // Merges left and right (both known tokens) unless their join is a token already.
    std::uint32_t join(const std::string& left, const std::string& right) {
        const std::string joined = left + right;
        // A join that yields known bytes adds no merge and returns the earlier id, even when it
        // was first reached through a different split.
        if (const auto found = ids_.find(joined); found != ids_.end()) {
            return found->second;
        }
        // The merge at index n gets id 256 + n. The 256 hex pairs come first, so "00" is 256 and
        // "ff" is 511. Appending to merges_ and recording the id must stay together, or later ids
        // drift from the list positions.
        const auto id = static_cast<std::uint32_t>(256 + merges_.size());
        // at() throws std::out_of_range for a part that is not yet a token, so parts must be
        // joined before the strings built on them.
        merges_.push_back(
            {ids_.at(left), ids_.at(right), std::vector<std::uint8_t>(joined.begin(), joined.end())});
        ids_[joined] = id;
        return id;
    }

    // A word grown one byte at a time from the left, as training on it would.
    void word(const std::string& text) {
        // Needs a non-empty word; makeWords gives each word at least one syllable.
        std::string prefix(1, text[0]);
        for (std::size_t i = 1; i < text.size(); ++i) {
            // "rate" asks for r+a, ra+t and rat+e. Each joined prefix is a token by the time it
            // serves as the left part, and words with a common start share those merges.
            join(prefix, std::string(1, text[i]));
            prefix += text[i];
        }
    }

    std::size_t size() const { return merges_.size(); }
    // Moves the list out, so this must be the last use of the builder.
    std::vector<SubwordMerge> take() { return std::move(merges_); }

private:
    std::vector<SubwordMerge> merges_;
    std::map<std::string, std::uint32_t> ids_;
};

std::vector<std::string> makeWords(std::mt19937& random, std::size_t count) {
    static constexpr std::string_view kSyllables[] = {
        "re",  "port", "state", "in",   "put", "con", "tract", "la",  "bel", "spike", "rate", "ex",
        "pec", "ted",  "ta",    "tion", "val", "ue",  "mo",    "del", "sig", "nal",   "pro",  "cess"};
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word;
        const std::size_t syllables = 1 + random() % 4;
        for (std::size_t s = 0; s < syllables; ++s) {
            word += kSyllables[random() % std::size(kSyllables)];
        }
        words.push_back(word);
    }
    return words;
}

std::string hexRun(std::mt19937& random, std::size_t length) {
    std::string run;
    for (std::size_t i = 0; i < length; ++i) {
        run += kHexDigits[random() % 16];
    }
    return run;
}

struct Corpus {
    SubwordTokenizer tokenizer;
    std::string text;
};

// Built on the first call and then shared. The order of the steps matters twice: longer tokens
// need their parts, and every step draws from the same generator, so a moved or added draw changes
// all that follows.
const Corpus& corpus() {
    static const Corpus built = [] {
        std::mt19937 random(2026);
        MergeListBuilder builder;
        for (const char high : kHexDigits) {
            for (const char low : kHexDigits) {
                builder.join(std::string(1, high), std::string(1, low));
            }
        }
        std::vector<std::string> quads;
        // Counts draws, not distinct quads: a repeat adds no merge but still goes into the list.
        // Both halves are among the pairs joined above.
        while (quads.size() < 3000) {
            const std::string quad = hexRun(random, 4);
            builder.join(quad.substr(0, 2), quad.substr(2));
            quads.push_back(quad);
        }
        for (int i = 0; i < 800; ++i) {
            builder.join(quads[random() % quads.size()], quads[random() % quads.size()]);
        }
        const std::vector<std::string> words = makeWords(random, 2500);
        for (const std::string& word : words) {
            builder.word(word);
            // Tested between words, so the last word can overshoot the limit. The hex steps give
            // at most 256 + 3000 + 800 = 4056 merges, and the words supply the rest.
            if (builder.size() >= 10000) {
                break;
            }
        }
        Corpus made{SubwordTokenizer(builder.take()), {}};
        // Draws from all the words, including those after the break above, so some text words may
        // have had no merges grown for them.
        while (made.text.size() < 6144) {
            made.text += words[random() % words.size()];
            // One draw decides the separator: a newline, a comma or a 16-digit hex literal in 1 of
            // 16 cases each, a plain space in the other 13.
            const auto after = random() % 16;
            made.text += after == 0   ? "\n"
                         : after == 1 ? ", "
                         : after == 2 ? " 0x" + hexRun(random, 16) + " "
                                      : " ";
        }
        return made;
    }();
    return built;
}

void encodeBenchmark(benchmark::State& state, const std::string& text) {
    // Fetched before the timed loop, so building the corpus is not measured.
    const SubwordTokenizer& tokenizer = corpus().tokenizer;
    std::size_t tokens = 0;
    for (auto _ : state) {
        const TokenizerEncoding encoding = tokenizer.encode(text, {});
        // Overwritten on each pass, so the counter reports the tokens of one encoding, not a sum.
        tokens = encoding.ids.size();
        benchmark::DoNotOptimize(encoding.ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["merges"] = static_cast<double>(tokenizer.merges().size());
    state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_SubwordEncodeText(benchmark::State& state) {
    encodeBenchmark(state, corpus().text);
}
BENCHMARK(BM_SubwordEncodeText)->Unit(benchmark::kMicrosecond);

void BM_SubwordEncodeHexRun(benchmark::State& state) {
    // Reseeded for each length, with one draw per digit, so the 1024-digit run is the start of the
    // 8192-digit one and the lengths compare like with like.
    std::mt19937 random(7);
    const std::string run = hexRun(random, static_cast<std::size_t>(state.range(0)));
    encodeBenchmark(state, run);
    state.SetComplexityN(state.range(0));
}
// Runs 1024, 2048, 4096 and 8192 digits; Complexity() without an argument fits the growth curve
// that matches the times best.
BENCHMARK(BM_SubwordEncodeHexRun)
    ->RangeMultiplier(2)
    ->Range(1024, 8192)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

}  // namespace
}  // namespace Trelvik::Core::Quelna
