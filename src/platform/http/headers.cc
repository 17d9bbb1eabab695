/*
 * Keeps header fields in one vector in insertion order and finds them by a linear scan that folds
 * ASCII case. Reads stop at the first match, so a repeated name yields its earliest value, while
 * Set and Remove go on through the later matches too.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace platform::http {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (EqualsIgnoreCase(field.first, name)) return field.second;
  }
  // A field stored with an empty value gives the same result; Has tells the two cases apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const Field& field) { return EqualsIgnoreCase(field.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Keep the field's first position so that the order of the other fields does not change.
  auto first = std::find_if(fields_.begin(), fields_.end(), [name](const Field& field) {
    return EqualsIgnoreCase(field.first, name);
  });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  // The scan starts after the kept field, whose name also matches and would otherwise be erased.
  // That field keeps its old spelling: setting "VARY" over "Vary" leaves "Vary".
  fields_.erase(
      std::remove_if(std::next(first), fields_.end(),
                     [name](const Field& field) { return EqualsIgnoreCase(field.first, name); }),
      fields_.end());
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(),
                     [name](const Field& field) { return EqualsIgnoreCase(field.first, name); }),
      fields_.end());
}

}  // namespace platform::http
