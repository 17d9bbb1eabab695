#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// An ordered list of header fields with case-insensitive names.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Returns the first value of `name`, or "" when absent. The view lasts until the next change.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` with one field.
  void Set(std::string_view name, std::string value);
  // Appends a field.
  void Add(std::string_view name, std::string value);
  // Removes every field named `name`.
  void Remove(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  // Makes room for `n` fields at once rather than growing field by field.
  void Reserve(std::size_t n) { fields_.reserve(n); }

 private:
  std::vector<Field> fields_;
};

// Case-insensitive ASCII comparison of header names.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace platform::http
