// The installer's record of what it is doing, kept in the updates folder before each step that
// cannot simply be dropped (a working folder on disk, a mounted image, the swapped bundles), so
// that the next run of the application or the installer finishes or undoes an installation that
// was killed, cut off by a power loss or a logout.
#pragma once

#include "platform/single_instance.hpp"

#include <QByteArray>
#include <QString>

#include <expected>
#include <memory>
#include <optional>

namespace install_texts {
inline const QString replaceFailed = QStringLiteral("无法替换岚舟，请检查安装位置的写入权限后重试。");
inline const QString restoredSuffix = QStringLiteral(" 已恢复原版本。可在设置中重新检查更新。");
inline const QString notConfirmed =
    QStringLiteral("macOS 未确认新版岚舟已启动。若系统要求验证，请在「系统设置 → 隐私与安全性」查看提示。");
}  // namespace install_texts

struct InstallJournal {
  // staging: the working folder (and the image's mount point inside it) hold nothing but copies
  // (also once a swap back is done and its receipt written).
  // swapping: the swap may have happened; the working folder may hold the only old bundle.
  // rollingBack: the new version failed to confirm; the swap back may have happened.
  // confirmed: the new version launched; the working folder may go. Recorded before anything of
  // the old bundle is removed.
  enum class Step { staging, swapping, rollingBack, confirmed };

  Step step = Step::staging;
  QString workingFolder;  // ".ostrane-update-XXXXXX" beside the target
  QString target;
  bool targetExisted = false;
  QByteArray code;  // the staged bundle's code hash (from swapping on)
  QString archiveName;
  QString image;
  QString message;  // what the receipt of a swap back says (from rollingBack on)

  // "<updates>/install-journal.json", and the lock every installer and every recovery holds.
  static QString path();
  static QString lockPath();
  // Replaces the record atomically and durably; the errno when it cannot be written.
  std::expected<void, int> write() const;
  static void remove();
  // The record, when one is there and makes sense (a working folder of the expected name beside the
  // target); none otherwise.
  static std::optional<InstallJournal> read();
};

// Held by every installer and every recovery: the lock file, then the updates folder itself, each
// by identity. A cache cleaner may delete the file while it is held, and a second installer would
// lock a new one; the folder, which holds the record or the image while an installation runs, is
// not deleted that way, so the second installer still finds it locked.
struct InstallLock {
  std::unique_ptr<ostrane::platform::InstanceLock> file, folder;
  // False once the updates folder was deleted or replaced (as cache cleaners do): another installer
  // may then have taken the lock.
  bool held() const;
};
// The errno of a failure: EWOULDBLOCK while another process holds it. Something at the lock's name
// that cannot be locked (a folder, a link) is set aside first.
std::expected<InstallLock, int> acquireInstallLock();

// Writes "install-result.json" (a new file renamed over whatever is at that name, a folder there set
// aside first); a receipt that cannot be written is given up.
void writeInstallReceipt(const QString& message, const QString& archiveName);

// Finishes or undoes an interrupted installation, unless an installer runs (holds the lock):
// leftover mounts are unmounted and working folders the record marks as disposable removed; a swap
// whose new version runs and has finished launching (or is this very process) is kept, any other is
// rolled back (the unconfirmed instance ended first) with a receipt, unless the old bundle in the
// working folder no longer verifies: then the new version stays. Blocking disk work: call it off
// the main thread. The second form is for a caller that holds the lock already.
void recoverInterruptedInstall();
void recoverInterruptedInstallLocked();
