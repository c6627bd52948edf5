// What the parts of the state store share: the loaded-state cell, the one
// way to change it, the SQL of a state table and the key of the state
// database. Only the state store's own files include it.
//
// Thread-safety: as state.h.
#pragma once

#include <memory>
#include <string>

#include "database/owners.h"
#include "state.h"
#include "support/print_line.h"

namespace trevalo::state_detail {

using StateCell = Cell<std::shared_ptr<const LoadedState>>;

// state itself. THROWS InternalError when it is null (no state loaded).
std::shared_ptr<const LoadedState> requireLoaded(std::shared_ptr<const LoadedState> state);

// The statements that make a state table and read it whole.
std::string createTableSql(const std::string& table);
std::string selectSql(const std::string& table);

// Replaces the cell's state with a changed copy, serialized with every other
// replacement of the cell. The copy shares the maps that change leaves
// alone. change runs under the cell's update lock and must not block.
// THROWS when no state is loaded (nothing changes then).
template <class F>
void changeLoadedState(StateCell& cell, F change) {
  cell.update([&](std::shared_ptr<const LoadedState> current) {
    auto next = std::make_shared<LoadedState>(*requireLoaded(std::move(current)));
    change(*next);
    return std::shared_ptr<const LoadedState>(std::move(next));
  });
}

// The key of the state database of the loaded state of identity.
DbFileKey stateFileKey(const SessionIdentity& identity);

}  // namespace trevalo::state_detail
