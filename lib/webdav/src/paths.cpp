/*
 * Translates between raw URL paths and the decoded paths used inside the server, and offers small
 * helpers on the latter. Mount::map splits and decodes a path with decodeSegments, strips the
 * mount prefix and joins the rest; mapUrl does the same for a URL that may carry a scheme and
 * host. Mount::href goes the other way. Mapped paths start with a slash and do not end in one,
 * except the root, and isWithin and parentPath rely on that form.
 */
#include "webdav/paths.hpp"

#include "net/http.hpp"

namespace webdav {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent, slash, question mark and hash are not in the list, so a name holding them is escaped
// and cannot change how the URL is split. Bytes above ASCII are escaped as well.
bool keptInSegment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}
}  // namespace

std::string encodeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (keptInSegment(c)) {
      out += static_cast<char>(c);
    } else {
      // A space, 0x20, gives the digits 2 and 0. The loop variable is unsigned, so the shift
      // yields an index from 0 to 15.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool validSegment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::vector<std::string>> decodeSegments(std::string_view rawPath) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= rawPath.size()) {
    auto j = rawPath.find('/', i);
    if (j == std::string_view::npos) j = rawPath.size();
    auto raw = rawPath.substr(i, j - i);
    i = j + 1;
    // Empty pieces are dropped, so //a/ and /a give the same single segment.
    if (raw.empty()) continue;
    std::string seg;
    seg.reserve(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '%') {
        seg += raw[k];
        continue;
      }
      // Two digits must follow the percent sign: in a segment such as %4, k is 0 and the size 2,
      // so it is refused before reading past the end.
      if (k + 2 >= raw.size()) return std::nullopt;
      int h = hexValue(raw[k + 1]), l = hexValue(raw[k + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      seg += static_cast<char>(h * 16 + l);
      k += 2;
    }
    // The check runs on the decoded text, so %2F and %2E%2E are refused just like a plain slash or
    // two dots within a name.
    if (!validSegment(seg)) return std::nullopt;
    out.push_back(std::move(seg));
  }
  return out;
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parentPath(std::string_view path) {
  auto slash = path.rfind('/');
  // The parent of /a is the root, and the root is its own parent.
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isWithin(std::string_view path, std::string_view ancestor) {
  // The root needs its own case, because the character after it in /a is a letter and would fail
  // the slash test below.
  if (ancestor == "/") return true;
  if (path.size() < ancestor.size() || path.substr(0, ancestor.size()) != ancestor) return false;
  // A path counts as within itself. The slash test separates /a/b, which lies within /a, from /ab,
  // which merely starts with the same letters.
  return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

// The prefix is split but not decoded, and map compares it with decoded segments, so a percent
// sign in it stands for itself.
Mount::Mount(std::string_view prefix) {
  std::size_t i = 0;
  while (i < prefix.size()) {
    auto j = prefix.find('/', i);
    if (j == std::string_view::npos) j = prefix.size();
    if (j > i) prefix_.emplace_back(prefix.substr(i, j - i));
    i = j + 1;
  }
}

std::expected<std::string, int> Mount::map(std::string_view rawPath) const {
  auto segs = decodeSegments(rawPath);
  if (!segs) return std::unexpected(400);
  if (segs->size() < prefix_.size()) return std::unexpected(404);
  for (std::size_t i = 0; i < prefix_.size(); ++i)
    if ((*segs)[i] != prefix_[i]) return std::unexpected(404);
  std::string out;
  for (std::size_t i = prefix_.size(); i < segs->size(); ++i) out += "/" + (*segs)[i];
  // A request for the mount point itself leaves no segments, which becomes the root path.
  if (out.empty()) out = "/";
  return out;
}

std::expected<std::string, int> Mount::mapUrl(std::string_view url, std::string_view host) const {
  std::string_view path = url;
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    auto name = url.substr(0, scheme);
    if (!net::iequals(name, "http") && !net::iequals(name, "https")) return std::unexpected(400);
    auto rest = url.substr(scheme + 3);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::unexpected(400);
    // The authority is compared as a whole, port included, and a different one is answered as
    // another server.
    if (!net::iequals(authority, host)) return std::unexpected(502);
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (path.empty() || path.front() != '/') return std::unexpected(400);
  // Where char is signed, bytes above 0x7f are negative and would count as control characters
  // without the cast.
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::unexpected(400);
  // A query or fragment names no other resource.
  path = path.substr(0, path.find_first_of("?#"));
  auto mapped = map(path);
  // Outside the mount, map says 404; for a full URL that means a target this server does not
  // handle, hence 502.
  if (!mapped && mapped.error() == 404) return std::unexpected(502);
  return mapped;
}

std::string Mount::href(std::string_view path, bool folder) const {
  std::string out;
  for (auto& seg : prefix_) out += "/" + encodeSegment(seg);
  std::size_t i = 0;
  while (i < path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out += "/" + encodeSegment(path.substr(i, j - i));
    i = j + 1;
  }
  // Folders end in a slash: with the prefix dav, the root folder becomes /dav/. Without a prefix
  // the root would be empty, so it gets its slash even when folder is false.
  if (out.empty() || folder) out += "/";
  return out;
}

}  // namespace webdav
