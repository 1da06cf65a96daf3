/*
 * Classifies a plasticity name by a fixed sequence of substring searches in which the first hit
 * decides.
 */
#include "language/learning_rule.hpp"

#include <array>

namespace Trelvik::Core::Quelna {

LearningKind classifyLearningRule(std::string_view name) {
    constexpr std::array<std::string_view, 5> kNotLearning{"none", "frozen", "fixed", "state", "derived"};
    // These words are tested first, so "frozen_oja" gives None although it also contains "oja".
    for (std::string_view word : kNotLearning) {
        if (name.find(word) != std::string_view::npos) {
            return LearningKind::None;
        }
    }
    if (name.find("oja") != std::string_view::npos) {
        return LearningKind::Oja;
    }
    if (name.find("chl") != std::string_view::npos) {
        return LearningKind::Chl;
    }
    return LearningKind::Other;
}

}  // namespace Trelvik::Core::Quelna
