#pragma once
// The rules of src/layers.txt as values: each listed folder's line (its rank), the folders that stand
// apart with what they may include, and the judgement of one include from folder to folder. Folders are
// paths relative to src/ with '/' separators; a folder without a line of its own counts as its longest
// listed parent.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Trelvik::Core::Quelna::Layers {

struct LayerRules {
    std::map<std::string, int> rankOf;                      // listed folder -> line, 0 at the bottom
    std::map<std::string, std::set<std::string>> apart;     // folder apart -> the folders it may include
};

// Throws std::runtime_error "layer file line <n>: <why>" for a folder listed twice or an empty "apart" line.
LayerRules parseLayerRules(std::string_view text);

// The listed folder that `folder` counts as: itself, else its longest listed parent; none when no
// parent is listed.
std::optional<std::string> listedFolder(const LayerRules& rules, std::string_view folder);

// Why an include from a file in `from` of a file in `to` breaks the order; none when it keeps it.
std::optional<std::string> includeViolation(const LayerRules& rules, std::string_view from, std::string_view to);

}  // namespace Trelvik::Core::Quelna::Layers
