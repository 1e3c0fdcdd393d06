/*
 * Runs SQL for the chat store over one SQLite connection and turns failures into exceptions.
 * Statements are prepared once per SQL text and cached; each run binds its arguments, steps to the
 * end and resets the statement through Lease. Since callers of the same text share one statement,
 * a row callback must not run its own SQL again.
 */
#include "app/chat_backups/chat_archive_index.hpp"

#include "app/chat_backups/chat_archive_store.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <climits>

namespace ostrane::chat {

namespace {

const QString prepareFailed = QStringLiteral("读取备份索引失败");
const QString bindFailed = QStringLiteral("备份索引参数无效");
const QString stepFailed = QStringLiteral("更新备份索引失败，请检查可用空间");
constexpr int busyWaitMs = 10000;

// A step that failed: a volume without room for the log or the index says so.
[[noreturn]] void stepFailure(sqlite3* db, int rc) {
  // The low byte is the primary code: an extended 778 gives 10, SQLITE_IOERR.
  const int primary = rc & 0xff;
  const int system = sqlite3_system_errno(db);
  if (primary == SQLITE_FULL ||
      ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN) && (system == ENOSPC || system == EDQUOT)))
    throw OutOfRoom(stepFailed);
  throw OstraneError(stepFailed);
}

// Leaves a cached statement ready for its next use on every way out.
struct Lease {
  sqlite3_stmt* stmt;
  ~Lease() {
    // The reset ends the statement's hold on the database; clearing then drops pointers to the
    // caller's text.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

ArchiveIndex::ArchiveIndex(const QByteArray& path) {
  if (sqlite3_open_v2(path.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // A failed open can still leave a handle, and the destructor does not run when the constructor
    // throws.
    sqlite3_close(db_);
    db_ = nullptr;
    throw OstraneError(QStringLiteral("无法打开备份索引"));
  }
  // Two runs may share the store: one waits while the other commits, opens or closes its
  // connection, instead of failing at once with the index busy.
  sqlite3_busy_timeout(db_, busyWaitMs);
}

ArchiveIndex::~ArchiveIndex() {
  // Statements go first: sqlite3_close refuses a connection that still has some.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

sqlite3_stmt* ArchiveIndex::statement(const char* sql) {
  // A new key starts as null, which triggers the prepare; the reference stores the result in the
  // cache.
  sqlite3_stmt*& stmt = cache_[sql];
  if (!stmt && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    cache_.erase(sql);
    throw OstraneError(prepareFailed);
  }
  return stmt;
}

sqlite3_stmt* ArchiveIndex::prepare(const char* sql, const QStringList& args) {
  sqlite3_stmt* stmt = statement(sql);
  for (int i = 0; i < args.size(); ++i) {
    const QByteArray utf8 = args[i].toUtf8();
    // SQLite copies the text because utf8 dies with this iteration. Parameters count from 1.
    if (sqlite3_bind_text(stmt, i + 1, utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
      // No Lease exists yet in the caller when this throws.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      throw OstraneError(bindFailed);
    }
  }
  return stmt;
}

void ArchiveIndex::run(const char* sql, const QStringList& args) {
  Lease lease{prepare(sql, args)};
  int rc;
  while ((rc = sqlite3_step(lease.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) stepFailure(db_, rc);
}

void ArchiveIndex::runUtf8(const char* sql, std::initializer_list<std::string_view> args) {
  Lease lease{statement(sql)};
  int i = 0;
  for (std::string_view arg : args) {
    // Never a null pointer: that would bind NULL where the text is empty.
    if (arg.size() > static_cast<std::size_t>(INT_MAX) ||
        sqlite3_bind_text(lease.stmt, ++i, arg.empty() ? "" : arg.data(), static_cast<int>(arg.size()),
                          SQLITE_STATIC) != SQLITE_OK)
      throw OstraneError(bindFailed);
  }
  int rc;
  while ((rc = sqlite3_step(lease.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) stepFailure(db_, rc);
}

bool ArchiveIndex::has(const char* sql, const QStringList& args) {
  Lease lease{prepare(sql, args)};
  int rc = sqlite3_step(lease.stmt);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) stepFailure(db_, rc);
  // Stepping on past the first row surfaces late errors, but visits every match unless the SQL has
  // a LIMIT.
  while ((rc = sqlite3_step(lease.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) stepFailure(db_, rc);
  return true;
}

void ArchiveIndex::select(const char* sql, const QStringList& args,
                          const std::function<void(sqlite3_stmt*)>& onRow) {
  Lease lease{prepare(sql, args)};
  int rc;
  while ((rc = sqlite3_step(lease.stmt)) == SQLITE_ROW) onRow(lease.stmt);
  if (rc != SQLITE_DONE) stepFailure(db_, rc);
}

void ArchiveIndex::rollback() noexcept {
  try {
    run("ROLLBACK");
  } catch (...) {
  }
}

QString ArchiveIndex::text(sqlite3_stmt* stmt, int column) {
  // Text is fetched before its length, so the byte count is that of the UTF-8 form. SQL NULL
  // becomes a null QString.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (!bytes) return {};
  return QString::fromUtf8(bytes, sqlite3_column_bytes(stmt, column));
}

}  // namespace ostrane::chat
