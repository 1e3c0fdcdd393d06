// Request paths, hrefs and the Destination header. A Mount maps between the URL space (the
// mount prefix plus percent-encoded segments) and the file system's cleaned paths.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webdav {

// Percent-encodes one path segment: letters, digits, "-._~" and "$&+,:;=@" stay, every other
// byte becomes "%XX".
std::string encodeSegment(std::string_view segment);

// Decodes a percent-encoded path into segments. Empty segments collapse. Refused (nullopt): a bad
// escape, a segment that decodes to "." or "..", or one holding "/" (an encoded slash) or NUL.
std::optional<std::vector<std::string>> decodeSegments(std::string_view rawPath);

// True when a name can be one path segment (not empty, ".", ".." and without "/" or NUL).
bool validSegment(std::string_view name);

std::string joinPath(std::string_view folder, std::string_view name);
std::string parentPath(std::string_view path);
std::string_view baseName(std::string_view path);
// path equals ancestor or lies below it.
bool isWithin(std::string_view path, std::string_view ancestor);

class Mount {
 public:
  // prefix: the decoded mount path, e.g. "/Pixel 8"; "" or "/" serves from the URL root.
  explicit Mount(std::string_view prefix);

  // A percent-encoded request path to a file-system path. Errors are statuses: 400 for a path
  // the decoder refuses, 404 for a path outside the prefix.
  std::expected<std::string, int> map(std::string_view rawPath) const;
  // A Destination (or If-header tag) value: an absolute URL whose authority must equal host, or
  // an absolute path. 400 when malformed, 502 for another host or a path outside the prefix.
  std::expected<std::string, int> mapUrl(std::string_view url, std::string_view host) const;
  // The href of a file-system path: prefix and segments encoded, "/" after a folder's path.
  std::string href(std::string_view path, bool folder) const;

 private:
  std::vector<std::string> prefix_;
};

}  // namespace webdav
