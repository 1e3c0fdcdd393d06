#pragma once
// A small SQLite wrapper: every value is bound as a parameter, every statement is reset or finalized
// on every path.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace ostrane::chat {

class ArchiveIndex {
 public:
  // Opens (creating) the index file; throws "无法打开备份索引".
  explicit ArchiveIndex(const QByteArray& path);
  ~ArchiveIndex();
  ArchiveIndex(const ArchiveIndex&) = delete;
  ArchiveIndex& operator=(const ArchiveIndex&) = delete;

  // Runs a statement that returns no rows to the caller.
  void run(const char* sql, const QStringList& args = {});
  // run() with each argument bound as the UTF-8 text it already is, without a copy.
  void runUtf8(const char* sql, std::initializer_list<std::string_view> args);
  // True when the statement returns at least one row.
  bool has(const char* sql, const QStringList& args = {});
  // Calls onRow for every row.
  void select(const char* sql, const QStringList& args, const std::function<void(sqlite3_stmt*)>& onRow);

  // "ROLLBACK", its own failure ignored.
  void rollback() noexcept;

  static QString text(sqlite3_stmt* stmt, int column);

 private:
  sqlite3_stmt* prepare(const char* sql, const QStringList& args);
  sqlite3_stmt* statement(const char* sql);

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

}  // namespace ostrane::chat
