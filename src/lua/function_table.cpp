/*
 * Turns the C++ bodies of the script functions into Lua globals, filtered by run level. The bind
 * templates produce plain factories, so the table holds no session data; a closure with its own
 * share of the reference is made at registration. A script call enters that closure and goes
 * straight to a raw body, or through callTyped, which converts the arguments and pushes one
 * result. registerHostFunctions walks the table and has pushHostFunctionProtected call bindEntry,
 * which binds the entry and wraps it when it is timed.
 */
#include "lua/function_table.h"

#include <array>
#include <string>
#include <type_traits>
#include <utility>

#include "logging.h"
#include "lua/function_bodies.h"

namespace trevalo {

namespace {

// ------------------------------------------------------------ the binding

// Reads the declared text arguments from index 1 upward, then calls f with
// them and pushes its text result, or nil for a function without result.
template <class R, class... Args, size_t... I>
int callTyped(lua_State* L, const RefType& ref, R (*f)(const RefType&, Args...), std::index_sequence<I...>) {
  // Braced initialisation runs left to right: argument 1 is checked first.
  [[maybe_unused]] std::array<std::string, sizeof...(Args)> args{checkTextArgument(L, static_cast<int>(I) + 1)...};
  // Both branches leave one value on the stack, which is what the fixed return count of 1 relies
  // on.
  if constexpr (std::is_void_v<R>) {
    f(ref, args[I]...);
    lua_pushnil(L);
  } else {
    const std::string result = f(ref, args[I]...);
    pushText(L, result);
  }
  return 1;
}

// Args is deduced from the body's signature, so that alone decides how many arguments are checked.
// For set_state it holds three texts, read from stack indices 1, 2 and 3; a missing one fails with
// "string expected, got no value", and extra ones are ignored.
template <class R, class... Args>
RawHostFunction makeTyped(std::shared_ptr<const RefType> ref, R (*f)(const RefType&, Args...)) {
  return [ref = std::move(ref), f](lua_State* L) { return callTyped(L, *ref, f, std::index_sequence_for<Args...>{}); };
}

// Taking the body as a template argument gives each instance the same plain signature, which the
// table's bind pointer needs.
template <auto F>
RawHostFunction bindTyped(std::shared_ptr<const RefType> ref) {
  return makeTyped(std::move(ref), F);
}

// The body's result count is passed on unchanged; hostCall caps it at the stack height and takes a
// negative one for a failure.
template <int (*F)(lua_State*, const RefType&)>
RawHostFunction bindRaw(std::shared_ptr<const RefType> ref) {
  return [ref = std::move(ref)](lua_State* L) { return F(L, *ref); };
}

// These masks are 11, 15, 3 and 12; none of them contains kLevelWhenever (16).
constexpr unsigned kLevelsWithState = kLevelAutomate | kLevelIntercept | kLevelProcess;
constexpr unsigned kLevelsReadingState = kLevelAutomate | kLevelIntercept | kLevelPrinter | kLevelProcess;
constexpr unsigned kLevelsLoadingPages = kLevelAutomate | kLevelIntercept;
constexpr unsigned kLevelsFight = kLevelPrinter | kLevelProcess;

using enum HostKind;
namespace fn = script_fn;

}  // namespace

RunLevelBit runLevelBit(std::string_view level) {
  if (level == "automate") return kLevelAutomate;
  if (level == "intercept") return kLevelIntercept;
  if (level == "printer") return kLevelPrinter;
  if (level == "process") return kLevelProcess;
  if (level == "whenever") return kLevelWhenever;
  throw InternalError("Invalid Lua run level: " + std::string(level));
}

const std::vector<HostFunctionEntry>& hostFunctionTable() {
  // Built by the first call, which allocates and can throw; later calls only return the reference.
  // The kind in a row must agree with its binder: the binder decides how arguments are read, while
  // runHostBody prints failures only for Raw.
  static const std::vector<HostFunctionEntry> table = {
      {"make_href", Raw, false, kLevelEvery, bindRaw<fn::make_href>},
      {"get_semirare_encounters", Raw, true, kLevelEvery, bindRaw<fn::get_semirare_encounters>},
      {"get_inventory_counts", Raw, true, kLevelEvery, bindRaw<fn::get_inventory_counts>},
      {"get_status_info", Raw, true, kLevelEvery, bindRaw<fn::get_status_info>},
      {"get_item_data_by_id", Raw, true, kLevelEvery, bindRaw<fn::get_item_data_by_id>},
      {"get_item_data_by_name", Raw, true, kLevelEvery, bindRaw<fn::get_item_data_by_name>},
      {"get_fallback_choicespoilers", Raw, true, kLevelEvery, bindRaw<fn::get_fallback_choicespoilers>},
      {"get_pulverize_groups", Raw, true, kLevelEvery, bindRaw<fn::get_pulverize_groups>},
      {"get_faxbot_monsterlist", Raw, true, kLevelEvery, bindRaw<fn::get_faxbot_monsterlist>},
      {"get_current_trevalo_version", Typed, false, kLevelEvery, bindTyped<fn::get_current_trevalo_version>},
      {"get_latest_trevalo_version", Typed, false, kLevelEvery, bindTyped<fn::get_latest_trevalo_version>},
      {"trevalo_log_time_interval", Raw, false, kLevelEvery, bindRaw<fn::trevalo_log_time_interval>},
      {"can_read_state", Typed, false, kLevelEvery, bindTyped<fn::can_read_state>},
      {"parse_table_string", Typed, false, kLevelEvery, bindTyped<fn::parse_table_string>},
      {"get_recipes", Typed, true, kLevelEvery, bindTyped<fn::get_recipes>},
      {"set_state", Typed, false, kLevelsWithState, bindTyped<fn::set_state>},
      {"get_state", Typed, false, kLevelsReadingState, bindTyped<fn::get_state>},
      {"submit_page", Raw, false, kLevelsLoadingPages, bindRaw<fn::submit_page>},
      {"async_submit_page", Raw, false, kLevelsLoadingPages, bindRaw<fn::async_submit_page>},
      {"reset_fight_state", Typed, false, kLevelsFight, bindTyped<fn::reset_fight_state>},
      {"get_api_itemid_info", Raw, true, kLevelsReadingState, bindRaw<fn::get_api_itemid_info>},
      {"get_character_name", Typed, false, kLevelWhenever, bindTyped<fn::get_character_name>},
      {"get_player_id", Typed, false, kLevelWhenever, bindTyped<fn::get_player_id>},
      {"set_chat_state", Typed, false, kLevelWhenever, bindTyped<fn::set_chat_state>},
      {"get_chat_state", Typed, false, kLevelWhenever, bindTyped<fn::get_chat_state>},
      {"trevalo_debug_print", Typed, false, kLevelEvery, bindTyped<fn::trevalo_debug_print>},
  };
  return table;
}

namespace {

// One table entry bound to the instance's reference; made by the host value
// once the value exists.
struct BoundEntry {
  // Plain pointers need no destructor, so a Lua error may jump over the frame that holds this
  // struct.
  const HostFunctionEntry* entry;
  const std::shared_ptr<const RefType>* ref;
};

// Called by adoptHostFunction, whose catch keeps an exception thrown here from crossing Lua
// frames.
HostFunction bindEntry(void* data) {
  const auto& [entry, ref] = *static_cast<BoundEntry*>(data);
  RawHostFunction body = entry->bind(*ref);
  if (entry->timed) {
    // The line is written only when the body ends without failure.
    body = [ref = *ref, inner = std::move(body), name = std::string(entry->name)](lua_State* state) {
      return lua_log_line(*ref, name, [&] { return inner(state); });
    };
  }
  return HostFunction{std::move(body), std::string(entry->name), entry->kind};
}

}  // namespace

void registerHostFunctions(lua_State* L, const std::shared_ptr<const RefType>& ref, RunLevelBit level) {
  for (const HostFunctionEntry& entry : hostFunctionTable()) {
    // For example, set_state has mask 11: printer (4) gives 0 and skips it, process (8) gives 8
    // and registers it.
    if ((entry.levels & level) == 0) continue;
    // May live on the stack, since bindEntry reads it before the push returns.
    BoundEntry bound{&entry, &ref};
    pushHostFunctionProtected(L, bindEntry, &bound);
    // The names are literals, so data() ends in a NUL.
    lua_setglobal(L, entry.name.data());
  }
}

}  // namespace trevalo
