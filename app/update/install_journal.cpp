#include "app/update/install_journal.hpp"

#include "app/update/update_model.hpp"
#include "platform/code_identity.hpp"
#include "platform/file_system.hpp"
#include "platform/installer_image.hpp"
#include "platform/mount_table.hpp"
#include "platform/placed_file.hpp"
#include "platform/running_applications.hpp"
#include "platform/single_instance.hpp"
#include "platform/testing.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace pf = ostrane::platform;

namespace {

const QString workingPrefix = QStringLiteral(".ostrane-update-");
const QString bundleName = QStringLiteral("Ostrane.app");

QString stepName(InstallJournal::Step step) {
  switch (step) {
    case InstallJournal::Step::staging: return QStringLiteral("staging");
    case InstallJournal::Step::swapping: return QStringLiteral("swapping");
    case InstallJournal::Step::rollingBack: return QStringLiteral("rollingBack");
    case InstallJournal::Step::confirmed: break;
  }
  return QStringLiteral("confirmed");
}

bool isFolder(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Something at one of the installer's names that it cannot use (a folder where a file belongs, a
// link where the lock belongs) is renamed to "<name>.unusable", replacing an older one, so that the
// name serves again and nothing blocks updates for good.
void setAside(const QString& path) {
  const QString aside = path + QStringLiteral(".unusable");
  if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0) return;
  if (pf::removeTree(aside))
    (void)::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData());
}

// A folder at a file's name: a new file cannot be renamed over it.
void setAsideFolder(const QString& path) {
  if (isFolder(path)) setAside(path);
}

// The lock is taken on a plain file only (no link is followed): anything else is set aside.
void setAsideUnlockable(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) setAside(path);
}

QString receiptPath() { return MacRelease::directory() + QStringLiteral("/install-result.json"); }

// Unmounts the image's mount point when it is one. False while it stays mounted.
bool unmountImage(const QString& mountPoint) {
  if (!pf::isMountPoint(mountPoint)) return true;
  (void)pf::InstallerImage(pf::InstallerImage::Access::Mount).detach(mountPoint);
  return !pf::isMountPoint(mountPoint);
}

// Removes the working folder once nothing is mounted inside it; false when something stays.
bool removeWorkingFolder(const QString& folder) {
  if (!unmountImage(folder + QStringLiteral("/Disk"))) return false;
  return pf::removeTree(folder);
}

void removeImage(const QString& image) {
  const auto folder = pf::resolvedPath(QFileInfo(image).path());
  const auto updates = pf::resolvedPath(MacRelease::directory());
  if (!image.isEmpty() && folder && updates && *folder == *updates) QFile::remove(image);
}

// Instances running the staged code from the target: whether one finished launching (this process
// counts: it is running), and the others, which never did.
struct Instances {
  bool confirmed = false;
  std::vector<pf::RunningApplication> unconfirmed;
};

Instances instancesAt(const QString& target, const QByteArray& code) {
  Instances found;
  for (const auto& app : pf::runningApplications(MacRelease::bundleID())) {
    if (app.bundlePath != target || pf::runningCodeHash(app.pid) != code) continue;
    if (app.pid == ::getpid() || app.finishedLaunching()) found.confirmed = true;
    else found.unconfirmed.push_back(app);
  }
  return found;
}

int graceMilliseconds() {
  double scale = 1.0;
  if (const auto value = pf::testingOverride("OSTRANE_TEST_INSTALLER_WAIT_FACTOR")) scale = value->toDouble();
  return int(5000 * (scale > 0 ? scale : 1.0));
}

// The receipt of a swap back, in the words the record keeps (the installer's own failure). It
// replaces whatever is at its name: under the lock nobody else writes one, so anything there is
// older than this installation (or the same receipt, written again).
void writeSwapBackReceipt(const InstallJournal& journal) {
  writeInstallReceipt(journal.message.isEmpty() ? install_texts::notConfirmed + install_texts::restoredSuffix
                                                : journal.message,
                      journal.archiveName);
}

