#pragma once
// The fenced code blocks of a Markdown text: each block's info string (the text after the opening
// fence), its body and the line of its opening fence. Only fences of three backticks at the start of a
// line count; an unclosed block runs to the end of the text and is returned with `closed` false, so a
// test can refuse it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Trelvik::Core::Quelna::Testing {

struct DocBlock {
    std::string info;
    std::string body;
    std::size_t line = 0;  // 1-based line of the opening fence
    bool closed = true;
};

inline std::vector<DocBlock> fencedBlocks(std::string_view text) {
    constexpr std::string_view kFence = "```";
    std::vector<DocBlock> blocks;
    bool inside = false;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNumber;
        if (line.substr(0, kFence.size()) == kFence) {
            if (inside) {
                inside = false;
                continue;
            }
            inside = true;
            blocks.push_back({std::string(line.substr(kFence.size())), {}, lineNumber, false});
            continue;
        }
        if (inside) {
            blocks.back().body.append(line);
            blocks.back().body += '\n';
        }
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i].closed = !inside || i + 1 < blocks.size();
    }
    return blocks;
}

}  // namespace Trelvik::Core::Quelna::Testing
