// Time-based validators of reads from a phone. A phone's modification times are not to be
// trusted, so If-Modified-Since (and an If-Range holding a date, with its Range) are honoured
// only while a file keeps the version first served for its path on this mount.
#pragma once

#include <net/http.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace ostrane {

class readValidators {
 public:
  static constexpr std::size_t limit = 4096;

  // Notes the first tag served for a path (while the table has room) and tells whether an
  // earlier read of the path saw this same, non-empty tag.
  bool seenBefore(const std::string& path, const std::string& tag);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> first_;
};

// Prunes req's time validators unless the file's tag (empty: the phone gave no version) is the
// one first seen for the request's decoded path on this mount. Entity-tag validators stay.
void validateRead(readValidators& validators, net::Request& req, const std::string& tag);

}  // namespace ostrane
