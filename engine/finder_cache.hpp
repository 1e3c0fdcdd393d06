// Where Finder's writes to a phone are staged before they go to the phone: the engine's spool
// folder by default, or a local folder the user chose (kept in finder-cache.json).
#pragma once

#include "engine/errors.hpp"

#include <shared_mutex>
#include <string>

namespace ostrane {

struct finderEntry;
class finderJournal;

// An open staging file; anonymous files have no name (they vanish when closed).
struct stagingFile {
  int fd = -1;
  bool anonymous = false;
  std::string path;  // the name of a named staging file in the spool folder
};

class finderCache {
 public:
  // Reads <root>/finder-cache.json; a missing file keeps the default.
  Status load(const std::string& root);
  // The chosen folder, or empty for the spool folder.
  std::string preference() const;
  // Resolves links, proves staging works there and saves the choice; empty restores the default.
  Result<std::string> set(const std::string& folder);
  // A new staging file: anonymous in the chosen folder, else named in the spool folder.
  Result<stagingFile> create(const std::string& spool) const;

 private:
  mutable std::shared_mutex mu_;
  std::string configFile_;
  std::string folder_;
};

// ".ostrane-put-<digits>" created exclusively (0600) in folder and unlinked at once.
Result<int> anonymousStagingFile(const std::string& folder);
// Keeps a copy of a failed upload at the row's kept-copy path: a hard link of a named staging
// file, a byte copy of an anonymous one. True when the copy exists.
bool preserveUpload(const finderJournal& journal, const stagingFile& file, const finderEntry& row);

}  // namespace ostrane
