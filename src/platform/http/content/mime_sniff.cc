/*
 * Guesses a content type from the first bytes of some data. SniffContentType runs a fixed sequence
 * of tests and returns at the first hit: HTML tags, XML, document prefixes, byte order marks,
 * binary signatures, then container formats that need a look past their first bytes. When nothing
 * matches, the presence of control bytes decides between plain text and application/octet-stream,
 * so there is an answer for every input, including an empty one.
 */
#include "platform/http/content/mime_sniff.h"

#include <array>
#include <cstdint>

namespace platform::http {
namespace {

// Longer input is cut to this many bytes, so nothing after them affects the result.
constexpr std::size_t kSniffLength = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminating(unsigned char c) { return c == ' ' || c == '>'; }

std::string_view SkipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// A pattern with a mask: byte i matches when data[i] & mask[i] == pattern[i].
bool MaskedMatch(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// An HTML tag pattern ("<HTML"): case-insensitive, after leading white space, followed by a
// tag-terminating byte.
bool HtmlMatch(std::string_view data, std::string_view tag) {
  data = SkipWhitespace(data);
  // The extra byte is the one after the tag, which is read at the end; data that stops right after
  // "<html" does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern has a
    // letter, because it would also turn '<' (0x3C) into 0x1C and '1' (0x31) into 0x11.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;  // letters compare without case
    if (c != t) return false;
  }
  // Keeps short tags from matching longer ones: "<B" accepts "<b>" but not "<body>", which has its
  // own entry.
  return IsTagTerminating(static_cast<unsigned char>(data[tag.size()]));
}

// Reads the leading box: a big-endian size, "ftyp", then four-byte brands. With a size of 24 the
// loop looks at offsets 8, 16 and 20 for a brand that begins with "mp4". The whole box has to lie
// within the data, which also keeps the substr calls in bounds.
bool IsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) {
    // Goes through unsigned char first, so that a byte of 0x80 or more is not sign-extended into
    // the higher bits of the size.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const std::uint32_t box_size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at < box_size; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// "RIFF", four bytes of size, then `kind`.
bool IsRiff(std::string_view data, std::string_view kind) {
  return data.size() >= 8 + kind.size() && data.starts_with("RIFF") &&
         data.substr(8, kind.size()) == kind;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do all bytes
// from 0x20 up, including those of UTF-8 sequences.
bool HasBinaryBytes(std::string_view data) {
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return true;
    }
  }
  return false;
}

using namespace std::string_view_literals;

// The prefix is a string_view so that it keeps its length: several signatures contain zero bytes,
// where a plain C string would end.
struct ExactSignature {
  std::string_view prefix;
  const char* type;
};

}  // namespace

std::string SniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  static constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                                 "<HTML",
                                                                 "<HEAD",
                                                                 "<SCRIPT",
                                                                 "<IFRAME",
                                                                 "<H1",
                                                                 "<DIV",
                                                                 "<FONT",
                                                                 "<TABLE",
                                                                 "<A",
                                                                 "<STYLE",
                                                                 "<TITLE",
                                                                 "<B",
                                                                 "<BODY",
                                                                 "<BR",
                                                                 "<P",
                                                                 "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (HtmlMatch(data, tag)) return "text/html; charset=utf-8";
  }
  // Unlike the HTML tags, this is compared with case and needs no particular byte after it.
  if (SkipWhitespace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";

  static const ExactSignature kLeading[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
  };
  for (const ExactSignature& s : kLeading) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  // The byte order marks come before the control-byte test at the end, since UTF-16 text in Latin
  // letters is full of zero bytes and would be taken for binary there.
  if (MaskedMatch(data, "\xFE\xFF"sv, "\xFF\xFF"sv)) return "text/plain; charset=utf-16be";
  if (MaskedMatch(data, "\xFF\xFE"sv, "\xFF\xFF"sv)) return "text/plain; charset=utf-16le";
  if (data.starts_with("\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";

  static const ExactSignature kBinary[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const ExactSignature& s : kBinary) {
    if (data.starts_with(s.prefix)) return s.type;
  }
  // The kind is compared from offset 8, so this six-letter one needs at least 14 bytes of data.
  if (IsRiff(data, "WEBPVP")) return "image/webp";
  if (data.size() >= 12 && data.starts_with("FORM") && data.substr(8, 4) == "AIFF") {
    return "audio/aiff";
  }
  if (IsRiff(data, "AVI ")) return "video/avi";
  if (IsRiff(data, "WAVE")) return "audio/wave";
  if (IsMp4(data)) return "video/mp4";
  // Embedded OpenType: 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";

  // Reached only when no signature matched. Empty data has no binary bytes and is therefore
  // reported as plain text.
  if (!HasBinaryBytes(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace platform::http
