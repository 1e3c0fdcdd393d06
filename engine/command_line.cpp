/*
 * Turns the argument list into an options value, a help request or a complaint, and leaves
 * printing and exiting to the caller. Options start from their defaults and are overwritten from
 * left to right, so a repeated flag keeps its last value.
 */
#include "engine/command_line.hpp"

#include <optional>

namespace ostrane {

std::string usageText() {
  return "Usage of ostrane-engine:\n"
         "  -inbox string\n"
         "    \tdestination directory\n"
         "  -listen string\n"
         "    \tfile transfer address (default \":48267\")\n"
         "  -root string\n"
         "    \tApplication Support directory\n";
}

std::variant<options, helpRequested, parseError> parseOptions(const std::vector<std::string>& args) {
  options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    // Rejects "---root" and "-=x", whose names would start with a dash or be empty.
    if (name.empty() || name[0] == '-' || name[0] == '=') return parseError{"bad flag syntax: " + a};
    std::optional<std::string> value;
    // Only the first "=" splits: "-root=/a=b" gives the value "/a=b", and "-inbox=" gives an empty
    // value that counts as supplied.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return helpRequested{};
    std::string* target = name == "root"     ? &o.root
                          : name == "inbox"  ? &o.inbox
                          : name == "listen" ? &o.listen
                                             : nullptr;
    if (!target) return parseError{"flag provided but not defined: -" + name};
    if (!value) {
      if (i + 1 >= args.size()) return parseError{"flag needs an argument: -" + name};
      // The next argument is taken whatever it looks like, so "-root -inbox" sets root to
      // "-inbox".
      value = args[++i];
    }
    *target = *value;
  }
  return o;
}

}  // namespace ostrane