// After a swap back the working folder holds nothing but what is left of the new version: the
// receipt is written first, then the record says so, and only then does the folder go, so that a
// kill anywhere in between leaves a record for the next run and the receipt it needs.
void finishSwapBack(InstallJournal journal) {
  writeSwapBackReceipt(journal);
  journal.step = InstallJournal::Step::staging;
  if (!journal.write()) return;
  if (removeWorkingFolder(journal.workingFolder)) InstallJournal::remove();
}

// The new version is kept: recorded first, so that nothing of the old copy is removed while the
// record could still send a later run back to it.
void keepNewVersion(InstallJournal journal) {
  journal.step = InstallJournal::Step::confirmed;
  if (!journal.write()) return;
  if (!removeWorkingFolder(journal.workingFolder)) return;
  removeImage(journal.image);
  InstallJournal::remove();
}

void recoverSwap(InstallJournal journal) {
  const QString staged = journal.workingFolder + QLatin1Char('/') + bundleName;
  if (pf::codeDirectoryHash(journal.target) != journal.code) {
    // Never swapped, or swapped back already: the working folder holds the new bundle (or nothing),
    // unless something else replaced the target since; then it is left alone. Only a swap that was
    // undone is reported: one that never happened changed nothing the user would need to hear of.
    const bool disposable = !exists(staged) || pf::codeDirectoryHash(staged) == journal.code;
    if (!disposable) {
      if (journal.step == InstallJournal::Step::rollingBack) writeSwapBackReceipt(journal);
      InstallJournal::remove();
      return;
    }
    if (journal.step == InstallJournal::Step::rollingBack) {
      finishSwapBack(journal);
      return;
    }
    // Recorded first: a removal cut short leaves a copy that no longer reads as the new bundle.
    journal.step = InstallJournal::Step::staging;
    if (!journal.write()) return;
    if (removeWorkingFolder(journal.workingFolder)) InstallJournal::remove();
    return;
  }
  const Instances instances = instancesAt(journal.target, journal.code);
  if (instances.confirmed) {
    // The new version runs: the installation is complete, the old bundle may go.
    keepNewVersion(journal);
    return;
  }
  for (const auto& app : instances.unconfirmed)
    if (!pf::endApplication(app, {journal.target, staged}, graceMilliseconds())) return;
  // Only a complete old copy is swapped back (a kill may have cut its removal short): else the new
  // version, which is complete, stays.
  if (journal.targetExisted && !pf::verifyBundle(staged)) {
    keepNewVersion(journal);
    return;
  }
  journal.step = InstallJournal::Step::rollingBack;
  (void)journal.write();  // without it, a later run finds the old version back and stays silent
  const auto back = journal.targetExisted ? pf::renameExchange(journal.target, staged)
                                          : pf::renameNoReplace(journal.target, staged);
  if (!back) {
    // The working folder holds the only copy of the old version: it stays, and so does no record
    // that would let a later run remove it.
    writeInstallReceipt(install_texts::replaceFailed, journal.archiveName);
    InstallJournal::remove();
    return;
  }
  finishSwapBack(journal);
}

}  // namespace

QString InstallJournal::path() { return MacRelease::directory() + QStringLiteral("/install-journal.json"); }

QString InstallJournal::lockPath() { return MacRelease::directory() + QStringLiteral("/install.lock"); }

