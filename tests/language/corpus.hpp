#pragma once
// The corpus of complete circuit-language programs under tests/language/corpus/: realistic networks,
// modules, constructs, controllers, sources and experiments that every stage of the language (parser,
// analyzer, topology builder) is tested against. `corpusText` reads one program by its file name.

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace Trelvik::Core::Quelna::Testing {

inline constexpr std::array<std::string_view, 10> kCorpusPrograms{
    "reflex_arc.quelna",       "visual_cortex.quelna", "winner_take_all.quelna", "working_memory.quelna",
    "language_readout.quelna", "gated_router.quelna",  "sensor_fusion.quelna",   "lesion_experiment.quelna",
    "adapter_finetune.quelna", "place_cells.quelna",
};

// The program's text; an unreadable file fails the calling test and gives an empty text.
inline std::string corpusText(std::string_view file) {
    const std::string path = std::string(QUELNA_SOURCE_DIR "/tests/language/corpus/") + std::string(file);
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace Trelvik::Core::Quelna::Testing
