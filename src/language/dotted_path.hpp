#pragma once
// The text of a dotted path: the segments of an endpoint or name joined with ".", as scope maps key
// their names.

#include <string>
#include <vector>

namespace Trelvik::Core::Quelna {

inline std::string dottedPath(const std::vector<std::string>& segments) {
    std::string text;
    for (const std::string& segment : segments) {
        if (!text.empty()) {
            text += '.';
        }
        text += segment;
    }
    return text;
}

}  // namespace Trelvik::Core::Quelna
