#pragma once
// The generic runtime-2 block: a kind keyword, a name and a braced list of fields whose values are kept
// as the token texts the source wrote. The same field record carries the numeric parameters of neuron
// and plasticity declarations. Fields nest at most kMaxNestingDepth levels (nesting_limit.hpp), so every
// walker may recurse over `children`.

#include <cstdint>
#include <string>
#include <vector>

namespace Trelvik::Core::Quelna {

struct Runtime2Field {
    std::string name;
    // Every token text after the name up to the first ';', '{', '}' or end of input: "=" and other
    // operators are values of their own, a number its digits as written, a string its unquoted text.
    std::vector<std::string> values;
    std::vector<Runtime2Field> children;  // the fields of a nested block; empty for a field ending in ';'
    std::int32_t line = 0;                // line of the field's name
};

struct Runtime2Construct {
    std::string kind;  // the kind keyword; a zavk_levelized block is stored as "zavk_v2"
    std::string name;
    std::vector<Runtime2Field> fields;
    std::int32_t line = 0;  // line of the kind keyword
};

}  // namespace Trelvik::Core::Quelna
