#include "app/engine_link/engine.hpp"

// SEAM: pairing tickets, forgetting, the computer's addresses and the transfer commands land here.
// Until then each operation fails or does nothing, as an engine that is not started would make it.

QCoro::Task<Ticket> Engine::ticket() {
  throw OstraneError(QStringLiteral("传输引擎尚未启动"));
  co_return Ticket{};
}

QCoro::Task<> Engine::forget(QString) { co_return; }

QStringList Engine::localAddresses() { return {}; }

QCoro::Task<> Engine::offer(QStringList) { co_return; }

QCoro::Task<> Engine::change(Transfer, QString) { co_return; }

QCoro::Task<QString> Engine::fileURL(Transfer) {
  throw OstraneError(QStringLiteral("文件已移动或删除"));
  co_return QString();
}

QCoro::Task<> Engine::reveal(Transfer) { co_return; }

QCoro::Task<> Engine::open(Transfer, bool) { co_return; }

void Engine::revealInbox() {}

QUrl Engine::releasePage() { return QUrl(QStringLiteral("https://ostrane.kestrova.com/android")); }

void Engine::openReleasePage() {}
