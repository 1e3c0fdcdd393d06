#pragma once
// Small helpers that build chat backup fixtures on disk and read a store's index and files back.

#include "app/chat_backups/chat_archive_store.hpp"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace fixtures {

inline void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
  file.write(bytes);
}

inline QString sha256(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

inline QString realPath(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

// Rows of a query on the index, each as its column texts.
inline std::vector<QStringList> query(const QString& database, const QString& sql) {
  std::vector<QStringList> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK)
    qFatal("cannot open %s", qPrintable(database));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
    qFatal("bad sql %s: %s", qPrintable(sql), sqlite3_errmsg(db));
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    QStringList row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.append(text ? QString::fromUtf8(text) : QStringLiteral("<null>"));
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

inline void exec(const QString& database, const QString& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(QFile::encodeName(database).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  nullptr);
  char* error = nullptr;
  if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK)
    qFatal("sql failed: %s", error);
  sqlite3_close(db);
}

// Name → inode of every item in Files, hidden names included.
inline QMap<QString, quint64> filesListing(const QString& root) {
  QMap<QString, quint64> listing;
  QDir dir(root + "/Files");
  for (const QString& name :
       dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    struct stat st {};
    ::lstat(QFile::encodeName(dir.filePath(name)).constData(), &st);
    listing.insert(name, st.st_ino);
  }
  return listing;
}

// Every entry's copy exists and holds the bytes its name says. Returns the first mismatch, or "".
inline QString indexAgreesWithFiles(const QString& root) {
  for (const QStringList& row :
       query(root + "/index.sqlite", "SELECT id, asset FROM entries WHERE asset != ''")) {
    QFile copy(root + "/Files/" + row[1]);
    if (!copy.open(QIODevice::ReadOnly)) return row[0] + " has no copy " + row[1];
    if (sha256(copy.readAll()) != row[1].left(64))
      return row[0] + " copy " + row[1] + " does not hash to its name";
  }
  return {};
}

// The store's description of the failure `work` throws, or "<no failure>".
inline QString failureOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    return ostrane::chat::describeFailure(error);
  }
  return QStringLiteral("<no failure>");
}

}  // namespace fixtures
