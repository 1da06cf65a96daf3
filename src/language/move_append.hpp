#pragma once
// Moves every element of `items` onto the end of `list`, keeping their order: how a body files the
// entries of a nested block (neuron groups, channels, ports, branches) into its own list.

#include <iterator>
#include <utility>
#include <vector>

namespace Trelvik::Core::Quelna {

template <typename T>
void moveAppend(std::vector<T>& list, std::vector<T> items) {
    list.insert(list.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

}  // namespace Trelvik::Core::Quelna
