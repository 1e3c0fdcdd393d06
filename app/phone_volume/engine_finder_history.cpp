#include <QCoroFuture>
#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QUuid>
#include <QtConcurrent>

#include <filesystem>

#include "app/display_format.hpp"
#include "app/engine_link/engine.hpp"
#include "app/phone_volume/finder_history_files.hpp"
#include "platform/app_folders.hpp"
#include "platform/file_manager.hpp"

namespace {
// Request bodies are built outside the coroutines: g++ 12 cannot keep an initializer list of
// literals in a coroutine frame.
QByteArray clearBody(const QString& owner, const QString& method) {
  return orderedJsonObject({{QStringLiteral("owner"), owner}, {QStringLiteral("method"), method}});
}

QVariantList entriesForView(const QList<FinderEntry>& entries) {
  QVariantList out;
  for (const FinderEntry& e : entries) out.append(QVariant::fromValue(e));
  return out;
}

std::optional<FinderEntry> entryById(const QList<FinderEntry>& history, const QString& id) {
  for (const FinderEntry& e : history)
    if (e.id == id) return e;
  return std::nullopt;
}

QCoro::Task<QVariant> valueForView(QCoro::Task<std::optional<QString>> operation) {
  try {
    const std::optional<QString> value = co_await std::move(operation);
    co_return QVariantMap{{QStringLiteral("value"), value.value_or(QString())}};
  } catch (...) {
    co_return QVariantMap{{QStringLiteral("error"), describeFailure(std::current_exception())}};
  }
}

QCoro::Task<QVariant> doneForView(QCoro::Task<> operation) {
  try {
    co_await std::move(operation);
    co_return QVariantMap{};
  } catch (...) {
    co_return QVariantMap{{QStringLiteral("error"), describeFailure(std::current_exception())}};
  }
}
}  // namespace

namespace FinderHistoryFiles {

QString keptCopy(const FinderEntry& entry) {
  entry.checkNames();
  return ostrane::platform::applicationSupportFolder() + QStringLiteral("/finder-history/") +
         entry.keptCopyName();
}

QString onVolume(const QString& mountPoint, const FinderEntry& entry) {
  entry.checkNames();
  QString root = mountPoint;
  while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) root.chop(1);
  return root + QLatin1Char('/') + entry.path.mid(1);
}

void copyThroughTemporary(const QString& source, const QString& destination) {
  const QString folder = QFileInfo(destination).absolutePath();
  const QString temporary = folder + QStringLiteral("/.ostrane-retry-") +
                            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
  // A plain read-write loop: QFile::copy would put a temporary file of its own beside the target,
  // which on the phone volume becomes one more upload.
  // Each failure says which file failed in Chinese, then the system's description.
  const auto cannotRead = [&](const QString& why) {
    return OstraneError(QStringLiteral("无法读取「%1」。").arg(source) + why);
  };
  const auto cannotWrite = [&](const QString& why) {
    return OstraneError(QStringLiteral("无法写入「%1」。").arg(destination) + why);
  };
  auto copy = [&]() {
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) throw cannotRead(in.errorString());
    // The size before reading: a network volume may end a file's data early without an error
    // (a phone read that failed after its answer began), and a short copy must never pass as whole.
    const qint64 size = in.size();
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly)) throw cannotWrite(out.errorString());
    QByteArray chunk;
    qint64 copied = 0;
    while (!(chunk = in.read(1 << 20)).isEmpty()) {
      if (out.write(chunk) != chunk.size()) throw cannotWrite(out.errorString());
      copied += chunk.size();
    }
    if (in.error() != QFileDevice::NoError) throw cannotRead(in.errorString());
    // Read to the end of the data: the count must be the size the file had.
    if (copied != size)
      throw cannotRead(
          QStringLiteral("读取字节不完整（读到 %1 字节，文件有 %2 字节）。").arg(copied).arg(size));
    if (!out.flush()) throw cannotWrite(out.errorString());
    out.close();
    if (out.error() != QFileDevice::NoError) throw cannotWrite(out.errorString());
    // One rename takes the target's place whether or not it exists.
    std::error_code failure;
    std::filesystem::rename(std::filesystem::path(temporary.toStdString()),
                            std::filesystem::path(destination.toStdString()), failure);
    if (failure) throw cannotWrite(QString::fromLocal8Bit(failure.message()));
  };
  try {
    copy();
  } catch (...) {
    QFile::remove(temporary);
    throw;
  }
  QFile::remove(temporary);
}

}  // namespace FinderHistoryFiles

// The Finder history actions: find an entry's file, retry or save it, clear settled entries.

QCoro::Task<QString> Engine::phoneFile(FinderEntry entry) {
  entry.checkNames();
  const auto device = deviceById(entry.owner);
  if (!device) throw OstraneError(QStringLiteral("请先连接原设备"));
  const QString mountPoint = co_await mountPhone(*device);
  co_return FinderHistoryFiles::onVolume(mountPoint, entry);
}

