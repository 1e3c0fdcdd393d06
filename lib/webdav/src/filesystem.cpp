/*
 * Maps a file-system error to a name and to the HTTP status a handler should answer. Both public
 * lookups search one constant table, and the status also depends on the step that failed:
 * Error::exists gives 409 for an access, 405 for a creation and 412 for a rename. An error without
 * a row falls back to "unknown" and 500.
 */
#include "webdav/filesystem.hpp"

#include <array>

namespace webdav {

namespace {
struct ErrorRow {
  Error error;
  std::string_view name;
  // A status of 0, as canceled has in all three columns, makes answerError send nothing.
  int access;
  int create;
  int move;
};

// One row per error: the status for a failed access, creation and rename.
constexpr std::array<ErrorRow, 14> kErrors{{
    {Error::notFound, "not found", 404, 409, 409},
    {Error::exists, "exists", 409, 405, 412},
    {Error::permission, "permission denied", 403, 403, 403},
    {Error::notEmpty, "not empty", 409, 409, 409},
    {Error::conflict, "conflict", 409, 409, 409},
    {Error::invalid, "invalid", 400, 400, 400},
    {Error::tooLarge, "too large", 413, 413, 413},
    {Error::noSpace, "no space", 507, 507, 507},
    {Error::unavailable, "unavailable", 503, 503, 503},
    {Error::timeout, "timeout", 504, 504, 504},
    {Error::upstream, "upstream failed", 502, 502, 502},
    {Error::incomplete, "incomplete", 502, 400, 502},
    {Error::canceled, "canceled", 0, 0, 0},
    {Error::io, "input/output error", 500, 500, 500},
}};

// The pointer refers to static data, so callers may keep it; null means the error has no row.
const ErrorRow* row(Error e) {
  for (auto& r : kErrors)
    if (r.error == e) return &r;
  return nullptr;
}
}  // namespace

std::string_view errorName(Error e) {
  auto r = row(e);
  return r ? r->name : "unknown";
}

int errorStatus(Error e, Step step) {
  auto r = row(e);
  if (!r) return 500;
  switch (step) {
    case Step::access: return r->access;
    case Step::create: return r->create;
    case Step::move: return r->move;
  }
  return 500;
}

}  // namespace webdav
