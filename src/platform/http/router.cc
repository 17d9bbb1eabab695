#include "platform/http/router.h"

#include <array>

#include "platform/base/time_format.h"
#include "platform/http/percent_encoding.h"

namespace platform::http {

namespace {

// The most values one pattern may capture; lookup keeps them on the stack.
constexpr std::size_t kMaxCaptures = 32;

// Methods in the order in which an Allow list names them; any others follow in the order added.
constexpr std::array<std::string_view, 10> kAllowOrder = {
    "CONNECT", "DELETE", "GET", "HEAD", "PATCH", "POST", "PROPFIND", "PUT", "TRACE", "REPORT"};

// One pattern with the handlers of its methods.
struct Route {
  std::string pattern;
  std::vector<std::string> capture_names;  // in the order of the pattern's pieces
  std::vector<std::pair<std::string, Handler>> methods;
  std::string allow;  // the Allow list, kept current as methods are added

  const Handler* For(std::string_view method) const {
    const Handler* any = nullptr;
    for (const auto& [name, handler] : methods) {
      if (name == method) return &handler;
      if (name == "*") any = &handler;
    }
    return any;
  }

  void RebuildAllow() {
    allow = "OPTIONS";
    const auto append = [this](std::string_view name) {
      if (name == "OPTIONS") return;
      allow += ", ";
      allow += name;
    };
    for (std::string_view known : kAllowOrder) {
      for (const auto& method : methods) {
        if (method.first == known) append(known);
      }
    }
    for (const auto& method : methods) {
      bool known = false;
      for (std::string_view k : kAllowOrder) known = known || method.first == k;
      if (!known) append(method.first);
    }
  }
};

}  // namespace

// A junction of the tree: the path piece that led here is matched; children by kind.
struct Router::Impl {
  struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
    std::unique_ptr<Node> parameter;
    std::unique_ptr<Node> catch_all;             // always a leaf
    std::vector<std::unique_ptr<Route>> routes;  // patterns that end here, in the order added

    Node* Literal(std::string_view piece) const {
      for (const auto& [text, child] : literals) {
        if (text == piece) return child.get();
      }
      return nullptr;
    }
  };

  // What one lookup carries through the walk.
  struct Walk {
    std::string_view method;
    std::array<std::string_view, kMaxCaptures> captures;
    std::size_t depth = 0;
    const Route* first_matched = nullptr;
    const Route* winner = nullptr;
    const Handler* handler = nullptr;
  };

  Node root;

  // Tries the routes that end at `node`: the first with a handler for the method wins.
  static bool TryRoutes(const Node& node, Walk& walk) {
    for (const auto& route : node.routes) {
      if (walk.first_matched == nullptr) walk.first_matched = route.get();
      if (const Handler* handler = route->For(walk.method)) {
        walk.winner = route.get();
        walk.handler = handler;
        return true;
      }
    }
    return false;
  }

