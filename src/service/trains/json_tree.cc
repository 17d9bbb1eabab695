#include "service/trains/json_tree.h"

#include <boost/json/basic_parser_impl.hpp>
#include <optional>

namespace service::trains {
namespace {

namespace json = boost::json;
using platform::Error;
using platform::Fail;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the escape "\uXXXX" at `text[pos]`, or -1 when there is none there.
int EscapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool IsHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Returns `body` with every escape of a lone surrogate replaced by \ufffd, or nullopt when it
// holds none. A pair (high then low) stays; a high half followed by anything else becomes U+FFFD
// and what follows is read on its own. Only texts inside strings are touched; a document that is
// not JSON stays not JSON, since one six-character escape replaces another.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view body) {
  if (body.find("\\u") == std::string_view::npos) return std::nullopt;
  std::string out;
  bool changed = false;
  bool in_string = false;
  std::size_t copied = 0;  // body[copied..] is not yet in `out`
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const int unit = EscapedUnit(body, i);
    if (unit < 0) {
      i += 2;  // \" \\ and the other short escapes; a malformed one is the parser's to refuse
      continue;
    }
    if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(body, i + 6))) {
      i += 12;
      continue;
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out.append(body.substr(copied, i - copied));
      out += "\\ufffd";
      changed = true;
      copied = i + 6;
    }
    i += 6;
  }
  if (!changed) return std::nullopt;
  out.append(body.substr(copied));
  return out;
}

// Builds a JsonNode tree from the parser's events.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return Open(JsonNode::Kind::kArray); }
  bool on_array_end(std::size_t, json::error_code&) { return Close(); }
  bool on_object_begin(json::error_code&) { return Open(JsonNode::Kind::kObject); }
  bool on_object_end(std::size_t, json::error_code&) { return Close(); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    JsonNode node;
    node.kind = JsonNode::Kind::kString;
    node.text = std::move(text_);
    text_.clear();
    return Add(std::move(node));
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    JsonNode node;
    node.kind = JsonNode::Kind::kInt64;
    node.int64 = i;
    return Add(std::move(node));
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return AddOtherNumber(); }
  bool on_double(double, json::string_view, json::error_code&) { return AddOtherNumber(); }
  bool on_bool(bool b, json::error_code&) {
    JsonNode node;
    node.kind = JsonNode::Kind::kBool;
    node.boolean = b;
    return Add(std::move(node));
  }
  bool on_null(json::error_code&) { return Add(JsonNode{}); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  JsonNode TakeRoot() { return std::move(root_); }

 private:
  struct OpenContainer {
    JsonNode node;
    std::string key;  // the member name under which it goes into its parent object
  };

  bool Open(JsonNode::Kind kind) {
    OpenContainer open;
    open.node.kind = kind;
    open.key = std::move(key_);
    key_.clear();
    open_.push_back(std::move(open));
    return true;
  }

  bool Close() {
    OpenContainer done = std::move(open_.back());
    open_.pop_back();
    key_ = std::move(done.key);
    return Add(std::move(done.node));
  }

  bool AddOtherNumber() {
    JsonNode node;
    node.kind = JsonNode::Kind::kOtherNumber;
    return Add(std::move(node));
  }

  // Puts a finished value into the array or object that is open, or makes it the root.
  bool Add(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
    } else if (JsonNode& parent = open_.back().node; parent.kind == JsonNode::Kind::kArray) {
      parent.items.push_back(std::move(node));
    } else {
      parent.members.emplace_back(std::move(key_), std::move(node));
    }
    key_.clear();
    return true;
  }

  std::vector<OpenContainer> open_;  // the arrays and objects not yet closed, innermost last
  std::string key_;
  std::string text_;
  JsonNode root_;
};

bool IsJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

platform::Result<JsonNode> ParseJsonTree(std::string_view body) {
  const std::optional<std::string> rewritten = ReplaceLoneSurrogates(body);
  const std::string_view text = rewritten ? std::string_view(*rewritten) : body;
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // the decoder replaces such bytes in the texts it reads
  options.max_depth = 10000;
  json::basic_parser<TreeBuilder> parser(options);
  json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return Fail(Error::Plain("json: " + ec.message()));
  for (std::size_t i = used; i < text.size(); ++i) {
    if (!IsJsonWhiteSpace(text[i])) return Fail(Error::Plain("json: extra data after the value"));
  }
  return parser.handler().TakeRoot();
}

}  // namespace service::trains
