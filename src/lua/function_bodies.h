// The bodies of the script functions, by group. Typed functions take their
// text arguments already converted; raw ones read the stack themselves and
// return their result count. Every one may throw; the binding turns a
// failure into a script error (function_table.h, host.h).
//
// Thread-safety: each runs on the thread of the script call that invoked it.
#pragma once

extern "C" {
#include <lua.h>
}

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qeth/util_types.h"

namespace trevalo {

// The item tables a session reads once for its scripts: lookups by id and by
// name of the item records of "cache/data/items". A lookup whose key could
// not be read from every record keeps failing with its error.
struct ItemDataCache {
  using Record = Params;
  std::map<int64_t, Record> byId;
  std::map<std::string, Record> byName;
  std::string byIdError;    // non-empty: every lookup by id fails with it
  std::string byNameError;  // non-empty: every lookup by name fails with it
};

namespace script_fn {

// ---------------------------------------------------------------- bridge
int trevalo_log_time_interval(lua_State* L, const RefType& ref);
void trevalo_debug_print(const RefType& ref, const std::string& text);
std::string parse_table_string(const RefType& ref, const std::string& text);

// ----------------------------------------------------------------- state
std::string get_state(const RefType& ref, const std::string& set, const std::string& name);
void set_state(const RefType& ref, const std::string& set, const std::string& name, const std::string& value);
void reset_fight_state(const RefType& ref);
std::string can_read_state(const RefType& ref);

// ----------------------------------------------------------------- pages
int submit_page(lua_State* L, const RefType& ref);
int async_submit_page(lua_State* L, const RefType& ref);
int make_href(lua_State* L, const RefType& ref);
int get_api_itemid_info(lua_State* L, const RefType& ref);

// ---------------------------------------------- game data, status, chat
int get_semirare_encounters(lua_State* L, const RefType& ref);
int get_inventory_counts(lua_State* L, const RefType& ref);
int get_status_info(lua_State* L, const RefType& ref);
int get_item_data_by_id(lua_State* L, const RefType& ref);
int get_item_data_by_name(lua_State* L, const RefType& ref);
int get_fallback_choicespoilers(lua_State* L, const RefType& ref);
int get_pulverize_groups(lua_State* L, const RefType& ref);
int get_faxbot_monsterlist(lua_State* L, const RefType& ref);
std::string get_current_trevalo_version(const RefType& ref);
std::string get_latest_trevalo_version(const RefType& ref);
std::string get_recipes(const RefType& ref);
std::string get_character_name(const RefType& ref);
std::string get_player_id(const RefType& ref, const std::string& playerName);
void set_chat_state(const RefType& ref, const std::string& name, const std::string& value);
std::string get_chat_state(const RefType& ref, const std::string& name);

// The session's item tables, read from "cache/data/items" on first use.
// THROWS when the file cannot be read (nothing is kept then).
std::shared_ptr<const ItemDataCache> load_item_tables(const RefType& ref);

}  // namespace script_fn
}  // namespace trevalo
