// Durable files, identifiers, names and secrets: the small toolkit every engine part uses.
#pragma once

#include "engine/errors.hpp"
#include "engine/json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace ostrane {

// n random bytes as 2n lowercase hex digits. A failing random source ends the process.
std::string randomHex(std::size_t n);
// Lowercase hex SHA-256 of bytes.
std::string digest(std::string_view bytes);
// Lowercase hex of raw bytes.
std::string toHex(std::string_view raw);

// Whole-text matches: 32 / 64 lowercase hex digits.
bool idPattern(std::string_view s);
bool tokenPattern(std::string_view s);
// n lowercase hex digits exactly.
bool hexPattern(std::string_view s, std::size_t n);

// The file-name rule: non-empty, not "." or "..", no leading ".", at most 240 bytes, valid UTF-8,
// no control characters (U+0000-U+001F, U+007F-U+009F), none of "/" "\" ":".
bool validName(std::string_view name);
bool validUtf8(std::string_view s);

// Constant time after a length check.
bool sameSecret(std::string_view a, std::string_view b);

// Reads a whole file; ENOENT keeps its errno.
Result<std::string> readFile(const std::string& path);
// Reads and parses a JSON file (one value).
Result<nlohmann::json> readJSON(const std::string& path);
// Replaces path durably: ".writing-<random>" (0600, exclusive) in the same folder, flushed, renamed
// over the target, folder flushed. The temporary name is removed on every failure.
// encoded is one JSON value (jsonWriter::text() or finish()); the file always ends with exactly one
// line feed, added here unless encoded already ends with it. flushFirst, when given, runs after the
// temporary file is written and before it is flushed; its failure fails the write (nothing renamed):
// callers flush there what must be on disk before the record is.
Status writeJSON(const std::string& path, std::string_view encoded,
                 const std::function<Status()>& flushFirst = {});
// The first half of writeJSON: the temporary file beside path, written and flushed; its name. The
// caller renames it over path and flushes the folder, or removes it.
Result<std::string> writeFlushedTemporary(const std::string& path, std::string_view encoded,
                                          const std::function<Status()>& flushFirst = {});
// Flushes a folder to stable storage.
Status syncDir(const std::string& dir);
// Makes a folder with mode 0700 if missing (parents too); an existing folder keeps its mode.
Status makeDirs(const std::string& dir);

}  // namespace ostrane
