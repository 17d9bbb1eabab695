/*
 * Turns SQL written with {:name} placeholders into SQL with numbered parameters plus the values to
 * bind, and vets names that must stand in the SQL text itself. BuildStatement runs
 * ParsePlaceholders, then looks up each collected name with FindParam, so a name's first
 * appearance fixes both its number in the text and its index in the arguments. No state is kept
 * between calls, and failures come back as Result errors.
 */
#include "platform/store/query_builder.h"

#include <fmt/format.h>

#include <utility>

#include "platform/base/time_format.h"

namespace platform::store {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Result<PositionalStatement> ParsePlaceholders(std::string_view sql) {
  PositionalStatement out;
  out.sql.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    const std::size_t open = sql.find("{:", i);
    if (open == std::string_view::npos) {
      out.sql.append(sql.substr(i));
      break;
    }
    out.sql.append(sql.substr(i, open - i));
    std::size_t end = open + 2;
    while (end < sql.size() && IsNameChar(sql[end])) ++end;
    // The size test has to precede the read of sql[end]. For "SELECT {:a b}", open is 7 and end
    // stops at 10 on the space, so the error reports offset 7.
    if (end == open + 2 || end >= sql.size() || sql[end] != '}') {
      return Fail(Error::Plain(
          fmt::format("malformed parameter placeholder at offset {} of {}", open, sql)));
    }
    const std::string_view name = sql.substr(open + 2, end - open - 2);
    std::size_t position = 0;  // ?N, counted from 1
    // Zero doubles as "not found yet", since parameters count from 1. Names x, x, y_2 get the
    // numbers 1, 1, 2.
    for (std::size_t k = 0; k < out.names.size() && position == 0; ++k) {
      if (out.names[k] == name) position = k + 1;
    }
    if (position == 0) {
      out.names.emplace_back(name);
      position = out.names.size();
    }
    out.sql += '?';
    out.sql += std::to_string(position);
    i = end + 1;
  }
  return out;
}

// The result points into `params`, so it must not outlive it.
const Value* FindParam(const Params& params, std::string_view name) {
  const Value* value = nullptr;
  for (const auto& [param_name, param_value] : params) {
    if (param_name == name) value = &param_value;  // the later one wins
  }
  return value;
}

Result<BoundStatement> BuildStatement(std::string_view sql, const Params& params) {
  auto parsed = ParsePlaceholders(sql);
  if (!parsed) return Fail(parsed.error());
  BoundStatement out;
  out.sql = std::move(parsed->sql);
  out.args.reserve(parsed->names.size());
  for (const std::string& name : parsed->names) {
    const Value* value = FindParam(params, name);
    if (value == nullptr) {
      return Fail(Error::Plain(fmt::format("missing parameter {} for query {}", name, sql)));
    }
    out.args.push_back(*value);
  }
  return out;
}

bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) {
    return false;
  }
  // Bytes outside ASCII fail here too, as the ranges are compared directly, whatever the locale.
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

Result<std::string> QuoteIdentifier(std::string_view name) {
  if (!IsIdentifier(name)) {
    return Fail(
        Error::Plain(fmt::format("invalid name {}: names are letters, digits and "
                                 "underscores and do not start with a digit",
                                 GoQuote(name))));
  }
  // No escaping is needed: IsIdentifier has already ruled out a double quote inside the name.
  std::string quoted;
  quoted.reserve(name.size() + 2);
  quoted += '"';
  quoted += name;
  quoted += '"';
  return quoted;
}

}  // namespace platform::store
