// The engine's JSON decoding of request bodies, phone answers and journal lines: one value, then
// each record reader that takes outside JSON, strict and lenient.
#include "engine/drive_fs.hpp"
#include "engine/finder_history.hpp"
#include "engine/json.hpp"
#include "engine/orvi.hpp"
#include "engine/task.hpp"

#include <cstddef>
#include <cstdint>

using namespace ostrane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto value = parseOne(text)) {
    (void)parseOrviUpdate(*value);
    for (bool strict : {true, false}) {
      (void)decodeTask(*value, strict);
      std::string name, sha256;
      std::int64_t offset = 0;
      std::uint64_t count = 0;
      bool flag = false;
      sysTime at{};
      std::vector<std::string> list;
      nlohmann::json manifest;
      const fieldRef fields[] = {{"name", &name},   {"SHA256", &sha256},    {"offset", &offset},
                                 {"count", &count}, {"flag", &flag},        {"at", &at},
                                 {"list", &list},   {"manifest", &manifest}};
      (void)decodeFields(*value, fields, strict);
    }
  }
  (void)parseDriveInfo(text);
  (void)parseDriveList(text);
  (void)parseFinderEntry(text);
  return 0;
}
