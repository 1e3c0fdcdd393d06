// The engine's command line: options with one or two dashes, the value after "=" or as the next
// argument; parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace ostrane {

struct options {
  std::string root;
  std::string inbox;
  std::string listen = ":48267";
};

struct helpRequested {};
struct parseError {
  std::string complaint;
};

std::variant<options, helpRequested, parseError> parseOptions(const std::vector<std::string>& args);
std::string usageText();

}  // namespace ostrane
