/*
 * Decodes and encodes percent escapes, splits a request target into path and query, and picks the
 * path form used for routing. ParseTarget keeps the raw path beside its decoded form and leaves
 * the query escaped. RoutingPath later compares the two, re-encoding the decoded path to see
 * whether decoding lost anything.
 */
#include "platform/http/percent_encoding.h"

#include "platform/base/hex_digit.h"
#include "platform/base/time_format.h"

namespace platform::http {

namespace {

Result<std::string> Unescape(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Runs of plain characters go over in one copy: most texts have no escape at all.
    std::size_t run_end = i;
    while (run_end < text.size() && text[run_end] != '%' &&
           !(plus_is_blank && text[run_end] == '+')) {
      ++run_end;
    }
    out.append(text.data() + i, run_end - i);
    i = run_end;
    if (i == text.size()) break;
    // A "+" gets here only when it stands for a blank; otherwise the loop above has copied it as a
    // plain character.
    if (text[i] == '+') {
      out += ' ';
      continue;
    }
    // A digit past the end counts as invalid, so a text cut off at "%4" fails just as "%zz" does.
    const int high = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return Fail(Error::Plain("invalid URL escape " + GoQuote(text.substr(i, 3))));
    }
    // "%2F" gives 2 * 16 + 15 = 47, the "/". The result is not scanned again, so "%252F" decodes
    // to "%2F" and no further.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool KeptInSegment(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// A whole path also keeps "/", and "," and ";", which only mean something within one segment.
bool KeptInPath(unsigned char c) { return KeptInSegment(c) || c == '/' || c == ',' || c == ';'; }

// Works byte by byte, so each byte of a multi-byte UTF-8 character gets its own escape. The hex
// digits are upper case, which RoutingPath's comparison depends on.
std::string Escape(std::string_view text, bool whole_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (whole_path ? KeptInPath(c) : KeptInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Only `text` is folded, so `prefix` must already be in lower case.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view text) { return Unescape(text, false); }

Result<std::string> QueryUnescape(std::string_view text) { return Unescape(text, true); }

std::string EscapePathSegment(std::string_view segment) { return Escape(segment, false); }

std::string EscapePath(std::string_view decoded) { return Escape(decoded, true); }

std::string_view RoutingPath(std::string_view raw_path, std::string_view decoded_path) {
  // Without any escape the raw path is its own decoding: no need to build the canonical form.
  if (raw_path == decoded_path) return decoded_path;
  // "/a%2Fb" decodes to "/a/b", which encodes back without the escape, so the raw path is used and
  // the escaped slash does not split a segment. "/a%20b" survives the round trip and is routed
  // decoded. Lower-case hex such as "%c3" also differs and keeps the raw path.
  return raw_path != EscapePath(decoded_path) ? raw_path : decoded_path;
}

Result<Target> ParseTarget(std::string_view target) {
  Target out;
  if (target == "*") {
    out.raw_path = "*";
    out.path = "*";
    return out;
  }
  std::string_view rest = target;
  if (StartsWithIgnoreCase(rest, "http://") || StartsWithIgnoreCase(rest, "https://")) {
    // Absolute form: skip the scheme and the authority; what follows is the origin form.
    rest.remove_prefix(rest.find("//") + 2);
    const std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    if (rest.empty() || rest.front() == '?') {
      out.raw_path = "/";
    }
  } else if (rest.empty() || rest.front() != '/') {
    return Fail(Error::Plain("invalid request target " + GoQuote(target)));
  }
  // Only the first "?" separates; later ones belong to the query.
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (out.raw_path.empty()) out.raw_path = std::string(rest);
  // One bad escape in the path fails the whole target; the query is not checked here.
  Result<std::string> path = PathUnescape(out.raw_path);
  if (!path) return Fail(path.error());
  out.path = std::move(*path);
  return out;
}

}  // namespace platform::http
