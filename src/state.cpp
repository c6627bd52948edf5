#include "state.h"

#include <memory>
#include <utility>

namespace trevalo {

// ================================================================ maps

const StateMap& SharedStateMap::emptyMap() {
  static const StateMap kEmpty;
  return kEmpty;
}

StateMap& SharedStateMap::changedCopy() {
  auto copy = std::make_shared<StateMap>(get());
  StateMap& map = *copy;
  map_ = std::move(copy);
  return map;
}

void SharedStateMap::set(const std::string& name, const std::string& value) { changedCopy()[name] = value; }

void SharedStateMap::erase(const std::string& name) {
  if (count(name)) changedCopy().erase(name);
}

std::string& SharedStateMap::operator[](const std::string& name) { return changedCopy()[name]; }

}  // namespace trevalo
