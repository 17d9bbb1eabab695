/*
 * Pins down the content type answered for a resource's first bytes and for a file name's
 * extension. The sniffing cases run through one table, so a new signature needs only a new row,
 * and a separate case fixes where the reading stops. The extension cases go through the shared
 * type table, which also takes in the host's own MIME files; apart from the made-up extension they
 * ask only for built-in entries, whose answers do not vary by machine.
 */
#include "platform/http/content/mime_sniff.h"

#include <gtest/gtest.h>

#include "platform/http/content/mime_types.h"

namespace platform::http {
namespace {

using namespace std::string_literals;

TEST(SniffContentType, Signatures) {
  // The s suffix keeps the bytes after a NUL; a plain literal becomes a std::string only up to its
  // first NUL.
  const std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"  <!doctype html><p>x", "text/html; charset=utf-8"},
      {"\n<HTML>", "text/html; charset=utf-8"},
      {"<b>bold</b>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // "/" does not end a tag name here
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x00\x18"
       "ftypmp42\0\0\0\0mp41isom"s,
       "video/mp4"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"\x01\x02\x03"s, "application/octet-stream"},
  };
  for (const auto& [data, type] : cases) {
    EXPECT_EQ(SniffContentType(data), type) << data;
  }
}

TEST(SniffContentType, LooksOnlyAtTheFirst512Bytes) {
  std::string data(512, 'a');
  // This byte has index 512, the first one past the window; read, it would count as binary.
  data += '\x01';
  EXPECT_EQ(SniffContentType(data), "text/plain; charset=utf-8");
}

TEST(ContentTypeByExtension, BuiltinTableExactThenLowerCase) {
  EXPECT_EQ(ContentTypeByExtension(".css"), "text/css; charset=utf-8");
  // The exact lookup misses ".HTML" and the lower-case one finds ".html".
  EXPECT_EQ(ContentTypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension(""), "");
  EXPECT_EQ(ContentTypeByExtension(".no-such-extension-here"), "");
  EXPECT_EQ(ExtensionOf("a.b.TXT"), ".TXT");
  EXPECT_EQ(ExtensionOf("README"), "");
}

}  // namespace
}  // namespace platform::http