std::expected<void, int> InstallJournal::write() const {
  QJsonObject object{{QStringLiteral("step"), stepName(step)},
                     {QStringLiteral("workingFolder"), workingFolder},
                     {QStringLiteral("target"), target},
                     {QStringLiteral("targetExisted"), targetExisted},
                     {QStringLiteral("code"), QString::fromLatin1(code.toHex())},
                     {QStringLiteral("archiveName"), archiveName},
                     {QStringLiteral("image"), image}};
  if (!message.isEmpty()) object.insert(QStringLiteral("message"), message);
  return pf::replaceFile(path(), QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void InstallJournal::remove() { QFile::remove(path()); }

std::optional<InstallJournal> InstallJournal::read() {
  const auto bytes = pf::readPlacedFile(path());
  if (!bytes) return std::nullopt;
  const QJsonObject object = QJsonDocument::fromJson(*bytes).object();
  InstallJournal journal;
  const QString step = object.value(QStringLiteral("step")).toString();
  if (step == QLatin1String("staging")) journal.step = Step::staging;
  else if (step == QLatin1String("swapping")) journal.step = Step::swapping;
  else if (step == QLatin1String("rollingBack")) journal.step = Step::rollingBack;
  else if (step == QLatin1String("confirmed")) journal.step = Step::confirmed;
  else return std::nullopt;
  journal.workingFolder = object.value(QStringLiteral("workingFolder")).toString();
  journal.target = object.value(QStringLiteral("target")).toString();
  journal.targetExisted = object.value(QStringLiteral("targetExisted")).toBool();
  journal.code = QByteArray::fromHex(object.value(QStringLiteral("code")).toString().toLatin1());
  journal.archiveName = object.value(QStringLiteral("archiveName")).toString();
  journal.image = object.value(QStringLiteral("image")).toString();
  journal.message = object.value(QStringLiteral("message")).toString();
  // Only a folder the installer itself makes is ever removed: one beside the target, by its name.
  const QFileInfo working(journal.workingFolder);
  if (!journal.target.startsWith(QLatin1Char('/')) || !journal.workingFolder.startsWith(QLatin1Char('/')) ||
      working.path() != QFileInfo(journal.target).path() || !working.fileName().startsWith(workingPrefix) ||
      working.fileName().size() != workingPrefix.size() + 6 ||
      ((journal.step == Step::swapping || journal.step == Step::rollingBack) && journal.code.size() != 32))
    return std::nullopt;
  return journal;
}

void writeInstallReceipt(const QString& message, const QString& archiveName) {
  // Whatever is at the name (a link to a device, a FIFO) is replaced, never written through.
  setAsideFolder(receiptPath());
  (void)pf::replaceFile(receiptPath(), encodeReceipt(UpdateReceipt{message, archiveName}));
}

// The folder is what keeps others out: a second installer takes a new file at the name of a
// deleted one, but never the folder while it is the one held here.
bool InstallLock::held() const { return folder && folder->held(); }

std::expected<InstallLock, int> acquireInstallLock() {
  InstallLock lock;
  auto file = pf::InstanceLock::acquire(InstallJournal::lockPath());
  if (!file && file.error() != EWOULDBLOCK) {
    setAsideUnlockable(InstallJournal::lockPath());
    file = pf::InstanceLock::acquire(InstallJournal::lockPath());
  }
  if (!file) return std::unexpected(file.error());
  lock.file = std::move(*file);
  auto folder = pf::InstanceLock::acquireFolder(MacRelease::directory());
  if (!folder) return std::unexpected(folder.error());
  lock.folder = std::move(*folder);
  return lock;
}

void recoverInterruptedInstall() {
  if (!QFile::exists(InstallJournal::path())) return;
  const auto lock = acquireInstallLock();
  if (!lock) return;  // an installer runs: the record is its own
  recoverInterruptedInstallLocked();
}

void recoverInterruptedInstallLocked() {
  // Files a kill left half written (the record and the receipt are written beside their names and
  // renamed into place); under the lock nobody else writes them.
  const QDir updates(MacRelease::directory());
  for (const QString& name : updates.entryList({QStringLiteral("install-journal.json.tmp-??????"),
                                                QStringLiteral("install-result.json.tmp-??????")},
                                               QDir::Files | QDir::Hidden | QDir::System))
    QFile::remove(updates.filePath(name));
  // A folder at the record's name would fail every write of the record.
  setAsideFolder(InstallJournal::path());
  if (!QFile::exists(InstallJournal::path())) return;
  const auto journal = InstallJournal::read();
  if (!journal) {
    // A record that makes no sense names nothing that may be removed.
    InstallJournal::remove();
    return;
  }
  if (!isFolder(journal->workingFolder)) {
    InstallJournal::remove();
    return;
  }
  switch (journal->step) {
    case InstallJournal::Step::staging:
      if (removeWorkingFolder(journal->workingFolder)) InstallJournal::remove();
      return;
    case InstallJournal::Step::swapping:
    case InstallJournal::Step::rollingBack: recoverSwap(*journal); return;
    case InstallJournal::Step::confirmed:
      if (removeWorkingFolder(journal->workingFolder)) {
        removeImage(journal->image);
        InstallJournal::remove();
      }
      return;
  }
}
