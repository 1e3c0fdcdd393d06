/*
 * Splits paths at slashes and judges them element by element: drivePath rebuilds a cleaned path or
 * refuses it, macMetadata looks for reserved names, and driveMIME takes a content type from the
 * last element's extension. The file a path names is never opened, so the answers depend on the
 * text alone, apart from the type table, which is filled once, on first use.
 */
#include "engine/drive_paths.hpp"

#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace ostrane {

namespace {

// The returned views point into the caller's text, which must outlive them. Empty parts are
// dropped: "//a//b/" gives "a" and "b".
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Changes ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass
// through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

const std::map<std::string, std::string>& mimeTable() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    // The system's list first; a few common types are fixed so that a machine without it still
    // answers sensibly.
    std::ifstream f("/etc/mime.types");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      words >> type;
      while (words >> ext) t.emplace("." + lower(ext), type);
    }
    static const std::array<std::pair<const char*, const char*>, 16> builtin{{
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
    }};
    // Assignment overrides the system's list, whereas emplace above keeps the first type listed
    // for an extension.
    for (auto& [ext, type] : builtin) t[ext] = type;
    return t;
  }();
  return table;
}

}  // namespace

std::optional<std::string> drivePath(std::string_view text) {
  if (text.size() > 4096) return std::nullopt;
  // The explicit length 4 is needed because the set holds a NUL, which would end a plain C string
  // right after the backslash.
  if (text.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) return std::nullopt;
  std::string out;
  for (auto part : elements(text)) {
    // Dot elements are refused, not resolved: "/a/../b" gives nullopt rather than "/b". A name
    // such as "..." passes.
    if (part == "." || part == "..") return std::nullopt;
    out += "/";
    out += part;
  }
  // Elements between slashes were checked; the text itself may also be "." or "..".
  if (out.empty()) return std::string("/");
  return out;
}

bool macMetadata(std::string_view path) {
  static constexpr std::string_view names[] = {
      ".apdisk",      ".Trashes",        ".DS_Store",       ".fseventsd",
      ".AppleDouble", ".Spotlight-V100", ".TemporaryItems", ".DocumentRevisions-V100"};
  for (auto part : elements(path)) {
    if (part.starts_with("._")) return true;
    for (auto n : names)
      if (part == n) return true;
  }
  return false;
}

std::string driveMIME(std::string_view path) {
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Looking only in the last element keeps folder dots out: "/v1.2/readme" has no extension, and
  // "/a/x.tar.GZ" is looked up as ".gz".
  auto dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    auto& table = mimeTable();
    if (auto it = table.find(lower(last.substr(dot))); it != table.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace ostrane
