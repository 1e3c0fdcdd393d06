#pragma once
// The chat backup store's synchronous core: the SQLite index, content-addressed copies, the folder
// backup and the ChatLab import. Not thread-safe: ChatArchive owns one and runs every request on
// its single worker thread.

#include "app/chat_backups/chat_backup_records.hpp"
#include "app/engine_link/errors.hpp"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>

#include <array>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct stat;

namespace ostrane::chat {

// The user-visible description of any failure the store throws: an OstraneError's text, or the
// system's description of a file error.
QString describeFailure(const std::exception& error);
// The same for a failure that ends a whole request: the store's own texts are sentences already,
// anything else (the system's words, "std::bad_alloc") comes after `sentence`.
QString describeFailure(const std::exception& error, const QString& sentence);

struct StoreHooks {
  // Opens a source file for reading (openat arguments). Tests replace it to make a file unreadable.
  std::function<int(int dirfd, const char* path, int flags)> openSource;
  // Flushes the whole volume of the store (syncfs) for a batch of copies: 0, or -1 with errno set
  // (ENOSYS where such a flush cannot report writeback errors). Tests replace it to make a batch's
  // flush fail, or to make the store flush copy by copy.
  std::function<int(int fd)> syncVolume = nullptr;
  // Flushes a written copy's bytes to the disk (fdatasync) where the volume cannot be flushed
  // whole; called from several threads at once. Tests replace it to make a flush fail.
  std::function<int(int fd)> syncData = nullptr;
};

class ArchiveIndex;
struct TranscriptChat;
struct MessageFields;

// File rules shared by both importers.
QString changeStamp(int dirfd, const QByteArray& path);  // throws
QString accountName(const QString& folderPath);
QString category(const QString& path);
QString monthOf(const QString& path);
QString shortestReal(double value);  // shortest round-trip decimal text, always with a fraction
// shortestReal's text written into buffer, as UTF-8.
std::string_view shortestRealText(double value, std::array<char, 400>& buffer);
QByteArray cleanBytePath(const QByteArray& path);

// A file path's bytes as index text, and back, one to one. A path that is valid UTF-8 and holds no
// character U+EF80-U+EFFF is its own text; in any other, each byte that is not part of valid UTF-8
// becomes U+EF80 + (byte - 0x80), and so do the bytes of any such character already in it, so a
// name of such bytes and a valid name holding the characters that stand for them stay apart.
QString pathText(const QByteArray& path);
QByteArray pathBytes(const QString& text);

// A failure of the store whose cause is a volume without room (a full disk or quota). The user sees
// the store's own text.
struct OutOfRoom : OstraneError {
  using OstraneError::OstraneError;
};
// True for OutOfRoom and for a system error that says the volume has no room.
bool isOutOfRoom(const std::exception& error);

// Thrown when the store was asked to stop; the caller's transaction is rolled back.
struct StoreStopped : std::runtime_error {
  StoreStopped() : std::runtime_error("chat backup stopped") {}
};

class ArchiveStore {
 public:
  explicit ArchiveStore(QString root, StoreHooks hooks = {});
  ~ArchiveStore();
  ArchiveStore(const ArchiveStore&) = delete;
  ArchiveStore& operator=(const ArchiveStore&) = delete;

  const QString& root() const { return root_; }

  std::vector<ArchiveItem> rows();
  void backup(const BackupSource& source);
  void removeCopies(const QSet<QString>& ids);

  // Copies one regular file into Files: (copy name, bytes copied). Opened relative to dirfd.
  std::pair<QString, std::int64_t> asset(int dirfd, const QByteArray& path);

