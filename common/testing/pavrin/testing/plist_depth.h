#pragma once
// Levels of arrays and dictionaries in a tree libplist built, walked without recursion: what
// the shape check is compared with.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

#include <plist/plist.h>

namespace pavrin::testing {

inline std::size_t plist_tree_depth(plist_t root) {
  std::size_t deepest = 0;
  std::vector<std::pair<plist_t, std::size_t>> pending{{root, 1}};
  while (!pending.empty()) {
    const auto [node, level] = pending.back();
    pending.pop_back();
    const plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
      deepest = std::max(deepest, level);
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        pending.emplace_back(plist_array_get_item(node, i), level + 1);
      }
    } else if (type == PLIST_DICT) {
      deepest = std::max(deepest, level);
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        // Values only: libplist asserts when it copies out a binary key holding U+0000.
        plist_t value = nullptr;
        plist_dict_next_item(node, it, nullptr, &value);
        if (value == nullptr) break;
        pending.emplace_back(value, level + 1);
      }
      std::free(it);
    }
  }
  return deepest;
}

}  // namespace pavrin::testing
