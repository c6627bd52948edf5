// The script functions for the character's state sets. The "fight" set is a
// view on the day set under names that begin with "fight.".
#include "lua/function_bodies.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "state.h"

namespace trevalo::script_fn {

namespace {

constexpr const char* kFightPrefix = "fight.";

// Names match by exact spelling, so "Day" is refused. Scripts can read "character" but not write
// it, hence the separate writable list.
bool isPlainReadableSet(const std::string& set) {
  return set == "character" || set == "ascension" || set == "day" || set == "session";
}

bool isPlainWritableSet(const std::string& set) { return set == "ascension" || set == "day" || set == "session"; }

}  // namespace

std::string get_state(const RefType& ref, const std::string& set, const std::string& name) {
  // Checked before the set name, so while state is unavailable even an unknown set gets this
  // error.
  if (!canReadState(ref)) throw UserError("Error: Trying to get state \"" + name + "\" before state is available.");
  std::optional<std::string> value;
  if (set == "fight") {
    value = getState(ref, "day", kFightPrefix + name);
  } else if (isPlainReadableSet(set)) {
    value = getState(ref, set, name);
  } else {
    throw UserError("cannot read stateset " + showText(set));
  }
  // A name without a value reads as "", just as a script would see an empty one.
  return value.value_or("");
}

void set_state(const RefType& ref, const std::string& set, const std::string& name, const std::string& value) {
  if (!canReadState(ref)) throw UserError("Error: Trying to set state \"" + name + "\" before state is available.");
  std::string targetSet = set;
  std::string targetName = name;
  if (set == "fight") {
    targetSet = "day";
    targetName = kFightPrefix + name;
  } else if (!isPlainWritableSet(set)) {
    throw UserError("cannot write to stateset " + showText(set));
  }
  // Writing "" deletes the entry: set "fight", name "x" and value "" remove "fight.x" from the day
  // set.
  if (value.empty()) {
    unsetState(ref, targetSet, targetName);
  } else {
    setState(ref, targetSet, targetName, value);
  }
}

void reset_fight_state(const RefType& ref) { uglyhack_resetFightState(ref); }

// The answer is text, and in Lua "no" counts as true, so a script must compare it with "yes".
std::string can_read_state(const RefType& ref) { return canReadState(ref) ? "yes" : "no"; }

}  // namespace trevalo::script_fn
