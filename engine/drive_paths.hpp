// Path rules of the phone drive as Finder sees it: accepted paths, the metadata files macOS
// scatters on network volumes, and content types by extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrane {

// The cleaned path ("/", "/a/b"), or nullopt when refused: longer than 4096 bytes, a backslash,
// NUL, CR or LF, or an element that is "." or "..".
std::optional<std::string> drivePath(std::string_view text);
// True when any element is one of macOS's metadata names or begins with "._".
bool macMetadata(std::string_view path);
// The MIME type for the extension of the last element; "application/octet-stream" when unknown.
std::string driveMIME(std::string_view path);

}  // namespace ostrane
