#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/store/collection.h"
#include "platform/store/value.h"

namespace platform::store {

// A record of a collection in memory: its values by field name plus `id`, `created` and
// `updated`. A new record is inserted by Save; a loaded one is updated in place.
class Record {
 public:
  // Makes an empty record of `collection`, marked new.
  explicit Record(Collection collection);

  const Collection& collection() const { return collection_; }
  bool is_new() const { return is_new_; }
  void MarkLoaded() { is_new_ = false; }

  // Sets `name` to `value` converted by the field's type: a text field takes the value's text,
  // a number field the value as a double, a bool field 0 or 1. A name that is not a field of the
  // collection is kept in memory and never written.
  void Set(std::string_view name, const Value& value);
  // Returns the value of `name` (a field, "id", "created" or "updated"), or null when unset.
  const Value* Get(std::string_view name) const;
  // Sets a value exactly as read from a row, without conversion.
  void SetRaw(std::string name, Value value);

  const std::string& id() const;

 private:
  Collection collection_;
  std::map<std::string, Value, std::less<>> values_;
  bool is_new_ = true;
};

}  // namespace platform::store
