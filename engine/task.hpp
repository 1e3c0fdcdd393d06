// The transfer task record: one file moving between a phone and the Mac.
#pragma once

#include "engine/errors.hpp"
#include "engine/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrane {

struct task {
  std::string id;
  std::string device;
  std::string direction;  // "incoming" (phone to Mac) or "outgoing"
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t offset = 0;
  bool complete = false;
  std::string state;   // "", "paused" or "canceled"
  std::string target;  // published name, incoming only
  sysTime created{};
  std::string batch;

  bool operator==(const task&) const = default;
  void writeJson(jsonWriter& w) const;
  // The record's keys without the braces (answers that add keys after them).
  void writeFields(jsonWriter& w) const;
  std::string encoded() const;
};

// Reads a task record. strict refuses keys outside the record (a phone's manifest); files are
// read leniently.
Result<task> decodeTask(const nlohmann::json& value, bool strict);
// Where each key of the record goes, for request decoding.
std::vector<fieldRef> taskFields(task& t);

// Paused and canceled tasks move no data.
std::optional<Error> transferError(const task& t);

// The lock number of a task id: the first byte of SHA-256 of the id's text, masked with 63.
std::size_t taskStripe(std::string_view id);

}  // namespace ostrane
