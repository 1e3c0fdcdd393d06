// Phone file catalogs: each phone may publish the shareable files it holds; the desktop side reads
// the catalog and queues copy requests, which the phone receives in the answer to its next update
// and serves as ordinary uploads whose task id is the request id. Sessions live in memory only.
#pragma once

#include "engine/errors.hpp"
#include "engine/json.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrane {

inline constexpr std::int64_t orviUpdateLimit = 4194304;  // update body
inline constexpr std::size_t orviMaxFiles = 3000;         // files in one update
inline constexpr std::size_t orviMaxFailure = 240;        // bytes of a failure text
inline constexpr std::size_t orviMaxFolders = 24;         // folder names of one file
inline constexpr std::size_t orviMaxPending = 100;        // pending requests of one session
inline constexpr auto orviHideAfter = std::chrono::seconds(20);
inline constexpr auto orviExpires = std::chrono::seconds(600);

struct orviFile {
  std::string id;
  std::string album;
  std::string name;
  std::int64_t size = 0;
  std::vector<std::string> folder;  // empty: the key is left out
  bool directory = false;

  void writeJson(jsonWriter& w) const;
};

struct orviRequest {
  std::string id;    // drawn by the engine; the phone's upload uses it as task id
  std::string file;  // the requested catalog entry

  void writeJson(jsonWriter& w) const;
};

struct orviSession {
  std::string id;
  sysTime expires{};
  sysTime hideAfter{};
  std::vector<orviFile> files;
  std::vector<orviRequest> requests;
};

// A phone's update, checked: a session id, the catalog (none: a keep-alive), an acknowledged
// request and the failure text the phone reports for it.
struct orviUpdate {
  std::string session;
  std::optional<std::vector<orviFile>> files;
  std::string ack;
  std::string failure;
};

// Reads an update body (one decoded JSON value) and applies every rule of the update's shape:
// the session id, the limits and each file's rules. errInvalid on the first breach.
Result<orviUpdate> parseOrviUpdate(const nlohmann::json& body);

class orviCatalogs {
 public:
  // The task store's records of a copy request, called with mu held.
  using failPullFn = std::function<Status(const std::string& request, const std::string& text)>;
  using setDestinationFn = std::function<Status(const std::string& request, const std::string& path)>;

  // The clock of session liveness (tests move it).
  std::function<sysTime()> now = [] { return std::chrono::system_clock::now(); };

  // A phone's update: starts, renews or replaces its session, takes the catalog and the
  // acknowledgement; answers the pending requests, oldest first.
  Result<std::vector<orviRequest>> update(const std::string& device, const orviUpdate& u,
                                          const failPullFn& failPull);
  // Drops the device's session (the phone ends it, or the device is forgotten).
  void drop(const std::string& device);
  // The catalog of the device's live session; errNotFound when none.
  Result<std::vector<orviFile>> files(const std::string& device);
  // A copy request for one catalog file. Without a destination a pending request for the same
  // file is answered again; with one, every call makes a new request.
  Result<orviRequest> request(const std::string& device, const std::string& file,
                              const std::string& destination, const setDestinationFn& setDestination);

  // Number of live sessions (tests).
  std::size_t sessionCount();

 private:
  // The device's live session, or null; a session past its time is removed. mu held.
  orviSession* current(const std::string& device, sysTime at);

  // A copy request as its acknowledgement finds it: until its own expiry, whether or not its
  // session is still shown (a phone sending a large file may stay silent past the session's time).
  struct pendingCopy {
    std::string id;
    sysTime expires{};
  };

  std::mutex mu_;
  std::map<std::string, orviSession> sessions_;
  std::map<std::string, std::vector<pendingCopy>> outstanding_;  // by device, oldest first
};

}  // namespace ostrane
