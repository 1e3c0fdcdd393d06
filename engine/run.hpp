#pragma once

#include "engine/errors.hpp"

#include <string>

namespace ostrane {

// Starts the engine, prints the start-up line and serves until standard input ends or SIGINT or
// SIGTERM comes (success), or a listener fails (its error). Clean-up actions run last filed first on
// every way out.
Status run(const std::string& root, const std::string& inbox, const std::string& listen);

}  // namespace ostrane
