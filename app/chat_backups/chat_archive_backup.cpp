// The folder backup and the ChatLab import of the chat backup store.

#include "app/chat_backups/chat_archive_index.hpp"
#include "app/chat_backups/chat_archive_store.hpp"
#include "app/chat_backups/chat_message_fields.hpp"
#include "app/chat_backups/chat_occurrences.hpp"
#include "app/chat_backups/chat_transcript_scan.hpp"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrane::chat {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

QString errnoText(int code) { return QString::fromLocal8Bit(std::generic_category().message(code)); }

QByteArray lastComponent(const QByteArray& path) { return path.mid(path.lastIndexOf('/') + 1); }

// realpath, resolving the existing part of a path whose last components do not exist yet.
QByteArray resolvedPath(const QByteArray& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.constData(), buffer)) return QByteArray(buffer);
  if (errno != ENOENT) return {};
  const qsizetype slash = path.lastIndexOf('/');
  if (slash <= 0) return path;
  const QByteArray parent = resolvedPath(path.left(slash));
  if (parent.isEmpty()) return {};
  return (parent == "/" ? QByteArray() : parent) + path.mid(slash);
}

QByteArray standardFolder(const QByteArray& path) {
  const QByteArray resolved = resolvedPath(path);
  return cleanBytePath(resolved.isEmpty() ? path : resolved);
}

bool contains(const QByteArray& outer, const QByteArray& inner) {
  return outer == "/" ? inner.startsWith('/') : inner.startsWith(outer + '/');
}

bool isJsonName(const QByteArray& name) {
  const qsizetype dot = name.lastIndexOf('.');
  return dot > 0 && name.mid(dot + 1).toLower() == "json";
}

std::string_view kindOfType(qint64 type) {
  switch (type) {
    case 0: return "文字";
    case 1: return "图片";
    case 2: return "语音";
    case 3: return "视频";
    case 4: return "文件";
    case 7: return "链接";
    default: return "其他";
  }
}

std::optional<qint64> integerValue(const FieldValue& value) {
  if (!value.isNumber()) return std::nullopt;
  const double number = value.toNumber();
  if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
    return std::nullopt;
  return static_cast<qint64>(number);
}

