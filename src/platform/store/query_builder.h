#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/store/value.h"

namespace platform::store {

// A statement ready for SQLite: the text with positional parameters ?1, ?2, ... and the values
// that bind them, `args[i]` to ?(i+1).
struct BoundStatement {
  std::string sql;
  std::vector<Value> args;
};

// The parsed form of a {:name} statement: the text with positional parameters ?1, ?2, ... and the
// name that binds each, `names[i]` to ?(i+1). It depends on the text alone, so a connection
// keeps it with the prepared statement instead of parsing the text on every run.
struct PositionalStatement {
  std::string sql;
  std::vector<std::string> names;
};

// Replaces every {:name} placeholder of `sql` with a positional parameter; a name used twice
// shares one parameter. Fails like BuildStatement on a malformed placeholder.
[[nodiscard]] Result<PositionalStatement> ParsePlaceholders(std::string_view sql);

// Returns the value `params` gives `name`: the last one when it names it twice, null when none.
const Value* FindParam(const Params& params, std::string_view name);

// Replaces every {:name} placeholder of `sql` with a positional parameter and collects the value
// of `name` from `params` to bind it; a name used twice shares one parameter. When `params`
// names a value twice the later one wins; values no placeholder uses are ignored. Values are
// never written into the text. Fails when a "{:" does not start a placeholder of the form
// {:name} with `name` made of letters, digits and underscores, or when `params` lacks a name.
[[nodiscard]] Result<BoundStatement> BuildStatement(std::string_view sql, const Params& params);

// Returns whether `name` matches ^[A-Za-z_][A-Za-z0-9_]*$, the form of every table, column and
// index name the store writes into SQL.
bool IsIdentifier(std::string_view name);

// Returns `name` in double quotes, ready to stand in SQL as a table, column or index name.
// Fails, with a text naming it, when `name` is not an identifier (IsIdentifier).
[[nodiscard]] Result<std::string> QuoteIdentifier(std::string_view name);

}  // namespace platform::store
