#include "app/update/mac_updater.hpp"

#include "app/display_format.hpp"

#include "app/update/install_journal.hpp"
#include "app/update/update_check.hpp"
#include "app/update/update_download.hpp"
#include "platform/bundle.hpp"
#include "platform/launcher.hpp"
#include "platform/placed_file.hpp"

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSaveFile>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <unistd.h>

namespace {

QVariant releaseForView(const std::optional<MacRelease>& release) {
  if (!release) return QVariant();
  return QJsonDocument::fromJson(encodeRelease(*release)).object().toVariantMap();
}

std::optional<MacRelease> releaseFromView(const QVariant& value) {
  if (!value.isValid()) return std::nullopt;
  const auto decoded =
      decodeRelease(QJsonDocument(QJsonObject::fromVariantMap(value.toMap())).toJson(QJsonDocument::Compact));
  if (!decoded) return std::nullopt;
  return *decoded;
}

}  // namespace

MacUpdater::MacUpdater(QObject* parent) : MacUpdater(currentVersion(), parent) {}

MacUpdater::MacUpdater(std::optional<QString> runningVersion, QObject* parent)
    : QObject(parent), runningVersion_(std::move(runningVersion)) {
  showReceipt();
  recoverInterrupted();
}

QCoro::Task<> MacUpdater::recoverInterrupted() {
  // An installation that was killed is finished or undone off the main thread (it may remove a
  // whole bundle); a rollback leaves a receipt to show.
  QPointer<MacUpdater> self(this);
  QFuture<void> recovering = QtConcurrent::run([] { recoverInterruptedInstall(); });
  co_await recovering;
  if (self) self->showReceipt();
}

std::optional<QString> MacUpdater::currentVersion() {
  static const std::optional<QString> version = []() -> std::optional<QString> {
    const auto bundle = ostrane::platform::Bundle::main();
    if (!bundle) return std::nullopt;
    return bundle->shortVersion();
  }();
  return version;
}

QVariant MacUpdater::currentVersionForView() const {
  return runningVersion_ ? QVariant(*runningVersion_) : QVariant();
}

void MacUpdater::showReceipt() {
  // An unreadable or undecodable receipt stays where it is and is tried again next start. Another
  // program may have put anything there: a FIFO must not block the start, nor a device fill memory.
  const QString path = MacRelease::directory() + QStringLiteral("/install-result.json");
  const auto bytes = ostrane::platform::readPlacedFile(path);
  if (!bytes) return;
  const auto receipt = decodeReceipt(*bytes);
  if (!receipt) return;
  setNotice(receipt->message);
  QFile::remove(path);
}

void MacUpdater::setPhase(Phase phase) {
  if (phase_ == phase) return;
  phase_ = phase;
  emit phaseChanged();
}

void MacUpdater::setNotice(QString text) {
  // The installer's line and its receipt name paths and carry the system's words.
  QString notice = ostrane::display::untrustedText(text);
  if (notice_ == notice) return;
  notice_ = std::move(notice);
  emit noticeChanged();
}

void MacUpdater::setRelease(QVariant release) {
  release_ = std::move(release);
  emit releaseChanged();
}

void MacUpdater::setPercent(int percent) {
  if (percent_ == percent) return;
  percent_ = percent;
  emit percentChanged();
}

void MacUpdater::check() { checkNow(); }

void MacUpdater::install() { installNow(); }

QCoro::Task<> MacUpdater::checkNow() {
  if (busy()) co_return;
  setPhase(Phase::checking);
  setRelease(QVariant());
  setNotice(QString());

  QPointer<MacUpdater> self(this);
  // g++ 12 may destroy temporaries of a co_await expression twice: every awaited call below
  // gets named arguments and a named task.
  QCoro::Task<UpdateCheckResult> checking = checkForUpdate(runningVersion_);
  const UpdateCheckResult result = co_await checking;
  if (!self) co_return;
  setRelease(releaseForView(result.release));
  setNotice(result.notice);
  setPhase(Phase::idle);
}

QCoro::Task<> MacUpdater::installNow() {
  if (busy() || !release_.isValid()) co_return;
  setPhase(Phase::downloading);
  setPercent(0);
  setNotice(QString());

  QPointer<MacUpdater> self(this);
  auto fail = [this](const QString& notice) {
    setNotice(notice);
    setPhase(Phase::idle);
  };
  // The release is judged again: the settings window may have held it for a long time.
  const std::optional<MacRelease> release = releaseFromView(release_);
  if (!release) co_return fail(QStringLiteral("更新未完成，请重试。"));
  try {
    release->validate(true);
  } catch (const UpdateFailure& failure) {
    co_return fail(failure.message());
  }

  std::function<void(int)> onPercent = [self](int percent) {
    if (self) self->setPercent(percent);
  };
  QCoro::Task<std::expected<QString, QString>> downloading = downloadImage(*release, onPercent);
  const std::expected<QString, QString> image = co_await downloading;
  if (!self) co_return;
  if (!image) co_return fail(image.error());

  setPhase(Phase::installing);
  QCoro::Task<std::optional<QString>> handingOff = handoff(*release, *image);
  const std::optional<QString> refused = co_await handingOff;
  if (!self) co_return;
  if (refused) co_return fail(*refused);
  setPhase(Phase::idle);
}

QCoro::Task<std::optional<QString>> MacUpdater::handoff(MacRelease release, QString archive) {
  const QString incomplete = QStringLiteral("更新未完成，请重试。");
  const auto bundle = ostrane::platform::Bundle::main();
  const auto installer =
      bundle ? bundle->auxiliaryExecutable(QStringLiteral("ostrane-update")) : std::nullopt;
  if (!installer) co_return QStringLiteral("无法启动更新助手，请重新检查更新。");

  const QString request = QFileInfo(archive).path() + QLatin1Char('/') +
                          QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() +
                          QStringLiteral(".json");
  {
    QSaveFile file(request);
    const QByteArray bytes = encodeRelease(release);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
      co_return incomplete;
  }

  // The installer runs in a session of its own and outlives this process; it says "ready" on its
  // first line once it has taken over, or why it cannot.
  const QStringList arguments{bundle->path(), archive, request, QString::number(::getpid())};
  QFuture<std::expected<QByteArray, QString>> starting = QtConcurrent::run([program = *installer, arguments] {
    return ostrane::platform::spawnForFirstLine(program, arguments, 1000);
  });
  const std::expected<QByteArray, QString> line = co_await starting;
  const QString text = line ? QString::fromUtf8(*line) : QString();
  QFile::remove(request);
  if (line && text == QLatin1String("ready")) {
    QCoreApplication::quit();
    co_return std::nullopt;
  }
  if (!line) co_return incomplete;
  if (text.isEmpty()) co_return QStringLiteral("无法准备更新，请重试。");
  co_return text;
}
