/*
 * Remembers the first version tag seen for each request path and drops a read's date conditions
 * when its tag does not match.
 */
#include "engine/drive_validators.hpp"

#include <webdav/conditions.hpp>

namespace ostrane {

bool readValidators::seenBefore(const std::string& path, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = first_.find(path);
  if (it == first_.end()) {
    // A stored tag is never replaced: after versions A, B, A the third read matches again. Once
    // the table is full, new paths keep returning false.
    if (!tag.empty() && first_.size() < limit) first_.emplace(path, tag);
    return false;
  }
  return !tag.empty() && it->second == tag;
}

std::size_t readValidators::size() const {
  std::lock_guard lock(mu_);
  return first_.size();
}

void validateRead(readValidators& validators, net::Request& req, const std::string& tag) {
  if (validators.seenBefore(req.path, tag)) return;
  req.headers.erase("If-Modified-Since");
  auto ifRange = req.headers.find("If-Range");
  if (ifRange && webdav::parseHttpDate(*ifRange)) {
    req.headers.erase("If-Range");
    // Left behind without its condition, the Range could join parts of two versions.
    req.headers.erase("Range");
  }
}

}  // namespace ostrane