  // The batched form of asset(): writes the copy under a temporary name and answers its final
  // name, which holds nothing yet. A settle flushes the batch's copies with one flush of the volume,
  // moves each flushed one to its name and flushes Files once; only then may a row name it.
  std::pair<QString, std::int64_t> writeCopy(int dirfd, const QByteArray& path);
  // writeCopy() in three steps, so the middle one can run on another thread: openCopySource()
  // opens a source file (answering its descriptor and status), draftCopy() writes its copy under
  // a temporary name and closes the source (thread-safe), keepCopy() adds the copy to the batch.
  // openBatch() must have been called before the draft is written.
  struct CopyDraft {
    QByteArray temporary;
    QString name;
    std::int64_t bytes = 0;
  };
  void openBatch();
  int openCopySource(int dirfd, const QByteArray& path, struct stat& st);
  CopyDraft draftCopy(int sourceFd, const struct stat& st, const QByteArray& path) const;
  void keepCopy(const CopyDraft& draft);
  // Settles every copy written so far: one failure (or none) per copy, in the order written.
  std::vector<std::exception_ptr> settleCopies();
  // settleCopies(), throwing the first failure.
  void settleCopiesOrThrow();
  // Settles the copies handed over by the previous call (answering as settleCopies() does for
  // them) and starts flushing those written since in the background, so the next ones can be
  // written meanwhile.
  std::vector<std::exception_ptr> rotateCopies();
  // Drops every copy not yet settled: their temporary files are removed.
  void discardCopies() noexcept;
  // True when the copies written since the last settle are enough for one flush.
  bool copiesToSettle() const;

  // Closes the index connection (the next request opens it again).
  void close();

  // Asks a running backup to stop soon (between files, or between the pieces of a copy); safe from
  // any thread. The stopped run commits nothing half-done and reports no failure.
  void stop() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }

 private:
  ArchiveIndex& index();
  // sent: seconds since 1970 as the source gave them, 0 for none.
  void insert(ArchiveIndex& db, const ArchiveItem& item, double sent);
  // insert() for text that is already UTF-8, the row's values in column order (sent and saved as
  // shortestReal texts, bytes as a decimal integer).
  struct EntryText {
    std::string_view id, account, chat, sender, kind, name, body, asset, month, sent, saved, bytes, senderID,
        chatID;
  };
  void insertText(ArchiveIndex& db, const EntryText& entry);
  void cleanUnreferenced(ArchiveIndex& db);
  // Takes Files for one run: answers a descriptor holding a shared lock on it, to be closed when the
  // run ends. Before that, a run that finds no other holding the store removes the temporary copies
  // that runs killed on the way left behind.
  int holdFiles();
  // Raises a run's shared hold on Files to one of its own: true when no other run holds the store,
  // so no copy in Files waits for another run's commit and none can be placed until the hold is
  // closed or lowered. False, with the shared hold kept, when another run holds it. The run must
  // have nothing being written in Files: the system may drop its hold for a moment while it tries.
  bool holdFilesAlone(int held);
  bool importTranscript(int dirfd, const QByteArray& name, const QByteArray& file, const QByteArray& folder,
                        const QString& key, ArchiveIndex& db, const QDateTime& saved);
  static TranscriptChat transcriptChat(const QJsonObject& meta, const QJsonValue& members,
                                       const QByteArray& file, const QByteArray& folder,
                                       const QDateTime& saved);
  void importMessage(TranscriptChat& chat, const MessageFields& message, const QByteArray& folder,
                     const QString& key, ArchiveIndex& db);
  int openSource(int dirfd, const char* path, int flags);

  struct PendingCopy {
    QByteArray temporary;
    QByteArray destination;
    std::int64_t bytes;
  };

  struct Flushing {
    std::vector<PendingCopy> copies;
    std::vector<int> errors;  // errno of each copy's flush or move
    // Files, opened before the batch's first copy was written: a flush of the volume through it
    // reports every writeback error since, whoever else flushed the volume meanwhile.
    int folder = -1;
    std::thread flusher;
  };
  // Flushes the batch's copies and moves each flushed one to its name; runs on the flusher thread.
  void flushCopies(Flushing& batch) const;
  void flushEachCopy(Flushing& batch) const;
  void placeCopies(Flushing& batch) const;
  // Waits for the batch's flusher and answers one failure (or none) per copy.
  std::vector<std::exception_ptr> settled(Flushing& batch);

  QString root_;
  QByteArray rootBytes_;
  std::vector<PendingCopy> pending_;  // written, not yet flushing
  int pendingFolder_ = -1;            // the folder of pending_'s batch (see Flushing::folder)
  Flushing flushing_;
  std::int64_t pendingBytes_ = 0;
  QByteArray filesBytes_;
  StoreHooks hooks_;
  std::unique_ptr<ArchiveIndex> db_;
  std::atomic<bool> stopping_{false};

  friend class BackupRun;
};

}  // namespace ostrane::chat
