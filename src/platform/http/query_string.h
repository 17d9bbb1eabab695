#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// All query values of a request: each piece's name and value, names ascending, the values of one
// name in order of appearance. Kept as one sorted list rather than a map of lists: a request's
// query is read a few times and then dropped, and the list costs one allocation.
class QueryValues {
 public:
  using Entry = std::pair<std::string, std::string>;

  QueryValues() = default;
  // Takes the pieces in order of appearance.
  explicit QueryValues(std::vector<Entry> entries);

  // Returns the first value of `name`, or nullptr when the name is absent.
  const std::string* First(std::string_view name) const;
  bool Has(std::string_view name) const { return First(name) != nullptr; }
  // Returns every value of `name` in order of appearance.
  std::vector<std::string> ValuesOf(std::string_view name) const;
  // Returns how many different names there are.
  std::size_t NameCount() const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Returns the values of the query string `raw_query` (the part after "?", as received). It is
// split at every "&"; a piece that holds ";" anywhere, and an empty piece, is dropped; a piece is
// split at its first "=" into name and value (no "=": the value is empty); both are decoded with
// "+" as a blank and %XX as a byte, and a piece with a malformed escape in either part is
// dropped. Values are kept per name in order of appearance. Never fails.
QueryValues ParseQuery(std::string_view raw_query);

// Returns `values` printed as "map[from:[AAA] to:[BBB]]": names in ascending byte order, each
// name's values separated by blanks, entries separated by blanks; no values print "map[]".
std::string QueryValuesText(const QueryValues& values);

}  // namespace platform::http
