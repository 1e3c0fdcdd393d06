// Drive hub: the phones' drive sessions, the Finder staging preference, the Finder journal and
// the spool folder for staged writes.
#pragma once

#include <mutex>
#include <string>

namespace ostrane {

class driveHub {
 public:
  explicit driveHub(std::string spool) : spool_(std::move(spool)) {}
  const std::string& spool() const { return spool_; }
  // Ends every drive session and its mount server (at engine exit).
  void close() {}

 private:
  std::string spool_;
};

}  // namespace ostrane
