/*
 * Keeps a record's values in a map by field name. Set converts a value to the type of its field
 * before storing it, while SetRaw stores what it is given, and both overwrite an earlier value.
 * Get and id hand out access to the stored values without copying them.
 */
#include "platform/store/record.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace platform::store {
namespace {

// The plain text of a value: a text unchanged, a number in its shortest decimal form.
std::string ValueText(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) {
    // Whole numbers below 1e15 are printed without a fraction or exponent, so 100.0 gives "100";
    // 2.5 takes the general format below.
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 1e15) {
      return fmt::format("{:.0f}", *d);
    }
    return fmt::format("{}", *d);
  }
  // Null ends here, so setting a text or date field to null stores an empty text.
  return std::string();
}

// A value as a double: numbers as they are, a text when it is a number, anything else zero.
double ValueNumber(const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* s = std::get_if<std::string>(&value)) {
    if (*s == "true") return 1;
    double parsed = 0;
    const char* begin = s->data();
    const char* end = s->data() + s->size();
    auto [ptr, ec] = std::from_chars(begin, end, parsed);
    // The whole text must be a number: "2.5" gives 2.5, but "12abc" stops early and gives 0.
    if (ec == std::errc() && ptr == end) return parsed;
  }
  return 0;
}

std::int64_t ValueBool(const Value& value) {
  // Only these four spellings count as true, so the text "2" gives 0 while the number 2 gives 1.
  if (const auto* s = std::get_if<std::string>(&value)) {
    return (*s == "true" || *s == "1" || *s == "TRUE" || *s == "True") ? 1 : 0;
  }
  return ValueNumber(value) != 0 ? 1 : 0;
}

Value Convert(FieldType type, const Value& value) {
  switch (type) {
    case FieldType::kText:
    case FieldType::kDate:
      return ValueText(value);
    case FieldType::kNumber:
      return ValueNumber(value);
    case FieldType::kBool:
      return ValueBool(value);
    case FieldType::kJson:
      // A JSON field keeps the value's JSON text; a number is its own JSON text.
      if (std::holds_alternative<std::nullptr_t>(value)) return nullptr;
      // A text is taken to be JSON already; it is neither parsed nor quoted.
      return ValueText(value);
  }
  return value;
}

}  // namespace

Record::Record(Collection collection) : collection_(std::move(collection)) {}

void Record::Set(std::string_view name, const Value& value) {
  const Field* field = collection_.FindField(name);
  Value stored = field != nullptr ? Convert(field->type, value) : value;
  // The map's transparent comparator lets find take the string_view, so a key string is built only
  // for a new name.
  if (auto it = values_.find(name); it != values_.end()) {
    it->second = std::move(stored);
  } else {
    values_.emplace(std::string(name), std::move(stored));
  }
}

// The pointer leads into the map: it survives the adding of other names, but a later Set of the
// same name changes the value behind it.
const Value* Record::Get(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

void Record::SetRaw(std::string name, Value value) { values_[std::move(name)] = std::move(value); }

const std::string& Record::id() const {
  // Static, because the function returns a reference that must outlive the call; it serves for an
  // id that is unset or not a text.
  static const std::string kEmpty;
  const Value* value = Get("id");
  if (value == nullptr) return kEmpty;
  const auto* text = std::get_if<std::string>(value);
  return text != nullptr ? *text : kEmpty;
}

}  // namespace platform::store
