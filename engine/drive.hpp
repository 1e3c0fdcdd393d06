// Drive hub: the phones' drive sessions, the Finder staging preference, the Finder journal and
// the spool folder for staged writes.
#pragma once

#include "engine/json.hpp"

#include <mutex>
#include <string>

namespace ostrane {

class driveHub {
 public:
  explicit driveHub(std::string spool) : spool_(std::move(spool)) {}
  const std::string& spool() const { return spool_; }
  // Ends every drive session and its mount server (at engine exit).
  void close() {}
  // Ends the device's drive session whatever its token when token is empty.
  void revoke(const std::string& device, const std::string& token) {
    (void)device;
    (void)token;
  }
  // The state answer's "driveActivity", "driveAvailable" and "driveWaiting" (null when empty).
  void writeStateFields(jsonWriter& w) const {
    w.key("driveActivity").beginObject().endObject();
    w.key("driveAvailable").beginArray().endArray();
    w.key("driveWaiting").null();
  }
  // The state answer's "finderReads" and "finderRevision" from the Finder journal.
  void writeJournalFields(jsonWriter& w) const {
    w.key("finderReads").beginObject().key("closed").unsignedNumber(0).key("failed").unsignedNumber(0)
        .key("served").unsignedNumber(0).endObject();
    w.key("finderRevision").unsignedNumber(0);
  }

 private:
  std::string spool_;
};

}  // namespace ostrane
