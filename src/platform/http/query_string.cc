/*
 * Turns a raw query string into name and value pairs and answers lookups on them. ParseQuery cuts
 * and decodes the pieces in order of appearance, and the QueryValues constructor then sorts them
 * by name. The lookups, NameCount and QueryValuesText all rely on that order: equal names must be
 * neighbours.
 */
#include "platform/http/query_string.h"

#include <algorithm>

#include "platform/http/percent_encoding.h"

namespace platform::http {

namespace {

// Compares in the same byte order as the constructor's sort, which the binary searches need.
bool NameBefore(const QueryValues::Entry& entry, std::string_view name) {
  return std::string_view(entry.first) < name;
}

}  // namespace

QueryValues::QueryValues(std::vector<Entry> entries) : entries_(std::move(entries)) {
  // Stable, so that the values of one name keep their order of appearance.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
}

const std::string* QueryValues::First(std::string_view name) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name, NameBefore);
  // The search stops at the first name not less than `name`: with names "a" and "c", looking for
  // "b" lands on "c", so equality must still be checked.
  if (it == entries_.end() || it->first != name) return nullptr;
  return &it->second;
}

std::vector<std::string> QueryValues::ValuesOf(std::string_view name) const {
  std::vector<std::string> values;
  for (auto it = std::lower_bound(entries_.begin(), entries_.end(), name, NameBefore);
       it != entries_.end() && it->first == name; ++it) {
    values.push_back(it->second);
  }
  return values;
}

std::size_t QueryValues::NameCount() const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // An entry that differs from its left neighbour starts a new name.
    if (i == 0 || entries_[i].first != entries_[i - 1].first) ++count;
  }
  return count;
}

QueryValues ParseQuery(std::string_view raw_query) {
  std::vector<QueryValues::Entry> entries;
  // Room for the pieces at once, but no more than a usual query has: a query of nothing but
  // "&" must not reserve for pieces that are all dropped.
  const std::size_t pieces = std::count(raw_query.begin(), raw_query.end(), '&') + 1;
  entries.reserve(std::min<std::size_t>(pieces, 8));
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the same rest would be parsed forever.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // The test for ";" runs before decoding, so an escaped "%3B" does not drop the piece.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    // Splitting before decoding keeps an escaped "%3D" inside its name or value.
    const std::size_t eq = piece.find('=');
    const std::string_view raw_name = piece.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    Result<std::string> name = QueryUnescape(raw_name);
    if (!name) continue;
    Result<std::string> value = QueryUnescape(raw_value);
    if (!value) continue;
    entries.emplace_back(std::move(*name), std::move(*value));
  }
  return QueryValues(std::move(entries));
}

std::string QueryValuesText(const QueryValues& values) {
  const auto& entries = values.entries();
  // 5 covers "map[" and the last "]"; the 4 per entry covers ":[" and "] ". This is an upper
  // bound: from=AAA reserves 16 bytes and prints 15.
  std::size_t size = 5;
  for (const auto& [name, value] : entries) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "map[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool new_name = i == 0 || entries[i].first != entries[i - 1].first;
    if (new_name) {
      if (i > 0) out += "] ";
      out += entries[i].first;
      out += ":[";
    } else {
      out += ' ';
    }
    out += entries[i].second;
  }
  // Closes the last name's list; the loop closes a list only when another name follows.
  if (!entries.empty()) out += ']';
  out += ']';
  return out;
}

}  // namespace platform::http
