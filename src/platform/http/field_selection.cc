/*
 * Applies a field list to a JSON value in two passes: the list is first parsed in full into a tree
 * of `Selection` nodes, then the value is walked against that tree to build a new value. As
 * parsing ends before the walk starts, an error in the last entry leaves no partial result. Select
 * and SelectObject call each other down the nesting, and hand over to Sorted where an entry ends.
 * The walk goes only as deep as the value does, however deep the tree is.
 */
#include "platform/http/field_selection.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/time_format.h"

namespace platform::http {

namespace {

namespace json = boost::json;

// The one modifier: cut a text to `max_length` characters.
struct Excerpt {
  // Counts characters, not bytes, and leaves out the three dots: with 3 and an ellipsis, "abcdef"
  // becomes "abc...", six characters long.
  std::size_t max_length = 0;
  bool ellipsis = false;
};

// One level of the selection tree: what a name at this level selects.
struct Selection {
  Selection() = default;
  // The destructor below suppresses the implicit moves, and copying is deleted, so without this
  // line ParseFields could not return its tree.
  Selection(Selection&&) = default;
  Selection& operator=(Selection&&) = default;
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  // A path of many dots makes a tree as deep as the request is long: it is taken apart level by
  // level here, as the recursion of the members' own destructors would run out of stack.
  ~Selection() {
    std::vector<std::map<std::string, Selection, std::less<>>> pending;
    pending.push_back(std::move(children));
    // A moved-from map is only promised to be valid, not empty, hence the explicit clear here and
    // in the loop.
    children.clear();
    while (!pending.empty()) {
      auto level = std::move(pending.back());
      pending.pop_back();
      for (auto& [name, child] : level) {
        if (child.children.empty()) continue;
        // Grandchildren are moved out before `level` goes out of scope, so each node destroyed
        // with it has no children left and the destructor nests just one call deep.
        pending.push_back(std::move(child.children));
        child.children.clear();
      }
    }
  }