QCoro::Task<std::optional<QString>> Engine::historyFile(FinderEntry entry, bool reveal) {
  // (g++ 12 corrupts the frame on a co_return inside a try block: results leave after it.)
  std::optional<QString> kept;
  bool failed = false;
  try {
    entry.checkNames();
    if (entry.staged) {
      const QString copy = FinderHistoryFiles::keptCopy(entry);
      if (QFileInfo(copy).isFile()) kept = copy;
    }
  } catch (...) {
    setError(describeFailure(std::current_exception()));
    failed = true;
  }
  if (failed) co_return std::nullopt;
  if (kept) co_return kept;

  QString file;
  try {
    file = co_await phoneFile(entry);
  } catch (...) {
    setError(describeFailure(std::current_exception()));
    failed = true;
  }
  if (failed) co_return std::nullopt;
  // A look at a network volume can take seconds: off the main thread.
  // (g++ 12 mishandles a capturing lambda inside a co_await expression: the future is named.)
  QFuture<bool> probe = QtConcurrent::run([file]() { return QFileInfo::exists(file); });
  const bool exists = co_await probe;
  if (exists) co_return std::optional<QString>(file);
  if (reveal) co_return std::optional<QString>(QFileInfo(file).absolutePath());
  setError(QStringLiteral("手机上的文件已移动或删除，无法预览。"));
  co_return std::nullopt;
}

QCoro::Task<> Engine::clearFinderHistory(std::optional<QString> owner, QString method) {
  try {
    co_await exchange<QMap<QString, QString>>(QStringLiteral("POST"),
                                              QStringLiteral("/admin/finder-history/clear"),
                                              clearBody(owner.value_or(QString()), method));
  } catch (...) {
    setError(describeFailure(std::current_exception()));
    co_return;
  }
  co_await refresh();
}

QCoro::Task<> Engine::retry(FinderEntry entry) {
  if (retrying_.contains(entry.id)) co_return;
  QSet<QString> running = retrying_;
  running.insert(entry.id);
  setRetrying(std::move(running));
  QPointer<Engine> self(this);

  try {
    entry.checkNames();
    if (entry.staged) {
      co_await exchange<QMap<QString, QString>>(
          QStringLiteral("POST"),
          QStringLiteral("/admin/finder-history/") + entry.id + QStringLiteral("/retry"), QByteArray("{}"));
      if (self) co_await refresh();
    } else {
      const QString phone = co_await phoneFile(entry);
      const bool read = entry.method == QLatin1String("GET");
      // The name suggested for saving stays the phone's; the title only shows it.
      const QString shown = ostrane::display::untrustedText(entry.fileName());
      auto panel =
          read ? askFilePanel(QStringLiteral("save"), QStringLiteral("存储「") + shown + QStringLiteral("」"),
                              entry.fileName())
               : askFilePanel(QStringLiteral("open"),
                              QStringLiteral("选择要重新发送的原文件「") + shown + QStringLiteral("」"),
                              entry.fileName());
      const QString chosen = co_await std::move(panel);
      if (self && !chosen.isEmpty()) {
        const QString source = read ? phone : chosen;
        const QString destination = read ? chosen : phone;
        // The failure comes back as its text: an exception leaving the worker thread would
        // reach this side wrapped, and show as "std::exception".
        QFuture<QString> copy = QtConcurrent::run([source, destination]() -> QString {
          try {
            FinderHistoryFiles::copyThroughTemporary(source, destination);
          } catch (...) {
            return describeFailure(std::current_exception());
          }
          return QString();
        });
        const QString failure = co_await copy;
        if (!failure.isEmpty()) throw OstraneError(failure);
        if (self) {
          co_await exchange<QMap<QString, QString>>(
              QStringLiteral("POST"),
              QStringLiteral("/admin/finder-history/") + entry.id + QStringLiteral("/resolved"));
          if (self) co_await refresh();
        }
      }
    }
  } catch (...) {
    if (self) setError(describeFailure(std::current_exception()));
  }
  if (self) {
    QSet<QString> left = retrying_;
    left.remove(entry.id);
    setRetrying(std::move(left));
  }
}

// One panel on screen at a time: a retry's request waits in the queue until the ones before it are
// answered, and only its own answer resumes it.
QCoro::Task<QString> Engine::askFilePanel(QString mode, QString title, QString fileName) {
  auto panel = std::make_shared<FilePanelRequest>();
  panel->request = ++lastFilePanel_;
  panel->mode = std::move(mode);
  panel->title = std::move(title);
  panel->fileName = std::move(fileName);
  panel->answer.start();
  QFuture<QString> answered = panel->answer.future();
  filePanels_.push_back(panel);
  showFilePanel();
  const QString path = co_await answered;
  co_return path;
}

