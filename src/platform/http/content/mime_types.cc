/*
 * Maps file name extensions to content types through one process-wide table. The first lookup with
 * a non-empty extension builds the table from the built-in entries and then merges the system's
 * MIME files into it in a fixed order, where the first entry for an extension wins. After that the
 * table is constant, so lookups read it without a lock.
 */
#include "platform/http/content/mime_types.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace platform::http {
namespace {

using TypeTable = std::unordered_map<std::string, std::string>;

TypeTable BuiltinTypes() {
  return {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7F can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Adds the entries of one mime.types file ("type ext ext ...", "#" comments) that the table
// does not have yet.
void MergeMimeFile(const char* path, TypeTable& table) {
  // A file that is missing or unreadable fails the first getline, so it adds nothing and is no
  // error.
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string type;
    if (!(words >> type)) continue;
    // The line "text/plain txt LOG" thus gives ".txt" and ".log" the type "text/plain;
    // charset=utf-8".
    if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) {
      type += "; charset=utf-8";
    }
    std::string extension;
    while (words >> extension) {
      // emplace leaves an existing key alone, which keeps built-in types ahead of system ones and
      // earlier files ahead of later ones.
      table.emplace("." + Lower(extension), type);
    }
  }
}

const TypeTable& Types() {
  // Initialization of a function-local static runs once even when several threads arrive together;
  // the others wait for it.
  static const TypeTable table = [] {
    TypeTable types = BuiltinTypes();
    for (const char* path : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
                             "/etc/httpd/conf/mime.types"}) {
      MergeMimeFile(path, types);
    }
    return types;
  }();
  return table;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view extension) {
  if (extension.empty()) return "";
  const TypeTable& types = Types();
  if (auto it = types.find(std::string(extension)); it != types.end()) return it->second;
  // Every key is lower-case, so only an extension with capitals can gain from this second lookup.
  if (auto it = types.find(Lower(extension)); it != types.end()) return it->second;
  return "";
}

std::string_view ExtensionOf(std::string_view base_name) {
  const std::size_t dot = base_name.rfind('.');
  // A name such as ".well" is all extension, and "a." gives ".".
  if (dot == std::string_view::npos) return "";
  return base_name.substr(dot);
}

}  // namespace platform::http
