// Shared pieces of the two pairing routes (Wi-Fi and USB).
#pragma once

#include "engine/http_conventions.hpp"

#include <string>
#include <vector>

namespace ostrane {

struct pairRequest {
  std::string name;
  std::string ticket;
};

// Decodes {Name, Ticket} strictly and trims white space around the name.
awaitable<bool> decodePairRequest(ResponseWriter& w, Request& req, pairRequest& body);
// 200 {"id", "token"}.
awaitable<void> answerPairing(ResponseWriter& w, const std::string& id, const std::string& token);

}  // namespace ostrane
