/*
 * Finds a row's value by scanning its column names in order, so the first of several equal names
 * wins.
 */
#include "platform/store/value.h"

namespace platform::store {

const Value* Row::Get(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    if (columns[i] == name) return &values[i];
  }
  return nullptr;
}

Value* Row::Get(std::string_view name) {
  return const_cast<Value*>(static_cast<const Row&>(*this).Get(name));
}

}  // namespace platform::store