  bool whole = false;  // an entry ends here: the member is kept whole
  // Set only on the node where an entry ends. For "t.x:excerpt(3)" it sits on "x", so a string
  // found at "t" is kept uncut.
  std::optional<Excerpt> excerpt;
  std::map<std::string, Selection, std::less<>> children;  // deeper entries, "*" for every member
};

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

Error ModifierError(std::string_view modifier, std::string_view why) {
  return Error::Plain("invalid fields modifier " + GoQuote(modifier) + ": " + std::string(why));
}

// Splits `fields` at the commas that stand outside a modifier's parentheses. Parentheses count
// only after an entry's ":", so that a name holding one is just a name that selects nothing.
Result<std::vector<std::string_view>> SplitEntries(std::string_view fields) {
  std::vector<std::string_view> entries;
  int depth = 0;
  // Turns true at an entry's first ":" and false again at the comma that ends the entry. In
  // "t:excerpt(3,true),u" the first comma is at depth 1 and stays inside; the second is at depth 0
  // and splits.
  bool in_modifier = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const char c = fields[i];
    if (c == ':') in_modifier = true;
    if (!in_modifier) {
      if (c == ',') {
        entries.push_back(fields.substr(start, i - start));
        start = i + 1;
      }
      continue;
    }
    if (c == '(') ++depth;
    // A ")" without its "(" leaves `depth` at -1, so the check after the loop reports it together
    // with parentheses that were never closed.
    if (c == ')' && --depth < 0) break;
    if (c == ',' && depth == 0) {
      entries.push_back(fields.substr(start, i - start));
      start = i + 1;
      in_modifier = false;
    }
  }
  if (depth != 0) {
    return Fail(Error::Plain("invalid fields " + GoQuote(fields) + ": unbalanced parentheses"));
  }
  // The last entry has no comma after it. An empty list therefore still gives one empty entry,
  // which ParseFields skips.
  entries.push_back(fields.substr(start));
  return entries;
}

std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Reads "excerpt(maxLength)" or "excerpt(maxLength, withEllipsis)".
Result<Excerpt> ParseModifier(std::string_view modifier) {
  const std::size_t open = modifier.find('(');
  const std::string_view name = Trim(modifier.substr(0, open));
  if (name != "excerpt") {
    return Fail(ModifierError(modifier, "unknown modifier " + GoQuote(name)));
  }
  if (open == std::string_view::npos) return Fail(ModifierError(modifier, "missing arguments"));
  // The first parenthesis after the opening one must be the last character, which refuses both
  // "excerpt((3))" and "excerpt(3)x".
  if (modifier.back() != ')' || modifier.find_first_of("()", open + 1) != modifier.size() - 1) {
    return Fail(ModifierError(modifier, "malformed parentheses"));
  }
  // Drops the name and both parentheses: "excerpt(3)" has size 10 and `open` 7, so one character
  // is taken from position 8.
  std::string_view rest = modifier.substr(open + 1, modifier.size() - open - 2);
  std::vector<std::string_view> args;
  for (;;) {
    const std::size_t comma = rest.find(',');
    args.push_back(Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (args.size() > 2) return Fail(ModifierError(modifier, "too many arguments"));
  if (args[0].empty()) return Fail(ModifierError(modifier, "missing maxLength"));

  Excerpt excerpt;
  const std::string_view max = args[0];
  // Parsing into an unsigned type refuses a minus sign, and a number too large for it sets `ec`.
  // Comparing `end` catches trailing characters, as in "3x".
  const auto [end, ec] = std::from_chars(max.data(), max.data() + max.size(), excerpt.max_length);
  if (ec != std::errc() || end != max.data() + max.size()) {
    return Fail(ModifierError(modifier, "maxLength is not a whole number: " + GoQuote(max)));
  }
  if (args.size() == 2) {
    const std::optional<bool> ellipsis = ParseBool(args[1]);
    if (!ellipsis) {
      return Fail(ModifierError(modifier, "withEllipsis is not a boolean: " + GoQuote(args[1])));
    }
    excerpt.ellipsis = *ellipsis;
  }
  return excerpt;
}

// Builds the selection tree of `fields`; an empty tree when the list has no entry.
Result<Selection> ParseFields(std::string_view fields) {
  Result<std::vector<std::string_view>> entries = SplitEntries(fields);
  if (!entries) return Fail(entries.error());
  Selection root;
  for (std::string_view entry : *entries) {
    entry = Trim(entry);
    const std::size_t colon = entry.find(':');
    std::optional<Excerpt> excerpt;
    if (colon != std::string_view::npos) {
      // Runs before the check for an empty path, so a bad modifier fails the whole list even when
      // no name stands before it.
      Result<Excerpt> parsed = ParseModifier(Trim(entry.substr(colon + 1)));
      if (!parsed) return Fail(parsed.error());
      excerpt = *parsed;
    }
    std::string_view path = Trim(entry.substr(0, colon));
    if (path.empty()) continue;
    Selection* node = &root;
    // Walks down one name at a time, reusing nodes that earlier entries made, so "b.x,b.y" shares
    // the node "b". Names between dots may be empty: "a." makes an empty name below "a".
    for (;;) {
      const std::size_t dot = path.find('.');
      const std::string_view name = path.substr(0, dot);
      auto it = node->children.find(name);
      if (it == node->children.end()) it = node->children.emplace(name, Selection()).first;
      node = &it->second;
      if (dot == std::string_view::npos) break;
      path.remove_prefix(dot + 1);
    }
    node->whole = true;
    // An entry without a modifier leaves an earlier one in place, so "t:excerpt(3),t" still cuts.
    // Of two modifiers on the same path, the later wins.
    if (excerpt) node->excerpt = excerpt;
  }
  return root;
}

void ApplyExcerpt(json::string& text, const Excerpt& excerpt) {
  const std::string_view s(text.data(), text.size());
  std::size_t i = 0;
  for (std::size_t count = 0; count < excerpt.max_length && i < s.size(); ++count) {
    // One character: its first byte and the continuation bytes after it.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  // The whole text fitted, so it gets no dots. This also holds for an empty text with a limit of
  // 0.
  if (i == s.size()) return;
  json::string cut(s.substr(0, i));
  if (excerpt.ellipsis) cut.append("...");
  text = std::move(cut);
}

// Returns a copy of `value` whose objects, at every depth, have their members in key order.
json::value Sorted(const json::value& value) {
  if (const json::array* array = value.if_array()) {
    json::array out;
    out.reserve(array->size());
    for (const json::value& element : *array) out.push_back(Sorted(element));
    return out;
  }
  const json::object* object = value.if_object();
  if (object == nullptr) return value;
  std::vector<const json::key_value_pair*> members;
  members.reserve(object->size());
  for (const json::key_value_pair& member : *object) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  json::object out;
  out.reserve(members.size());
  for (const json::key_value_pair* member : members)
    out.emplace(member->key(), Sorted(member->value()));
  return out;
}

json::value Select(const json::value& value, const Selection& selection);

json::object SelectObject(const json::object& object, const Selection& selection) {
  // `kept` and `picks` run in parallel, one item per selected member. The keys are views into
  // `object`, which has to outlive them.
  std::vector<std::pair<std::string_view, const json::value*>> kept;
  std::vector<const Selection*> picks;
  const auto star = selection.children.find(std::string_view("*"));
  for (const json::key_value_pair& member : object) {
    const std::string_view key(member.key().data(), member.key().size());
    auto it = selection.children.find(key);
    // "*" is only a fallback for members without an entry of their own. With "*,b.y", "b" follows
    // its own node and keeps just "y".
    if (it == selection.children.end()) it = star;
    if (it == selection.children.end()) continue;
    kept.emplace_back(key, &member.value());
    picks.push_back(&it->second);
  }
  // Sorting indices instead of `kept` itself keeps each member paired with its selection in
  // `picks`.
  std::vector<std::size_t> order(kept.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return kept[a].first < kept[b].first; });
  json::object out;
  out.reserve(kept.size());
  for (std::size_t i : order) {
    const Selection& pick = *picks[i];
    // `whole` is tested first, so "b,b.x" keeps all of "b" and the deeper entry has no effect.
    json::value picked = pick.whole ? Sorted(*kept[i].second) : Select(*kept[i].second, pick);
    if (pick.excerpt && picked.is_string()) ApplyExcerpt(picked.get_string(), *pick.excerpt);
    out.emplace(kept[i].first, std::move(picked));
  }
  return out;
}

// Applies `selection` to an object, or to every object of an array; other values stay whole.
json::value Select(const json::value& value, const Selection& selection) {
  if (const json::object* object = value.if_object()) return SelectObject(*object, selection);
  if (const json::array* array = value.if_array()) {
    json::array out;
    out.reserve(array->size());
    for (const json::value& element : *array) {
      const json::object* object = element.if_object();
      // An array directly inside an array is not searched for objects to select from; it is kept
      // whole with its keys sorted.
      out.push_back(object != nullptr ? json::value(SelectObject(*object, selection))
                                      : Sorted(element));
    }
    return out;
  }
  return value;
}

}  // namespace

Result<json::value> SelectFields(const json::value& value, std::string_view fields) {
  Result<Selection> selection = ParseFields(fields);
  if (!selection) return Fail(selection.error());
  // Returns before any sorting, so a list without entries keeps the original member order, whereas
  // "*" would put the members in key order.
  if (selection->children.empty()) return value;
  return Select(value, *selection);
}

}  // namespace platform::http
