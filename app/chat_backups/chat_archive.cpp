#include "app/chat_backups/chat_archive.hpp"

#include "platform/app_folders.hpp"

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

namespace ostrane::chat {

namespace {

template <typename F>
auto guarded(const QString& sentence, F&& work) -> Outcome<decltype(work())> {
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      return {};
    } else {
      return work();
    }
  } catch (const std::exception& error) {
    return std::unexpected(describeFailure(error, sentence));
  }
}

}  // namespace

ChatArchive::ChatArchive(QString root, StoreHooks hooks)
    : store_(std::make_unique<ArchiveStore>(std::move(root), std::move(hooks))) {
  // One thread that never expires: the connection stays with the thread that opened it.
  worker_.setMaxThreadCount(1);
  worker_.setExpiryTimeout(-1);
}

ChatArchive::~ChatArchive() {
  // The app is quitting: a running backup stops at its next file or copy piece instead of holding
  // the exit until it ends; what it committed stays and the next run goes on from there.
  store_->stop();
  worker_.start([store = store_.get()] { store->close(); });
  worker_.waitForDone();
}

QString ChatArchive::standardRoot() {
  static const QString root = platform::applicationSupportFolder() + QStringLiteral("/ChatBackups");
  return root;
}

QCoro::Task<Outcome<std::vector<ArchiveItem>>> ChatArchive::rows() {
  auto* store = store_.get();
  auto future = QtConcurrent::run(&worker_, [store] {
    return guarded(QStringLiteral("无法读取聊天备份。"), [store] { return store->rows(); });
  });
  auto outcome = co_await future;
  co_return outcome;
}

QCoro::Task<Outcome<void>> ChatArchive::backup(const BackupSource& source) {
  auto* store = store_.get();
  auto future = QtConcurrent::run(&worker_, [store, source] {
    return guarded(QStringLiteral("备份未完成。"), [&] { store->backup(source); });
  });
  auto outcome = co_await future;
  co_return outcome;
}

QCoro::Task<Outcome<void>> ChatArchive::removeCopies(const QSet<QString>& ids) {
  auto* store = store_.get();
  auto future = QtConcurrent::run(&worker_, [store, ids] {
    return guarded(QStringLiteral("无法删除备份副本。"), [&] { store->removeCopies(ids); });
  });
  auto outcome = co_await future;
  co_return outcome;
}

}  // namespace ostrane::chat