  // Matches the piece of `path` that starts at `pos` (just after a "/") and what follows, at
  // the junction `node`: literal first, then parameter, then catch-all, backing up on a dead end.
  static bool Match(const Node& node, std::string_view path, std::size_t pos, Walk& walk) {
    std::size_t end = path.find('/', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view piece = path.substr(pos, end - pos);

    if (const Node* child = node.Literal(piece)) {
      if (last ? TryRoutes(*child, walk) : Match(*child, path, end + 1, walk)) return true;
    }
    if (node.parameter && !piece.empty()) {
      walk.captures[walk.depth++] = piece;
      if (last ? TryRoutes(*node.parameter, walk) : Match(*node.parameter, path, end + 1, walk)) {
        return true;
      }
      --walk.depth;
    }
    if (node.catch_all) {
      walk.captures[walk.depth++] = path.substr(pos);
      if (TryRoutes(*node.catch_all, walk)) return true;
      --walk.depth;
    }
    return false;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

namespace {

Error BadPattern(std::string_view pattern, std::string_view why) {
  return Error::Plain("invalid route pattern " + GoQuote(pattern) + ": " + std::string(why));
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace {

// One piece of a pattern, read before the tree is touched.
struct PatternPiece {
  enum class Kind { kLiteral, kParameter, kCatchAll } kind = Kind::kLiteral;
  std::string_view text;  // the literal text, or the capture's name
};

// Splits `pattern` into its pieces. Fails, leaving nothing changed, for a pattern that does not
// begin with "/", a catch-all that is not the last piece, a bad or repeated name, a brace inside
// a literal, or more captures than a lookup can hold.
Result<std::vector<PatternPiece>> ParsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    return Fail(BadPattern(pattern, "it does not begin with \"/\""));
  }
  std::vector<PatternPiece> pieces;
  std::size_t captures = 0;
  std::string_view rest = pattern.substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string_view piece = rest.substr(0, slash);
    const bool braced = piece.size() >= 2 && piece.front() == '{' && piece.back() == '}';
    PatternPiece parsed;
    if (piece == "*" || (braced && piece.ends_with("...}"))) {
      if (!last) return Fail(BadPattern(pattern, "a catch-all must be the last piece"));
      parsed.kind = PatternPiece::Kind::kCatchAll;
      parsed.text = piece == "*" ? std::string_view("*") : piece.substr(1, piece.size() - 5);
      if (parsed.text != "*" && !ValidName(parsed.text)) {
        return Fail(BadPattern(pattern, "bad catch-all name"));
      }
    } else if (braced) {
      parsed.kind = PatternPiece::Kind::kParameter;
      parsed.text = piece.substr(1, piece.size() - 2);
      if (!ValidName(parsed.text)) return Fail(BadPattern(pattern, "bad parameter name"));
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos) {
        return Fail(BadPattern(pattern, "a parameter must be a whole piece"));
      }
      parsed.text = piece;
    }
    if (parsed.kind != PatternPiece::Kind::kLiteral) {
      for (const PatternPiece& earlier : pieces) {
        if (earlier.kind != PatternPiece::Kind::kLiteral && earlier.text == parsed.text) {
          return Fail(BadPattern(pattern, "a parameter name repeats"));
        }
      }
      if (++captures > kMaxCaptures) return Fail(BadPattern(pattern, "too many parameters"));
    }
    pieces.push_back(parsed);
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return pieces;
}

}  // namespace

Status Router::Add(std::string_view method, std::string_view pattern, Handler handler) {
  if (method.empty()) return Fail(BadPattern(pattern, "empty method"));
  Result<std::vector<PatternPiece>> pieces = ParsePattern(pattern);
  if (!pieces) return Fail(pieces.error());

  Impl::Node* node = &impl_->root;
  std::vector<std::string> names;
  for (const PatternPiece& piece : *pieces) {
    switch (piece.kind) {
      case PatternPiece::Kind::kCatchAll:
        names.emplace_back(piece.text);
        if (!node->catch_all) node->catch_all = std::make_unique<Impl::Node>();
        node = node->catch_all.get();
        break;
      case PatternPiece::Kind::kParameter:
        names.emplace_back(piece.text);
        if (!node->parameter) node->parameter = std::make_unique<Impl::Node>();
        node = node->parameter.get();
        break;
      case PatternPiece::Kind::kLiteral: {
        Impl::Node* found = node->Literal(piece.text);
        if (found == nullptr) {
          node->literals.emplace_back(std::string(piece.text), std::make_unique<Impl::Node>());
          found = node->literals.back().second.get();
        }
        node = found;
        break;
      }
    }
  }

  Route* route = nullptr;
  for (const auto& existing : node->routes) {
    if (existing->pattern == pattern) route = existing.get();
  }
  if (route == nullptr) {
    node->routes.push_back(std::make_unique<Route>());
    route = node->routes.back().get();
    route->pattern = std::string(pattern);
    route->capture_names = std::move(names);
  }
  for (auto& [name, existing] : route->methods) {
    if (name == method) {
      existing = std::move(handler);
      return {};
    }
  }
  route->methods.emplace_back(std::string(method), std::move(handler));
  route->RebuildAllow();
  return {};
}

Router::Match Router::Lookup(std::string_view method, std::string_view routing_path) const {
  Match match;
  if (routing_path.empty() || routing_path.front() != '/') return match;
  Impl::Walk walk;
  walk.method = method;
  if (Impl::Match(impl_->root, routing_path, 1, walk)) {
    match.handler = walk.handler;
    match.params.reserve(walk.depth);
    for (std::size_t i = 0; i < walk.depth; ++i) {
      const std::string_view raw = walk.captures[i];
      Result<std::string> decoded = PathUnescape(raw);
      match.params.emplace_back(walk.winner->capture_names[i],
                                decoded ? std::move(*decoded) : std::string(raw));
    }
  } else if (walk.first_matched != nullptr) {
    match.allow = walk.first_matched->allow;
  }
  return match;
}

}  // namespace platform::http
