#include "app/chat_backups/chat_archive_store.hpp"

#include "app/chat_backups/chat_archive_index.hpp"
#include "platform/file_system.hpp"

#include <QFile>
#include <QUuid>

#include <sqlite3.h>

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace ostrane::chat {

namespace {

[[noreturn]] void throwErrno(int code) {
  throw std::system_error(code ? code : EIO, std::generic_category());
}

// Creates the folder and any missing parents, each new one with mode 0700.
void makeFolders(const QByteArray& path) {
  QByteArray partial;
  const QList<QByteArray> parts = path.split('/');
  for (qsizetype i = 0; i < parts.size(); ++i) {
    if (i > 0) partial.append('/');
    partial.append(parts[i]);
    if (parts[i].isEmpty()) continue;
    if (::mkdir(partial.constData(), 0700) != 0 && errno != EEXIST) throwErrno(errno);
  }
  struct stat st {};
  if (::stat(path.constData(), &st) != 0) throwErrno(errno);
  if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool isLowerAlnum(QStringView text) {
  for (QChar c : text)
    if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return false;
  return true;
}

QString lastComponent(const QString& path) { return path.mid(path.lastIndexOf(u'/') + 1); }

QString extensionOf(const QString& path) {
  const QString name = lastComponent(path);
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot <= 0 ? QString() : name.mid(dot + 1);
}

}  // namespace

QString describeFailure(const std::exception& error) {
  if (const auto* store = dynamic_cast<const OstraneError*>(&error)) return store->errorDescription();
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return QString::fromLocal8Bit(system->code().message());
  return QString::fromLocal8Bit(error.what());
}

QString describeFailure(const std::exception& error, const QString& sentence) {
  if (dynamic_cast<const OstraneError*>(&error)) return describeFailure(error);
  return sentence + describeFailure(error);
}

bool isOutOfRoom(const std::exception& error) {
  if (dynamic_cast<const OutOfRoom*>(&error)) return true;
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system && system->code().category() == std::generic_category() &&
         (system->code().value() == ENOSPC || system->code().value() == EDQUOT);
}

std::string_view shortestRealText(double value, std::array<char, 400>& buffer) {
  char* const start = buffer.data();
  auto [end, ec] = std::to_chars(start, start + buffer.size() - 2, value, std::chars_format::fixed);
  if (ec != std::errc()) end = start;
  if (std::find(start, end, '.') == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return std::string_view(start, static_cast<std::size_t>(end - start));
}

QString shortestReal(double value) {
  std::array<char, 400> buffer;
  const std::string_view text = shortestRealText(value, buffer);
  return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString changeStamp(int dirfd, const QByteArray& path) {
  struct stat st {};
  if (::fstatat(dirfd, path.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) throwErrno(errno);
  if (!S_ISREG(st.st_mode)) throw OstraneError(QStringLiteral("来源文件已改变"));
  const double modified =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return QString::number(static_cast<qint64>(st.st_size)) + u'-' + shortestReal(modified) + u'-' +
         QString::number(static_cast<quint64>(st.st_ino));
}

QString accountName(const QString& folderPath) {
  const QStringList parts = folderPath.split(u'/', Qt::SkipEmptyParts);
  const qsizetype at = parts.lastIndexOf(QStringLiteral("xwechat_files"));
  if (at >= 0 && at + 1 < parts.size()) return parts[at + 1];
  return parts.isEmpty() ? QString() : parts.last();
}

QString category(const QString& path) {
  static const QSet<QString> archives{"zip", "7z", "rar", "tar", "gz", "bz2", "xz", "tgz"};
  static const QSet<QString> images{"png",  "jpg", "jpeg", "heic", "heif",
                                    "webp", "gif", "avif", "tiff", "bmp"};
  static const QSet<QString> videos{"mp4", "mov", "m4v", "avi", "mkv", "webm", "3gp"};
  static const QSet<QString> links{"url", "webloc"};
  const QString ext = extensionOf(path).toLower();
  if (archives.contains(ext)) return QStringLiteral("压缩包");
  if (images.contains(ext)) return QStringLiteral("图片");
  if (videos.contains(ext)) return QStringLiteral("视频");
  if (links.contains(ext)) return QStringLiteral("链接");
  return QStringLiteral("文件");
}

QString monthOf(const QString& path) {
  const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
  for (qsizetype i = parts.size() - 1; i >= 0; --i) {
    const QString& p = parts[i];
    if (p.size() != 7 || p[4] != u'-') continue;
    bool digits = true;
    for (int j : {0, 1, 2, 3, 5, 6}) digits = digits && p[j] >= u'0' && p[j] <= u'9';
    if (!digits) continue;
    const int month = p.mid(5, 2).toInt();
    if (month >= 1 && month <= 12) return p;
  }
  return {};
}

QByteArray cleanBytePath(const QByteArray& path) {
  const bool absolute = path.startsWith('/');
  QList<QByteArray> out;
  for (const QByteArray& part : path.split('/')) {
    if (part.isEmpty() || part == ".") continue;
    if (part == "..") {
      if (!out.isEmpty() && out.last() != "..") out.removeLast();
      else if (!absolute) out.append(part);
      continue;
    }
    out.append(part);
  }
  QByteArray joined = out.join('/');
  if (absolute) joined.prepend('/');
  return joined.isEmpty() ? QByteArray(".") : joined;
}

namespace {

constexpr char16_t firstEscape = 0xEF80;  // stands for the byte 0x80; 0xEFFF for 0xFF
bool isEscape(char16_t c) { return c >= firstEscape && c <= firstEscape + 0x7F; }

QStringList columnsOf(ArchiveIndex& db, const char* pragma) {
  QStringList columns;
  db.select(pragma, {}, [&](sqlite3_stmt* row) { columns.append(ArchiveIndex::text(row, 1)); });
  return columns;
}

// Each table is missing, or has one of the column lists the store has ever created.
bool knownShape(ArchiveIndex& db) {
  const QStringList entries{"id",   "account", "chat",  "sender", "kind",  "name",
                            "body", "asset",   "month", "sent",   "saved", "bytes"};
  const QStringList found = columnsOf(db, "PRAGMA table_info(entries)");
  const bool entriesKnown = found.isEmpty() || found == entries ||
                            found == entries + QStringList{"senderID"} ||
                            found == entries + QStringList{"senderID", "chatID"};
  const auto missingOr = [&](const char* pragma, const QStringList& columns) {
    const QStringList have = columnsOf(db, pragma);
    return have.isEmpty() || have == columns;
  };
  return entriesKnown && missingOr("PRAGMA table_info(omitted)", {"id"}) &&
         missingOr("PRAGMA table_info(seen)", {"path", "stamp"}) &&
         missingOr("PRAGMA table_info(media)", {"source", "path", "stamp"});
}

}  // namespace

QString pathText(const QByteArray& path) {
  QString text = QString::fromUtf8(path);
  if (text.toUtf8() == path &&
      std::none_of(text.begin(), text.end(), [](QChar c) { return isEscape(c.unicode()); }))
    return text;
  text.clear();
  for (qsizetype i = 0; i < path.size();) {
    const auto lead = static_cast<unsigned char>(path[i]);
    const qsizetype length = lead < 0x80             ? 1
                             : (lead & 0xE0) == 0xC0 ? 2
                             : (lead & 0xF0) == 0xE0 ? 3
                             : (lead & 0xF8) == 0xF0 ? 4
                                                     : 0;
    if (length > 0 && i + length <= path.size()) {
      const QByteArray piece = path.mid(i, length);
      const QString decoded = QString::fromUtf8(piece);
      if (decoded.toUtf8() == piece && !(decoded.size() == 1 && isEscape(decoded[0].unicode()))) {
        text += decoded;
        i += length;
        continue;
      }
    }
    text += QChar(static_cast<char16_t>(firstEscape + (lead - 0x80)));
    ++i;
  }
  return text;
}

QByteArray pathBytes(const QString& text) {
  QByteArray bytes;
  qsizetype run = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (!isEscape(text[i].unicode())) continue;
    bytes += QStringView(text).mid(run, i - run).toUtf8();
    bytes += static_cast<char>(0x80 + (text[i].unicode() - firstEscape));
    run = i + 1;
  }
  bytes += QStringView(text).mid(run).toUtf8();
  return bytes;
}

ArchiveStore::ArchiveStore(QString root, StoreHooks hooks)
    : root_(std::move(root)),
      rootBytes_(QFile::encodeName(root_)),
      filesBytes_(rootBytes_ + "/Files"),
      hooks_(std::move(hooks)) {}

ArchiveStore::~ArchiveStore() { discardCopies(); }

void ArchiveStore::close() { db_.reset(); }

int ArchiveStore::openSource(int dirfd, const char* path, int flags) {
  if (hooks_.openSource) return hooks_.openSource(dirfd, path, flags);
  return ::openat(dirfd, path, flags);
}

ArchiveIndex& ArchiveStore::index() {
  if (db_) return *db_;
  makeFolders(rootBytes_);
  makeFolders(filesBytes_);
  auto db = std::make_unique<ArchiveIndex>(rootBytes_ + "/index.sqlite");
  // Rows are read and written by column position: a table of any shape but ours and its older forms
  // would take values in the wrong columns. Such an index is left exactly as it is.
  if (!knownShape(*db)) throw OstraneError(QStringLiteral("无法打开备份索引"));
  // Every file is its own transaction: a write-ahead log without a flush per commit keeps a first
  // backup of many small files from spending its time in fsync. A crash or power cut can only drop
  // the last commits (those files are imported again); copies are flushed before their rows.
  db->select("PRAGMA journal_mode=WAL", {}, [](sqlite3_stmt*) {});
  db->run("PRAGMA synchronous=NORMAL");
  // Room for the id index of a large import, which its inserts reach at random.
  db->run("PRAGMA cache_size=-32768");
  db->run(
      "CREATE TABLE IF NOT EXISTS entries (id TEXT PRIMARY KEY, account TEXT, chat TEXT, sender TEXT, "
      "kind TEXT, name TEXT, body TEXT, asset TEXT, month TEXT, sent REAL, saved REAL, bytes INTEGER)");
  QSet<QString> columns;
  db->select("PRAGMA table_info(entries)", {},
             [&](sqlite3_stmt* row) { columns.insert(ArchiveIndex::text(row, 1)); });
  // Column names are constants: the only SQL built from pieces.
  if (!columns.contains("senderID"))
    db->run("ALTER TABLE entries ADD COLUMN senderID TEXT NOT NULL DEFAULT ''");
  if (!columns.contains("chatID")) db->run("ALTER TABLE entries ADD COLUMN chatID TEXT NOT NULL DEFAULT ''");
  db->run("CREATE TABLE IF NOT EXISTS omitted (id TEXT PRIMARY KEY)");
  db->run("CREATE TABLE IF NOT EXISTS seen (path TEXT PRIMARY KEY, stamp TEXT)");
  db->run("CREATE TABLE IF NOT EXISTS media (source TEXT, path TEXT, stamp TEXT, PRIMARY KEY (source,path))");
  db_ = std::move(db);
  return *db_;
}

std::vector<ArchiveItem> ArchiveStore::rows() {
  ArchiveIndex& db = index();
  std::vector<ArchiveItem> items;
  db.select("SELECT * FROM entries ORDER BY saved DESC, sent ASC, id", {}, [&](sqlite3_stmt* row) {
    ArchiveItem item;
    item.id = ArchiveIndex::text(row, 0);
    item.account = ArchiveIndex::text(row, 1);
    item.chat = ArchiveIndex::text(row, 2);
    item.sender = ArchiveIndex::text(row, 3);
    item.kind = ArchiveIndex::text(row, 4);
    item.name = ArchiveIndex::text(row, 5);
    item.text = ArchiveIndex::text(row, 6);
    item.asset = ArchiveIndex::text(row, 7);
    item.month = ArchiveIndex::text(row, 8);
    const double sent = sqlite3_column_double(row, 9);
    if (sent > 0) item.sent = QDateTime::fromMSecsSinceEpoch(std::llround(sent * 1000.0), Qt::UTC);
    item.saved =
        QDateTime::fromMSecsSinceEpoch(std::llround(sqlite3_column_double(row, 10) * 1000.0), Qt::UTC);
    item.size = sqlite3_column_int64(row, 11);
    item.senderID = ArchiveIndex::text(row, 12);
    item.chatID = ArchiveIndex::text(row, 13);
    items.push_back(std::move(item));
  });
  return items;
}

namespace {

// Values go in as text; the columns' affinities turn sent, saved and bytes into numbers.
constexpr char insertEntry[] =
    "INSERT OR IGNORE INTO entries SELECT ?,?,?,?,?,?,?,?,?,?,?,?,?,? "
    "WHERE NOT EXISTS (SELECT 1 FROM omitted WHERE id=?)";

}  // namespace

void ArchiveStore::insertText(ArchiveIndex& db, const EntryText& e) {
  db.runUtf8(insertEntry, {e.id, e.account, e.chat, e.sender, e.kind, e.name, e.body, e.asset, e.month,
                           e.sent, e.saved, e.bytes, e.senderID, e.chatID, e.id});
}

void ArchiveStore::insert(ArchiveIndex& db, const ArchiveItem& item, double sent) {
  const double saved = static_cast<double>(item.saved.toMSecsSinceEpoch()) / 1000.0;
  db.run(insertEntry, {item.id, item.account, item.chat, item.sender, item.kind, item.name, item.text,
                       item.asset, item.month, shortestReal(sent), shortestReal(saved),
                       QString::number(item.size), item.senderID, item.chatID, item.id});
}

std::pair<QString, std::int64_t> ArchiveStore::asset(int dirfd, const QByteArray& path) {
  discardCopies();
  const auto copy = writeCopy(dirfd, path);
  settleCopiesOrThrow();
  return copy;
}

std::pair<QString, std::int64_t> ArchiveStore::writeCopy(int dirfd, const QByteArray& path) {
  if (stopping()) throw StoreStopped();
  openBatch();
  struct stat st {};
  Fd source{openCopySource(dirfd, path, st)};
  const CopyDraft draft = draftCopy(source.fd, st, path);
  keepCopy(draft);
  return {draft.name, draft.bytes};
}

void ArchiveStore::openBatch() {
  if (pendingFolder_ >= 0) return;
  pendingFolder_ = ::open(filesBytes_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pendingFolder_ < 0) throwErrno(errno);
}

int ArchiveStore::openCopySource(int dirfd, const QByteArray& path, struct stat& st) {
  Fd source{openSource(dirfd, path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (source.fd < 0) throwErrno(errno);
  if (::fstat(source.fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw OstraneError(QStringLiteral("来源文件已改变"));
  const int fd = source.fd;
  source.fd = -1;
  return fd;
}

void ArchiveStore::keepCopy(const CopyDraft& draft) {
  pending_.push_back({draft.temporary, filesBytes_ + '/' + draft.name.toUtf8(), draft.bytes});
  pendingBytes_ += draft.bytes;
}

ArchiveStore::CopyDraft ArchiveStore::draftCopy(int sourceFd, const struct stat& st,
                                                const QByteArray& path) const {
  const Fd source{sourceFd};
  const QByteArray temporary =
      filesBytes_ + "/.copy-" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
  Fd target{::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (target.fd < 0) {
    if (errno == ENOSPC || errno == EDQUOT) throw OutOfRoom(QStringLiteral("无法创建备份副本"));
    throw OstraneError(QStringLiteral("无法创建备份副本"));
  }
  struct RemoveTemporary {
    const QByteArray* path;
    ~RemoveTemporary() {
      if (path) ::unlink(path->constData());
    }
  } removeTemporary{&temporary};

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) throwErrno(ENOMEM);
  constexpr std::size_t chunk = 1 << 20;
  static thread_local std::unique_ptr<char[]> buffers[2] = {std::unique_ptr<char[]>(new char[chunk]),
                                                            std::unique_ptr<char[]>(new char[chunk])};
  // A file of more than one chunk is hashed on a helper thread, one chunk behind the copy, so
  // hashing and copying use two cores. Declared after what it reads, so that leaving early waits
  // for it first.
  const bool overlap = st.st_size > static_cast<off_t>(chunk);
  if (overlap) ::posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::future<void> hashing;
  std::int64_t bytes = 0;
  for (int current = 0;; current ^= 1) {
    // Between pieces: a copy begun before a stop was asked for is not dropped unread.
    if (bytes > 0 && stopping()) throw StoreStopped();
    char* const buffer = buffers[current].get();
    ssize_t got;
    do got = ::read(source.fd, buffer, chunk);
    while (got < 0 && errno == EINTR);
    if (got < 0) throwErrno(errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(target.fd, buffer + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        throwErrno(errno);
      }
      done += put;
    }
    // A large copy's pages start going out as they are written, so it does not fill the memory
    // with dirty pages and the flush finds little left to do; small copies go out together in the
    // batch's flush.
    if (overlap) ::sync_file_range(target.fd, bytes, got, SYNC_FILE_RANGE_WRITE);
    bytes += got;
    // A short read that reaches the size the file had when opened is its end: one read less per
    // small file. A file that grew meanwhile changes its stamp, and the caller drops the copy.
    const bool end = got < static_cast<ssize_t>(chunk) && bytes == st.st_size;
    const auto hash = [md = sha.get(), buffer, got] {
      EVP_DigestUpdate(md, buffer, static_cast<size_t>(got));
    };
    if (hashing.valid()) hashing.get();  // the chunk before, whose buffer the next read reuses
    if (overlap && !end) {
      try {
        hashing = std::async(std::launch::async, hash);
        continue;
      } catch (const std::system_error&) {
        // No thread to spare: hash here.
      }
    }
    hash();
    if (end) break;
  }
  if (hashing.valid()) hashing.get();

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha.get(), md, &length);
  const QString ext = extensionOf(QString::fromUtf8(path)).toLower();
  QString name = hexDigest(QByteArray(reinterpret_cast<const char*>(md), static_cast<qsizetype>(length)));
  if (!ext.isEmpty() && ext.size() <= 12 && isLowerAlnum(ext)) name += u'.' + ext;

  const int fd = target.fd;
  target.fd = -1;
  if (::close(fd) != 0) throwErrno(errno);
  removeTemporary.path = nullptr;
  return {temporary, name, bytes};
}

bool ArchiveStore::copiesToSettle() const {
  // A volume flush waits for everything written to the volume, whoever wrote it: on a busy disk it
  // costs tens of milliseconds, so batches of small copies are large. The bytes bound keeps the
  // writer from running far ahead of the disk; the count bound, the temporaries a crash can leave.
  return pending_.size() >= 2048 || pendingBytes_ >= (std::int64_t{64} << 20);
}

void ArchiveStore::flushCopies(Flushing& batch) const {
  // One flush of the volume writes every copy of the batch and commits the file system's journal
  // once; it reports any writeback error on the volume since the batch's folder was opened, and
  // then no copy of the batch is trusted.
  int error = 0;
  if (hooks_.syncVolume) {
    if (hooks_.syncVolume(batch.folder) != 0) error = errno ? errno : EIO;
  } else if (const auto flushed = platform::syncFileSystem(batch.folder); !flushed) {
    error = flushed.error();
  }
  if (error == ENOSYS) flushEachCopy(batch);
  else if (error != 0) std::fill(batch.errors.begin(), batch.errors.end(), error);
  placeCopies(batch);
}

void ArchiveStore::flushEachCopy(Flushing& batch) const {
  // Flushes run side by side: the file system then commits its journal once for many of them,
  // where flushes one after another would each wait for a commit of their own.
  std::atomic<std::size_t> next{0};
  const auto flush = [&] {
    for (std::size_t i; (i = next++) < batch.copies.size();) {
      // Reopened here, so a batch holds no descriptors while it waits.
      Fd copy{::open(batch.copies[i].temporary.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
      if (copy.fd < 0) batch.errors[i] = errno;
      else if ((hooks_.syncData ? hooks_.syncData(copy.fd) : ::fdatasync(copy.fd)) != 0)
        batch.errors[i] = errno;
    }
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t k = 1; k < std::min<std::size_t>(batch.copies.size(), 64); ++k)
      helpers.emplace_back(flush);
  } catch (const std::system_error&) {
    // Fewer helpers: this thread flushes what they would have.
  }
  flush();
  for (std::thread& helper : helpers) helper.join();
}

void ArchiveStore::placeCopies(Flushing& batch) const {
  bool placed = false;
  for (std::size_t i = 0; i < batch.copies.size(); ++i) {
    const PendingCopy& copy = batch.copies[i];
    int& error = batch.errors[i];
    // A copy reaches its name only once its bytes are on the disk: a name that survived a crash
    // over unflushed bytes would be kept, wrong, for ever.
    if (error == 0 && ::renameat2(AT_FDCWD, copy.temporary.constData(), AT_FDCWD,
                                  copy.destination.constData(), RENAME_NOREPLACE) == 0) {
      placed = true;
      continue;
    }
    if (error == 0 && (errno == EINVAL || errno == ENOSYS)) {
      // File systems without the no-replace rename: a hard link refuses an existing name too.
      if (::link(copy.temporary.constData(), copy.destination.constData()) == 0) placed = true;
      else if (errno != EEXIST) error = errno;
    } else if (error == 0 && errno != EEXIST) {
      error = errno;
    }
    // An existing copy has these bytes already and stays untouched.
    ::unlink(copy.temporary.constData());
  }
  // The new names reach the disk before any index row can point to them.
  if (placed && ::fsync(batch.folder) != 0) {
    const int failure = errno ? errno : EIO;
    for (int& error : batch.errors)
      if (error == 0) error = failure;
  }
}

std::vector<std::exception_ptr> ArchiveStore::settled(Flushing& batch) {
  if (batch.flusher.joinable()) batch.flusher.join();
  std::vector<std::exception_ptr> failures(batch.copies.size());
  for (std::size_t i = 0; i < batch.copies.size(); ++i)
    if (batch.errors[i] != 0)
      failures[i] = std::make_exception_ptr(std::system_error(batch.errors[i], std::generic_category()));
  batch.copies.clear();
  batch.errors.clear();
  if (batch.folder >= 0) ::close(batch.folder);
  batch.folder = -1;
  return failures;
}

std::vector<std::exception_ptr> ArchiveStore::rotateCopies() {
  std::vector<std::exception_ptr> failures = settled(flushing_);
  flushing_.copies.swap(pending_);
  flushing_.errors.assign(flushing_.copies.size(), 0);
  flushing_.folder = pendingFolder_;
  pendingFolder_ = -1;
  pendingBytes_ = 0;
  if (flushing_.copies.empty()) return failures;
  try {
    flushing_.flusher = std::thread([this] { flushCopies(flushing_); });
  } catch (const std::system_error&) {
    flushCopies(flushing_);
  }
  return failures;
}

std::vector<std::exception_ptr> ArchiveStore::settleCopies() {
  std::vector<std::exception_ptr> failures = rotateCopies();
  std::vector<std::exception_ptr> last = settled(flushing_);
  failures.insert(failures.end(), last.begin(), last.end());
  return failures;
}

void ArchiveStore::settleCopiesOrThrow() {
  for (const std::exception_ptr& failure : settleCopies())
    if (failure) std::rethrow_exception(failure);
}

void ArchiveStore::discardCopies() noexcept {
  if (flushing_.flusher.joinable()) flushing_.flusher.join();
  // Copies the flusher already moved to their names stay: their bytes are on the disk, and the
  // end of a later run removes them when no row names them.
  for (const auto* copies : {&flushing_.copies, &pending_}) {
    for (const PendingCopy& copy : *copies) {
      ::unlink(copy.temporary.constData());
    }
  }
  flushing_.copies.clear();
  flushing_.errors.clear();
  pending_.clear();
  pendingBytes_ = 0;
  for (int* folder : {&flushing_.folder, &pendingFolder_}) {
    if (*folder >= 0) ::close(*folder);
    *folder = -1;
  }
}

namespace {

// The name of a temporary copy as draftCopy() makes it: ".copy-" and a UUID's 36-character text.
bool isTemporaryName(const char* name) {
  constexpr std::string_view prefix = ".copy-";
  const std::string_view text(name);
  if (text.size() != prefix.size() + 36 || !text.starts_with(prefix)) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[prefix.size() + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Removes the temporary copies in the folder: regular files only, every other name stays. A
// failure leaves the rest for the next run; it costs room, nothing else.
void removeTemporaries(int folder) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!dir) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir))
    if (isTemporaryName(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(folder, name.c_str(), 0);
  }
}

}  // namespace

int ArchiveStore::holdFiles() {
  const int folder = ::open(filesBytes_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) throwErrno(errno);
  // Every run holds Files shared while it writes there; a run that can hold it alone knows that
  // every temporary in it was left by a run that was killed, and takes them away.
  if (::flock(folder, LOCK_EX | LOCK_NB) == 0) {
    removeTemporaries(folder);
    // The store holds nothing in Files yet: a sweep of another run between the two is harmless.
    ::flock(folder, LOCK_SH);
  } else if (errno == EWOULDBLOCK) {
    // Waits at most for another run's sweep.
    while (::flock(folder, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  // Other failures: a file system without these locks. Nothing is swept, the run goes on.
  return folder;
}

bool ArchiveStore::holdFilesAlone(int held) {
  if (::flock(held, LOCK_EX | LOCK_NB) == 0) return true;
  // A file system without these locks cannot tell runs apart: its clean-ups go on as they always did.
  if (errno != EWOULDBLOCK) return true;
  // The system gave up the shared hold in trying: take it back.
  while (::flock(held, LOCK_SH) != 0 && errno == EINTR) {
  }
  return false;
}

void ArchiveStore::cleanUnreferenced(ArchiveIndex& db) {
  QSet<QString> referenced;
  db.select("SELECT DISTINCT asset FROM entries WHERE asset != ''", {},
            [&](sqlite3_stmt* row) { referenced.insert(ArchiveIndex::text(row, 0)); });
  DIR* dir = ::opendir(filesBytes_.constData());
  if (!dir) throwErrno(errno);
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{dir};
  QList<QByteArray> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    if (name != "." && name != "..") names.append(name);
    errno = 0;
  }
  if (errno != 0) throwErrno(errno);
  for (const QByteArray& raw : names) {
    const QString name = QString::fromUtf8(raw);
    if (referenced.contains(name) || !isCopyName(name) || name.toUtf8() != raw) continue;
    if (::unlink((filesBytes_ + '/' + raw).constData()) != 0) throwErrno(errno);
  }
}

void ArchiveStore::removeCopies(const QSet<QString>& ids) {
  ArchiveIndex& db = index();
  // Backups may lose their last commits in a power cut (the next run redoes them), but a deletion
  // must reach the disk before its copies go: undone, its rows would point at missing files.
  db.run("PRAGMA synchronous=FULL");
  struct Relax {
    ArchiveIndex& db;
    ~Relax() {
      try {
        db.run("PRAGMA synchronous=NORMAL");
      } catch (...) {
      }
    }
  } relax{db};
  db.run("BEGIN IMMEDIATE");
  QSet<QString> candidates;
  try {
    for (const QString& id : ids) {
      db.select("SELECT asset FROM entries WHERE id=?", {id},
                [&](sqlite3_stmt* row) { candidates.insert(ArchiveIndex::text(row, 0)); });
      db.run("INSERT OR IGNORE INTO omitted SELECT id FROM entries WHERE id=?", {id});
      db.run("DELETE FROM entries WHERE id=?", {id});
    }
    db.run("COMMIT");
  } catch (...) {
    db.rollback();
    throw;
  }
  // A run going on may have placed a copy of one of these names for a row it has not committed
  // yet: the copies go only while no run holds the store, else the clean-up of the next run that
  // holds it alone takes them.
  const Fd files{::open(filesBytes_.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (files.fd < 0) {
    if (errno == ENOENT) return;
    throwErrno(errno);
  }
  if (::flock(files.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
  for (const QString& name : std::as_const(candidates)) {
    if (name.isEmpty() || name.contains(u'/') || name == u"." || name == u"..") continue;
    if (db.has("SELECT 1 FROM entries WHERE asset=? LIMIT 1", {name})) continue;
    if (::unlink((filesBytes_ + '/' + name.toUtf8()).constData()) != 0 && errno != ENOENT) throwErrno(errno);
  }
}

}  // namespace ostrane::chat