template <typename Integer>
std::string_view decimalText(Integer value, std::array<char, 24>& buffer) {
  const char* end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

std::string_view utf8Of(const QByteArray& bytes) {
  return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString stampOrEmpty(const QByteArray& path) {
  try {
    return changeStamp(AT_FDCWD, path);
  } catch (const std::exception&) {
    return {};
  }
}

// Threads that write copies while the walk goes on. Jobs run in any order; without a thread to
// spare they run where they are posted.
class CopyWorkers {
 public:
  explicit CopyWorkers(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~CopyWorkers() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  CopyWorkers(const CopyWorkers&) = delete;
  CopyWorkers& operator=(const CopyWorkers&) = delete;

  void post(std::function<void()> job) {
    if (threads_.empty()) {
      job();
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// One run of backup(): the walk, its counters and the per-file transaction.
class BackupRun {
 public:
  // held: the run's shared hold on the store's Files (ArchiveStore::holdFiles()).
  BackupRun(ArchiveStore& store, ArchiveIndex& db, int held, const BackupSource& source, QByteArray folder)
      : store_(store),
        db_(db),
        held_(held),
        source_(source),
        folder_(std::move(folder)),
        folderText_(pathText(folder_)),
        account_(accountName(folderText_)),
        saved_(QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch(), Qt::UTC)) {}
  ~BackupRun() {
    abandonCopies();
    endReading();
  }
  BackupRun(const BackupRun&) = delete;
  BackupRun& operator=(const BackupRun&) = delete;

  void walk(int dirfd, const QByteArray& path) {
    std::vector<std::pair<QByteArray, unsigned char>> entries;
    {
      const int copy = ::dup(dirfd);
      DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
      if (!dir) {
        if (copy >= 0) ::close(copy);
        failInWalk(lastComponent(path), errnoText(errno));
        return;
      }
      errno = 0;
      while (const dirent* entry = ::readdir(dir)) {
        // Hidden names, "." and ".." included, are never backed up.
        if (entry->d_name[0] != '.') entries.emplace_back(QByteArray(entry->d_name), entry->d_type);
        errno = 0;
      }
      const int error = errno;
      ::closedir(dir);
      if (error != 0) failInWalk(lastComponent(path), errnoText(error));
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      if (store_.stopping()) {
        collectCopies(0);
        throw StoreStopped();
      }
      const QByteArray child = path + '/' + name;
      unsigned char kind = type;
      if (kind == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dirfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          failInWalk(name, errnoText(errno));
          continue;
        }
        kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (kind == DT_DIR) {
        Fd sub{::openat(dirfd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (sub.fd < 0) {
          if (errno != ELOOP && errno != ENOTDIR)  // replaced by a link meanwhile: not ours to read
            failInWalk(name, errnoText(errno));
          continue;
        }
        walk(sub.fd, child);
      } else if (kind == DT_REG) {
        if (source_.mode == ArchiveSource::transcript && !isJsonName(name)) continue;
        try {
          process(dirfd, name, child);
        } catch (const StoreStopped&) {
          throw;
        } catch (const std::exception& error) {
          failInWalk(name, describeFailure(error));
        }
      }
    }
    // Copies being written read this folder's descriptor once more when they are taken in.
    collectCopies(0);
    settleIfDue();
  }

  // Waits for the copies still being written and drops them (their temporaries are removed): the
  // way out of a run that failed.
  void abandonCopies() noexcept {
    for (const auto& copying : copying_) {
      copying->ready.wait();
      if (!copying->error) ::unlink(copying->draft.temporary.constData());
    }
    copying_.clear();
  }

  // Settles and commits every file copied so far; also what a stopped run keeps.
  void commitCopied() {
    abandonCopies();
    std::vector<Staged> batch = std::move(flushing_);
    batch.insert(batch.end(), std::make_move_iterator(staged_.begin()),
                 std::make_move_iterator(staged_.end()));
    flushing_.clear();
    staged_.clear();
    std::vector<std::exception_ptr> copies = store_.settleCopies();
    commit(std::move(batch), std::move(copies));
  }

  void finish() {
    commitCopied();
    // Copies that another run has placed and not yet named in a committed row look unused: they
    // are cleaned up only by a run that holds the store alone. The last run to end alone takes
    // them all.
    if (store_.holdFilesAlone(held_)) store_.cleanUnreferenced(db_);
    if (failures_ > 0)
      throw OstraneError(QStringLiteral("有 ") + QString::number(failures_) +
                         QStringLiteral(" 项读取失败，将在下次重试。") + firstFailure_);
    if (source_.mode == ArchiveSource::transcript && exports_ == 0)
      throw OstraneError(QStringLiteral("未发现支持的微信 ChatLab JSON 聊天导出。"));
  }

 private:
  // An attachment copied and checked, waiting for its copy to be flushed before its rows go in.
  struct Staged {
    QByteArray name;
    QString key;
    QString stamp;
    ArchiveItem item;  // key empty: the file failed after its copy was written
  };

  // A failure the walk meets: copies still being written are taken in first, so the first failure
  // named is the first in the walk's order.
  void failInWalk(const QByteArray& name, const QString& description) {
    collectCopies(0);
    fail(name, description);
  }

  void fail(const QByteArray& name, const QString& description) {
    if (failures_++ == 0) firstFailure_ = pathText(name) + QStringLiteral(" · ") + description;
  }

  // An attachment run looks files up inside one read transaction between its batch commits, so a
  // lookup takes and drops no lock of its own. It holds nothing to lose: ending it is a rollback.
  void beginReading() {
    if (reading_) return;
    db_.run("BEGIN");
    reading_ = true;
  }
  void endReading() noexcept {
    if (!reading_) return;
    reading_ = false;
    db_.rollback();
  }

  void process(int dirfd, const QByteArray& name, const QByteArray& file) {
    const QString stamp = changeStamp(dirfd, name);
    const QString key = sourceKey(source_.mode, pathText(file));
    if (source_.mode == ArchiveSource::attachments) beginReading();
    if (db_.has("SELECT 1 FROM seen WHERE path=? AND stamp=?", {key, stamp})) {
      if (source_.mode == ArchiveSource::attachments) return;
      bool changed = false;
      db_.select("SELECT path,stamp FROM media WHERE source=?", {key}, [&](sqlite3_stmt* row) {
        if (!changed)
          changed = stampOrEmpty(pathBytes(ArchiveIndex::text(row, 0))) != ArchiveIndex::text(row, 1);
      });
      if (!changed) {
        ++exports_;
        return;
      }
    }
    if (source_.mode == ArchiveSource::attachments) {
      // Out of room: the file waits for the next run, which goes on from what this one kept.
      if (outOfRoom_) throw std::system_error(ENOSPC, std::generic_category());
      stage(dirfd, name, file, key, stamp);
      return;
    }
    db_.run("BEGIN IMMEDIATE");
    try {
      if (!store_.importTranscript(dirfd, name, file, folder_, key, db_, saved_)) {
        db_.run("COMMIT");
        return;
      }
      ++exports_;
      // The export's media copies are on the disk under their names before its rows.
      store_.settleCopiesOrThrow();
      if (changeStamp(dirfd, name) != stamp)
        throw OstraneError(QStringLiteral("来源正在写入，将在下次备份时重试"));
      db_.run("INSERT OR REPLACE INTO seen VALUES(?,?)", {key, stamp});
      db_.run("COMMIT");
    } catch (...) {
      db_.rollback();
      store_.discardCopies();
      throw;
    }
  }

  // An attachment whose copy is being written on a copy worker.
  struct Copying {
    int dirfd;
    QByteArray name;
    QByteArray file;
    QString key;
    QString stamp;
    ArchiveStore::CopyDraft draft;
    std::exception_ptr error;
    std::promise<void> done;
    std::future<void> ready = done.get_future();
  };

  // Opens an attachment here, in the walk's order, and has its copy written on a copy worker; its
  // rows wait in a batch whose copies are flushed together.
  void stage(int dirfd, const QByteArray& name, const QByteArray& file, const QString& key,
             const QString& stamp) {
    struct stat st {};
    const int source = store_.openCopySource(dirfd, name, st);
    // The batch's folder is opened before any of its bytes are written.
    try {
      store_.openBatch();
    } catch (...) {
      ::close(source);
      throw;
    }
    auto copying = std::make_shared<Copying>();
    copying->dirfd = dirfd;
    copying->name = name;
    copying->file = file;
    copying->key = key;
    copying->stamp = stamp;
    if (!workers_) {
      // One core is the walk's; small copies gain little from more than three writers, as they
      // all add names to one folder.
      const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
      workers_ = std::make_unique<CopyWorkers>(std::min(3u, cores - 1));
    }
    workers_->post([copying, source, st, &store = store_] {
      try {
        copying->draft = store.draftCopy(source, st, copying->name);
      } catch (...) {
        copying->error = std::current_exception();
      }
      copying->done.set_value();
    });
    copying_.push_back(copying);
    collectCopies(window);
    settleIfDue();
  }

  // Takes in written copies, oldest first, until at most `left` are still being written. A copy
  // stopped by a stop request is dropped; other failures count as the file's.
  void collectCopies(std::size_t left) {
    const bool hadRoom = !outOfRoom_;
    // Once the volume is full, every copy still being written is given back, its room with it.
    while (copying_.size() > (outOfRoom_ ? 0 : left)) {
      const std::shared_ptr<Copying> copying = std::move(copying_.front());
      copying_.pop_front();
      copying->ready.wait();
      if (copying->error) {
        try {
          std::rethrow_exception(copying->error);
        } catch (const StoreStopped&) {
        } catch (const std::exception& error) {
          if (isOutOfRoom(error)) outOfRoom_ = true;
          fail(copying->name, describeFailure(error));
        }
        continue;
      }
      if (outOfRoom_) {
        ::unlink(copying->draft.temporary.constData());
        fail(copying->name, noRoom());
        continue;
      }
      store_.keepCopy(copying->draft);
      // Every kept copy has its place in the batch, in order; one that fails here gets no row and
      // goes at the end of the run as unreferenced.
      Staged& staged = staged_.emplace_back();
      staged.name = copying->name;
      try {
        if (changeStamp(copying->dirfd, copying->name) != copying->stamp)
          throw OstraneError(QStringLiteral("来源正在写入，将在下次备份时重试"));
      } catch (const std::exception& error) {
        fail(copying->name, describeFailure(error));
        continue;
      }
      const QByteArray& file = copying->file;
      const QString relative = pathText(file.mid(folder_.size() + 1));
      staged.key = copying->key;
      staged.stamp = copying->stamp;
      ArchiveItem& item = staged.item;
      item.id = digest({account_, folderText_, relative, copying->draft.name});
      item.account = account_;
      item.kind = category(pathText(copying->name));
      item.name = pathText(copying->name);
      item.text = relative;
      item.asset = copying->draft.name;
      item.month = monthOf(pathText(file));
      item.saved = saved_;
      item.size = copying->draft.bytes;
    }
    // The rows of the copies already made go in now, while the rest of the walk only counts what
    // it cannot copy.
    if (hadRoom && outOfRoom_) commitCopied();
  }

  void settleIfDue() {
    if (!store_.copiesToSettle()) return;
    // Copies still being written were begun under this batch's folder: they join this batch.
    collectCopies(0);
    // The previous batch's flush ran while this one was written.
    std::vector<std::exception_ptr> copies = store_.rotateCopies();
    commit(std::move(flushing_), std::move(copies));
    flushing_ = std::move(staged_);
    staged_.clear();
  }

  // Commits the rows of the files whose copies are durable: one transaction for the batch, each file
  // within its own savepoint so a failing file leaves no half. When the volume has no room for the
  // rows, it keeps what fits instead.
  void commit(std::vector<Staged> batch, std::vector<std::exception_ptr> copies) {
    endReading();
    if (!outOfRoom_) {
      if (commitTogether(batch, copies)) return;
      outOfRoom_ = true;
      // The next batch's copies, flushed meanwhile, come after this batch's in the same way.
      std::vector<std::exception_ptr> next = store_.settleCopies();
      batch.insert(batch.end(), std::make_move_iterator(staged_.begin()),
                   std::make_move_iterator(staged_.end()));
      staged_.clear();
      copies.insert(copies.end(), next.begin(), next.end());
    }
    commitWhatFits(batch, copies);
  }

  // The batch's rows in one transaction. False, with nothing committed or counted, when the volume
  // has no room for them.
  bool commitTogether(const std::vector<Staged>& batch, const std::vector<std::exception_ptr>& copies) {
    bool open = false;
    std::vector<const Staged*> committed;
    std::vector<std::pair<const Staged*, QString>> failed;
    try {
      for (std::size_t i = 0; i < batch.size(); ++i) {
        const Staged& staged = batch[i];
        if (staged.key.isEmpty()) continue;
        try {
          if (copies[i]) std::rethrow_exception(copies[i]);
          if (!open) {
            db_.run("BEGIN IMMEDIATE");
            open = true;
          }
          insertFile(staged);
          committed.push_back(&staged);
        } catch (const std::exception& error) {
          if (!copies[i] && isOutOfRoom(error)) throw;
          if (isOutOfRoom(error)) outOfRoom_ = true;
          failed.emplace_back(&staged, describeFailure(error));
        }
      }
      if (open) db_.run("COMMIT");
    } catch (const std::exception& error) {
      if (open) db_.rollback();
      if (isOutOfRoom(error)) return false;
      for (const Staged* staged : committed) failed.emplace_back(staged, describeFailure(error));
    }
    for (const auto& [staged, description] : failed) fail(staged->name, description);
    return true;
  }

  // One file's rows, within a savepoint of the open transaction.
  void insertFile(const Staged& staged) {
    db_.run("SAVEPOINT file");
    try {
      store_.insert(db_, staged.item, 0);
      db_.run("INSERT OR REPLACE INTO seen VALUES(?,?)", {staged.key, staged.stamp});
      db_.run("RELEASE file");
    } catch (...) {
      try {
        db_.run("ROLLBACK TO file");
        db_.run("RELEASE file");
      } catch (const std::exception&) {
      }
      throw;
    }
  }

  // The volume is full: the rows go in a few files at a time, in the walk's order, so each
  // transaction needs little room in the log. When even that does not fit, the log is checkpointed
  // so that its room can be used again, and then the newest copies are given back until it fits;
  // their files wait for the next run. With no room at all, nothing is committed.
  void commitWhatFits(const std::vector<Staged>& batch, const std::vector<std::exception_ptr>& copies) {
    std::vector<const Staged*> rows;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].key.isEmpty()) continue;
      if (!copies[i]) {
        rows.push_back(&batch[i]);
        continue;
      }
      try {
        std::rethrow_exception(copies[i]);
      } catch (const std::exception& error) {
        fail(batch[i].name, describeFailure(error));
      }
    }
    constexpr std::size_t chunk = 64;
    std::vector<bool> givenBack(rows.size(), false);
    std::int64_t room = std::int64_t{256} << 10;  // to give back at the next shortage; doubles
    bool checkpointed = false;
    for (std::size_t next = 0; next < rows.size();) {
      std::vector<std::size_t> part;
      std::size_t after = next;
      for (; after < rows.size() && part.size() < chunk; ++after)
        if (!givenBack[after]) part.push_back(after);
      std::vector<std::pair<const Staged*, QString>> failed;
      try {
        if (!part.empty()) db_.run("BEGIN IMMEDIATE");
        for (std::size_t i : part) {
          try {
            insertFile(*rows[i]);
          } catch (const std::exception& error) {
            if (isOutOfRoom(error)) throw;
            failed.emplace_back(rows[i], describeFailure(error));
          }
        }
        if (!part.empty()) db_.run("COMMIT");
      } catch (const std::exception& error) {
        db_.rollback();
        if (!isOutOfRoom(error)) {
          for (std::size_t i : part)
            if (std::none_of(failed.begin(), failed.end(), [&](const auto& f) { return f.first == rows[i]; }))
              failed.emplace_back(rows[i], describeFailure(error));
          for (const auto& [staged, description] : failed) fail(staged->name, description);
          next = after;
          continue;
        }
        if (!checkpointed) {
          checkpointed = true;
          checkpoint();
          continue;
        }
        if (!giveBackRoom(rows, givenBack, next, room)) {
          for (std::size_t i = next; i < rows.size(); ++i)
            if (!givenBack[i]) fail(rows[i]->name, describeFailure(error));
          return;
        }
        room *= 2;
        checkpoint();
        continue;
      }
      for (const auto& [staged, description] : failed) fail(staged->name, description);
      next = after;
      checkpointed = false;
    }
  }

  // Copies the log's pages into the index, so that the next transaction can write the log from its
  // start again instead of growing it. A failure leaves the log as it is.
  void checkpoint() noexcept {
    try {
      db_.select("PRAGMA wal_checkpoint(PASSIVE)", {}, [](sqlite3_stmt*) {});
    } catch (const std::exception&) {
    }
  }

  // Gives back the newest copies not yet committed, at least `room` bytes of them where there are
  // that many: each copy is removed, and every file waiting on it fails for lack of room. A copy
  // that a committed row names stays. False when there was nothing left to give back.
  bool giveBackRoom(const std::vector<const Staged*>& rows, std::vector<bool>& givenBack, std::size_t next,
                    std::int64_t room) {
    // Another run may have placed one of these copies, or found this run's copy in place, for a row
    // it has not committed yet: copies are given back only while no other run holds the store. All
    // of this run's copies are settled by now, so its hold may be raised.
    if (!store_.holdFilesAlone(held_)) return false;
    struct Lower {
      int held;
      ~Lower() {
        while (::flock(held, LOCK_SH) != 0 && errno == EINTR) {
        }
      }
    } lower{held_};
    bool gave = false;
    std::int64_t freed = 0;
    QSet<QString> kept;
    for (std::size_t i = rows.size(); i-- > next && freed < room;) {
      if (givenBack[i]) continue;
      const QString& asset = rows[i]->item.asset;
      if (kept.contains(asset)) continue;
      bool named = true;
      try {
        named = db_.has("SELECT 1 FROM entries WHERE asset=? LIMIT 1", {asset});
      } catch (const std::exception&) {
      }
      const QByteArray path = store_.filesBytes_ + '/' + asset.toUtf8();
      struct stat st {};
      const bool found = ::lstat(path.constData(), &st) == 0;
      if (named || (::unlink(path.constData()) != 0 && errno != ENOENT)) {
        kept.insert(asset);
        continue;
      }
      if (found) freed += static_cast<std::int64_t>(st.st_blocks) * 512;
      for (std::size_t j = next; j < rows.size(); ++j) {
        if (givenBack[j] || rows[j]->item.asset != asset) continue;
        givenBack[j] = true;
        gave = true;
        fail(rows[j]->name, noRoom());
      }
    }
    return gave;
  }

  static QString noRoom() { return describeFailure(std::system_error(ENOSPC, std::generic_category())); }

  ArchiveStore& store_;
  ArchiveIndex& db_;
  const int held_;
  const BackupSource& source_;
  const QByteArray folder_;
  const QString folderText_;
  const QString account_;
  const QDateTime saved_;
  static constexpr std::size_t window = 32;  // copies written ahead of the walk at most
  std::unique_ptr<CopyWorkers> workers_;
  std::deque<std::shared_ptr<Copying>> copying_;  // oldest first
  std::vector<Staged> staged_;                    // copies being written
  std::vector<Staged> flushing_;                  // copies being flushed
  bool reading_ = false;                          // in the read transaction of beginReading()
  bool outOfRoom_ = false;                        // the volume is full: no new copies this run
  int failures_ = 0;
  int exports_ = 0;
  QString firstFailure_;
};

void ArchiveStore::backup(const BackupSource& source) {
  const QByteArray folder = standardFolder(QFile::encodeName(source.resolved().toLocalFile()));
  const QByteArray store = standardFolder(rootBytes_);
  if (folder == store || contains(store, folder) || contains(folder, store))
    throw OstraneError(QStringLiteral("请选择微信附件目录或聊天导出目录"));
  ArchiveIndex& db = index();
  const Fd held{holdFiles()};
  BackupRun run(*this, db, held.fd, source, folder);
  Fd top{::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (top.fd < 0) throw OstraneError(QStringLiteral("无法读取所选来源目录"));
  try {
    run.walk(top.fd, folder);
    run.finish();
  } catch (const StoreStopped&) {
    try {
      run.commitCopied();
    } catch (const std::exception&) {
      discardCopies();
    }
    throw;
  } catch (...) {
    run.abandonCopies();
    discardCopies();
    throw;
  }
}

// What every message of one export shares, its texts as UTF-8, and the room the messages reuse.
struct TranscriptChat {
  QString owner;
  QString account;
  QString chatName;
  QString chatID;
  QByteArray exportFolder;
  QByteArray ownerText, accountText, chatNameText, chatIDText;
  std::string savedText;
  Occurrences occurrences;
  std::string messageKey, messageID, entryID;
};

namespace {

// The export recognition rules on the parts of the top level they read.
bool recognised(bool hasChatlab, const QJsonValue& metaValue, bool messagesAreArray,
                bool messagesAreObjects) {
  if (!hasChatlab || !metaValue.isObject() || !messagesAreArray) return false;
  const QJsonObject meta = metaValue.toObject();
  static const QSet<QString> platforms{"wechat", "weixin", "wx"};
  return meta.value("platform").isString() &&
         platforms.contains(meta.value("platform").toString().toLower()) && meta.value("name").isString() &&
         messagesAreObjects;
}

// Qt's parser gives every object and array that holds something a structure of its own of up to
// some 230 bytes, and every value sixteen more: a part of a few MiB of small objects would take
// hundreds of MiB. A part is given to it only when its document stays within some 32 MiB.
void checkDocumentRoom(std::string_view text, const char* part) {
  std::size_t containers = 0;
  std::size_t values = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++containers;
    else if (c == ',' || c == ':') ++values;
  }
  if (containers * 256 + values * 16 > (std::size_t{32} << 20))
    throw OstraneError(QStringLiteral("聊天导出中的") + QString::fromUtf8(part) +
                       QStringLiteral("结构过于复杂，无法导入"));
}

QJsonValue parsedValue(const QByteArray& text, char open, const char* part) {
  if (!text.startsWith(open)) return QJsonValue(QJsonValue::Undefined);
  checkDocumentRoom(utf8Of(text), part);
  const QJsonDocument document = QJsonDocument::fromJson(text);
  if (document.isObject()) return document.object();
  if (document.isArray()) return document.array();
  return QJsonValue(QJsonValue::Undefined);
}

// A message read by Qt's parser: false when the text is not an object.
bool fieldsOfObject(std::string_view text, MessageFields& fields) {
  checkDocumentRoom(text, "一条消息");
  const QJsonDocument document =
      QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())));
  if (!document.isObject()) return false;
  const QJsonObject message = document.object();
  for (const auto& [name, field] : fields.byName()) {
    const QJsonValue v = message.value(QLatin1StringView(name.data(), static_cast<qsizetype>(name.size())));
    if (v.isString()) field->setText(utf8Of(v.toString().toUtf8()));
    else if (v.isDouble()) field->setNumber(v.toDouble());
    else if (v.isUndefined()) field->clear();
    else field->setOther();
  }
  return true;
}

}  // namespace

bool ArchiveStore::importTranscript(int dirfd, const QByteArray& name, const QByteArray& file,
                                    const QByteArray& folder, const QString& key, ArchiveIndex& db,
                                    const QDateTime& saved) {
  Fd in{openSource(dirfd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) throw std::system_error(errno, std::generic_category());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) throw OstraneError(QStringLiteral("来源文件已改变"));
  // Every read of the export (a window of a few MiB) first looks for a stop request, so quitting
  // does not wait for the rest of a large export; the caller rolls the export back.
  const ReadSome read = [this, fd = in.fd](char* buffer, std::size_t n) -> std::size_t {
    if (stopping()) throw StoreStopped();
    for (;;) {
      const ssize_t got = ::read(fd, buffer, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw std::system_error(errno, std::generic_category());
    }
  };

  // First the whole export is checked without keeping it; then its messages are read again one by
  // one and imported.
  // "meta" and "members" may be up to 16 MiB each: each text goes once it is parsed, the documents
  // once the chat's values are taken from them, and the second pass passes over them.
  TranscriptLayout layout = scanTranscript(read);
  if (::lseek(in.fd, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category());
  QJsonValue meta = parsedValue(std::exchange(layout.meta, {}), '{', "“meta”");
  if (!layout.isObject ||
      !recognised(layout.hasChatlab, meta, layout.messagesAreArray, layout.messagesAreObjects))
    return false;

  db.run("DELETE FROM media WHERE source=?", {key});
  TranscriptChat chat = transcriptChat(
      meta.toObject(), parsedValue(std::exchange(layout.members, {}), '[', "“members”"), file, folder, saved);
  meta = QJsonValue();
  MessageFields fields;
  const auto changed = [] { return OstraneError(QStringLiteral("来源正在写入，将在下次备份时重试")); };
  TranscriptBounds messagesOnly;
  messagesOnly.keepParts = false;
  TranscriptLayout again;
  try {
    again = scanTranscript(read, messagesOnly, layout.messagesKeys, [&](std::string_view text) {
      // Forms the quick reader leaves aside (escapes of lone surrogates or of other characters,
      // control characters, numbers such as "1.") are read by Qt's parser, one message at a time.
      if (!readMessageFields(text, fields) && !fieldsOfObject(text, fields)) throw changed();
      importMessage(chat, fields, folder, key, db);
    });
  } catch (const TranscriptSyntaxError&) {
    throw changed();
  }
  if (again.messagesKeys != layout.messagesKeys || again.messageCount != layout.messageCount) throw changed();
  return true;
}

TranscriptChat ArchiveStore::transcriptChat(const QJsonObject& meta, const QJsonValue& members,
                                            const QByteArray& file, const QByteArray& folder,
                                            const QDateTime& saved) {
  TranscriptChat chat;
  const QString folderText = pathText(folder);
  chat.chatName = meta.value("name").toString();
  const bool hasOwner = meta.value("ownerId").isString();
  chat.owner = hasOwner ? meta.value("ownerId").toString() : folderText;
  chat.account = hasOwner ? meta.value("ownerId").toString() : accountName(folderText);
  // Member ids as they are, ordered by their composed form (UTF-8 byte order is code point order),
  // ids equal in that form by their own bytes. Members that are not all objects give none.
  std::vector<std::pair<QByteArray, QString>> memberKeys;
  if (members.isArray()) {
    const QJsonArray list = members.toArray();
    if (std::all_of(list.begin(), list.end(), [](const QJsonValue& m) { return m.isObject(); })) {
      for (const QJsonValue& member : list)
        if (member.toObject().value("platformId").isString()) {
          const QString id = member.toObject().value("platformId").toString();
          memberKeys.emplace_back(id.normalized(QString::NormalizationForm_C).toUtf8(), id);
        }
    }
  }
  std::sort(memberKeys.begin(), memberKeys.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.toUtf8() < b.second.toUtf8();
  });
  QString chatKey;
  if (meta.value("groupId").isString()) {
    chatKey = meta.value("groupId").toString();
  } else if (meta.value("type").toString() == u"private" && meta.value("type").isString() &&
             !memberKeys.empty()) {
    QStringList ids;
    for (const auto& member : memberKeys) ids.append(member.second);
    chatKey = digest(ids);
  } else {
    chatKey = chat.chatName;
  }
  chat.chatID = digest({chat.owner, chatKey});
  chat.exportFolder = file.left(file.lastIndexOf('/'));
  chat.ownerText = chat.owner.toUtf8();
  chat.accountText = chat.account.toUtf8();
  chat.chatNameText = chat.chatName.toUtf8();
  chat.chatIDText = chat.chatID.toUtf8();
  std::array<char, 400> buffer;
  chat.savedText = shortestRealText(static_cast<double>(saved.toMSecsSinceEpoch()) / 1000.0, buffer);
  return chat;
}

void ArchiveStore::importMessage(TranscriptChat& chat, const MessageFields& message, const QByteArray& folder,
                                 const QString& key, ArchiveIndex& db) {
  const auto type = integerValue(message.type);
  if (!message.sender.isText() || !message.timestamp.isNumber() || !(message.timestamp.toNumber() > 0) ||
      !type)
    throw OstraneError(QStringLiteral("聊天导出缺少发送者、日期或类型"));
  const std::string_view sender = message.sender.utf8();
  const double timestamp = message.timestamp.toNumber();
  const std::string_view content = message.content.isText() ? message.content.utf8() : std::string_view();
  std::array<char, 400> sentBuffer;
  const std::string_view sent = shortestRealText(timestamp, sentBuffer);
  std::array<char, 24> typeBuffer;
  const std::string_view typeText = decimalText(*type, typeBuffer);
  const RawDigest rawKey = digestUtf8({sender, sent, typeText, content});
  std::string& messageKey = chat.messageKey;
  messageKey.clear();
  appendHex(messageKey, rawKey);
  const int occurrence = chat.occurrences.add(rawKey);
  std::string& messageID = chat.messageID;
  if (message.platformMessageId.isText()) {
    messageID.assign(message.platformMessageId.utf8());
  } else {
    std::array<char, 24> number;
    messageID.assign(messageKey);
    messageID.push_back('-');
    messageID.append(decimalText(occurrence, number));
  }
  const std::string_view display = message.accountName.isText() ? message.accountName.utf8() : sender;
  std::string_view kind = kindOfType(*type);
  QByteArray copy;
  QByteArray mediaName;
  QByteArray mediaKind;
  std::int64_t bytes = 0;

  if (*type >= 1 && *type <= 4) {
    const std::string_view given = message.filePath.isText() ? message.filePath.utf8() : content;
    const QByteArray path(given.data(), static_cast<qsizetype>(given.size()));
    if (!path.isEmpty() && !path.startsWith('/') && !path.contains("://")) {
      const QByteArray location = cleanBytePath(chat.exportFolder + '/' + path);
      // Only files inside the chosen folder, reached without any symbolic link.
      if (location.startsWith(folder + '/') && resolvedPath(location) == location) {
        const QString before = stampOrEmpty(location);
        db.run("INSERT OR REPLACE INTO media VALUES(?,?,?)", {key, pathText(location), before});
        if (!before.isEmpty()) {
          // Flushed with the export's other copies before its rows are committed.
          const auto [name_, size] = writeCopy(AT_FDCWD, location);
          if (changeStamp(AT_FDCWD, location) != before)
            throw OstraneError(QStringLiteral("媒体正在写入，将在下次备份时重试"));
          if (copiesToSettle()) settleCopiesOrThrow();
          copy = name_.toUtf8();
          bytes = size;
          const QString name = pathText(lastComponent(location));
          mediaName = name.toUtf8();
          if (*type == 4) {
            mediaKind = category(name).toUtf8();
            kind = utf8Of(mediaKind);
          }
        }
      }
    }
  }
  std::string& id = chat.entryID;
  id.clear();
  appendHex(
      id, digestUtf8({utf8Of(chat.ownerText), utf8Of(chat.chatIDText), messageID, messageKey, utf8Of(copy)}));
  std::array<char, 24> bytesBuffer;
  const std::string_view bytesText = decimalText(bytes, bytesBuffer);
  insertText(
      db, {id, utf8Of(chat.accountText), utf8Of(chat.chatNameText), display, kind, utf8Of(mediaName), content,
           utf8Of(copy), "", sent, chat.savedText, bytesText, sender, utf8Of(chat.chatIDText)});
}

}  // namespace ostrane::chat
