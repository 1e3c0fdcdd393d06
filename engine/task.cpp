/*
 * Turns a task record into JSON and back, and derives from a task whether it may move data and
 * from its id which lock guards it. Writing and reading each list the keys, so a new field has to
 * be added to both writeFields and taskFields.
 */
#include "engine/task.hpp"

#include <openssl/evp.h>

#include <vector>

namespace ostrane {

void task::writeJson(jsonWriter& w) const {
  w.beginObject();
  writeFields(w);
  w.endObject();
}

void task::writeFields(jsonWriter& w) const {
  w.key("id").string(id);
  w.key("device").string(device);
  w.key("direction").string(direction);
  w.key("name").string(name);
  w.key("size").number(size);
  w.key("sha256").string(sha256);
  w.key("offset").number(offset);
  w.key("complete").boolean(complete);
  // Empty state, target and batch are left out, so a record without these keys stands for empty
  // values.
  if (!state.empty()) w.key("state").string(state);
  if (!target.empty()) w.key("target").string(target);
  w.key("created").time(created);
  if (!batch.empty()) w.key("batch").string(batch);
}

std::string task::encoded() const {
  jsonWriter w;
  writeJson(w);
  return w.finish();
}

std::vector<fieldRef> taskFields(task& t) {
  return {{"id", &t.id},       {"device", &t.device}, {"direction", &t.direction}, {"name", &t.name},
          {"size", &t.size},   {"sha256", &t.sha256}, {"offset", &t.offset},       {"complete", &t.complete},
          {"state", &t.state}, {"target", &t.target}, {"created", &t.created},     {"batch", &t.batch}};
}

Result<task> decodeTask(const nlohmann::json& value, bool strict) {
  task t;
  // The references point into t, so decodeFields fills t directly and t must outlive them.
  auto fields = taskFields(t);
  if (auto st = decodeFields(value, fields, strict); !st) return fail(st.error());
  return t;
}

std::optional<Error> transferError(const task& t) {
  if (t.state == "paused") return errPaused;
  if (t.state == "canceled") return errCanceled;
  return std::nullopt;
}

std::size_t taskStripe(std::string_view id) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(id.data(), id.size(), md, &len, EVP_sha256(), nullptr);
  // The mask keeps the low six bits, giving 0 to 63, one for each of the store's 64 task locks: a
  // first byte of 0xC5 gives 5. Different ids may share a lock.
  return md[0] & 63;
}

}  // namespace ostrane