void Engine::showFilePanel() {
  if (filePanels_.empty() || filePanels_.front()->shown) return;
  const std::shared_ptr<FilePanelRequest> head = filePanels_.front();
  head->shown = true;
  // No screen listens (its window has closed): nobody can answer, so the request is cancelled.
  if (!isSignalConnected(QMetaMethod::fromSignal(&Engine::filePanelRequested))) {
    answerFilePanel(head->request, QString());
    return;
  }
  emit filePanelRequested(head->request, head->mode, head->title, head->fileName);
}

void Engine::resolveFilePanel(const std::shared_ptr<FilePanelRequest>& panel, const QString& path) {
  panel->answer.addResult(path);
  panel->answer.finish();
  emit filePanelAnswered(panel->request, path);
}

void Engine::answerFilePanel(int request, const QString& path) {
  if (filePanels_.empty() || filePanels_.front()->request != request || !filePanels_.front()->shown) return;
  const std::shared_ptr<FilePanelRequest> head = filePanels_.front();
  filePanels_.pop_front();
  // The next panel opens after the answering one has closed.
  QMetaObject::invokeMethod(this, &Engine::showFilePanel, Qt::QueuedConnection);
  resolveFilePanel(head, path);
}

void Engine::cancelFilePanels() {
  const std::deque<std::shared_ptr<FilePanelRequest>> pending = std::exchange(filePanels_, {});
  QPointer<Engine> self(this);
  for (const auto& panel : pending) {
    if (!self) return;
    resolveFilePanel(panel, QString());
  }
}

QVariantMap Engine::finderHistoryLists(const QVariant& owner) const {
  const std::optional<QString> scope =
      owner.typeId() == QMetaType::QString ? std::optional<QString>(owner.toString()) : std::nullopt;
  const QList<FinderEntry> scoped = FinderHistory::scoped(finderHistory_, scope);
  const QList<FinderEntry> writes = FinderHistory::writes(scoped);
  QVariantList batches;
  for (const FinderHistory::Batch& b : FinderHistory::batches(writes))
    batches.append(QVariantMap{
        {QStringLiteral("group"), b.group},
        {QStringLiteral("entries"), entriesForView(b.entries)},
        {QStringLiteral("files"), b.files},
        {QStringLiteral("failedFiles"), b.failedFiles},
        {QStringLiteral("seconds"), b.seconds},
        {QStringLiteral("endText"),
         ostrane::display::dateTime(b.entries.first().end, ostrane::display::DateStyle::abbreviated,
                                    ostrane::display::TimeStyle::standard)}});
  QVariantMap actions;
  for (const FinderEntry& e : scoped) actions.insert(e.id, FinderHistory::actionTitle(e));
  return {{QStringLiteral("writes"), entriesForView(writes)},
          {QStringLiteral("failures"), entriesForView(FinderHistory::failures(scoped))},
          {QStringLiteral("reads"), entriesForView(FinderHistory::legacyReads(scoped))},
          {QStringLiteral("batches"), batches},
          {QStringLiteral("actions"), actions}};
}

QCoro::QmlTask Engine::retryAsync(const QString& entryId) {
  const auto entry = entryById(finderHistory_, entryId);
  if (!entry) return doneForView([]() -> QCoro::Task<> { co_return; }());
  return doneForView(retry(*entry));
}

QCoro::QmlTask Engine::historyFileAsync(const QString& entryId, bool reveal) {
  const auto entry = entryById(finderHistory_, entryId);
  if (!entry) return valueForView([]() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }());
  return valueForView(historyFile(*entry, reveal));
}

QCoro::QmlTask Engine::revealHistoryEntryAsync(const QString& entryId) {
  const auto entry = entryById(finderHistory_, entryId);
  if (!entry) return doneForView([]() -> QCoro::Task<> { co_return; }());
  return doneForView([](QPointer<Engine> self, FinderEntry e) -> QCoro::Task<> {
    const std::optional<QString> file = co_await self->historyFile(e, true);
    if (!file || !self) co_return;
    try {
      co_await PhoneVolume::fileManager().showItem(*file);
    } catch (...) {
      if (self) self->setError(describeFailure(std::current_exception()));
    }
  }(QPointer<Engine>(this), *entry));
}

QCoro::QmlTask Engine::previewTextAsync(const QString& path) {
  return [](QString file) -> QCoro::Task<QVariant> {
    QFuture<QString> reading = QtConcurrent::run([file]() {
      QFile in(file);
      if (!in.open(QIODevice::ReadOnly)) return QString();
      return QString::fromUtf8(in.read(256 * 1024));
    });
    const QString text = co_await reading;
    co_return QVariantMap{{QStringLiteral("value"), text}};
  }(path);
}
