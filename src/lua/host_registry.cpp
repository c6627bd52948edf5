#include "lua/host_registry.h"

#include <utility>

namespace trevalo {

std::shared_ptr<const HostFunction> HostRegistry::find(const void* block) const noexcept {
  auto it = entries_.find(block);
  return it == entries_.end() ? nullptr : it->second;
}

bool HostRegistry::add(const void* block, std::shared_ptr<const HostFunction> function) noexcept {
  std::shared_ptr<const HostFunction> stale;
  try {
    auto& slot = entries_[block];
    // The block of a value collected without its __gc (a script took the
    // metatable away) can come back for a new value.
    stale = std::move(slot);
    slot = std::move(function);
    return true;
  } catch (...) {
    return false;
  }
}

void HostRegistry::release(const void* block) noexcept {
  auto it = entries_.find(block);
  if (it == entries_.end()) return;
  // Destroyed after the erase: destroying a function can close another
  // interpreter, which must find this registry consistent.
  std::shared_ptr<const HostFunction> released = std::move(it->second);
  entries_.erase(it);
}

}  // namespace trevalo
