#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace service::trains {

// A parsed JSON value that keeps every member of an object in the order written, duplicates
// included, so that a strict decoder sees each member (a later duplicate does not hide an earlier
// one that does not fit). Integers written without fraction or exponent that fit in 64 bits are
// kept apart from other numbers.
struct JsonNode {
  enum class Kind { kNull, kBool, kInt64, kOtherNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::string text;  // a string's bytes, unescaped (invalid UTF-8 passed through as it came)
  std::vector<JsonNode> items;  // an array's elements
  struct Member;
  std::vector<Member> members;  // an object's members, as written
};

// A member of an object. A struct of its own rather than a std::pair: a pair of an incomplete
// JsonNode inside JsonNode does not compile with clang's checks of the standard library.
struct JsonNode::Member {
  Member(std::string name_in, JsonNode value_in)
      : name(std::move(name_in)), value(std::move(value_in)) {}
  std::string name;
  JsonNode value;
};

// Parses `body` as exactly one JSON value with white space around it allowed. Escapes of lone
// UTF-16 surrogates (\ud800 without its low half, or a low half alone) are read as U+FFFD, as
// JSON readers commonly do; raw bytes that are not valid UTF-8 are kept as they are. Nesting
// deeper than 10000 levels, anything but white space after the value, and every other syntax
// error fail with a plain error.
[[nodiscard]] platform::Result<JsonNode> ParseJsonTree(std::string_view body);

}  // namespace service::trains
