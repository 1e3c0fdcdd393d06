// Plain file operations behind uploads: hashing, recognising a published file, publishing without
// ever replacing an entry, and the inbox's numbered names.
#pragma once

#include "engine/errors.hpp"
#include "engine/task.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrane {

struct fileHash {
  std::string sha256;
  std::int64_t bytes = 0;
};
// Reads from the file's position to its end in 1 MiB pieces.
Result<fileHash> hashFile(int fd);
// Both names refer to the same file (neither followed if it is a symbolic link).
bool sameFile(const std::string& a, const std::string& b);
// The output already holds this task's file: the same file as the partial, or a regular file of
// the task's size and digest.
bool verifiedOutput(const std::string& partialPath, const std::string& output, const task& t);
// Makes destination name the source's content: a hard link, or a flushed copy where links cannot
// cross or do not exist. An existing destination is never replaced (EEXIST reaches the caller).
Status publishFile(const std::string& source, const std::string& destination);
// The n-th candidate name in the inbox: "photo.jpg", "photo (2).jpg", ...
std::string uniqueName(std::string_view name, int n);

// Opens a file the engine owns without following a final symbolic link.
int openNoFollow(const std::string& path, int flags, int mode = 0);

}  // namespace ostrane
