#pragma once

#include "platform/bundle.hpp"
#include "platform/running_applications.hpp"

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// The checks the application runs once at start, before any model or window exists: at most one
// instance per user, never run from the read-only installer image, and the running instance holds
// "<data>/Ostrane/ui.lock" for its whole life. Every check that decides against this process hands
// over (brings another instance to the front, opens the installed copy, or asks the user to move the
// application into the applications folder) and ends the process with status 0.
class LaunchLocation {
 public:
  // Returns when this process may start; otherwise ends it with status 0. First of all, settings
  // files QSettings could not read safely (a FIFO, a device, an oversized file) are set aside. Needs a
  // QApplication (the alert is a widget). Does nothing for a program that does not run from a bundle with an
  // identifier.
  static void prepare();
  // Once the main window shows: serves this instance's control socket ("activate" calls `activate`,
  // "terminate" quits the application) for later instances and the installer of this user.
  static void listen(std::function<void()> activate);
  static QString lockPath();

  // The parts of prepare, for tests.

  // True when the bundle lies at the root of a read-only volume that also holds a link
  // "Applications" whose text is exactly the system applications folder: the installer image.
  static bool installationRequired(const QString& bundlePath);
  // The running instances that count as other copies of this one: alive, another process, the same
  // executable name (both absent counts as equal), and not running from the installer image.
  static std::vector<ostrane::platform::RunningApplication> otherInstances(
      const std::vector<ostrane::platform::RunningApplication>& running, pid_t self,
      const std::optional<QString>& executableName);
  // The first of `others` (in their order) launched before this process: an unknown launch date
  // counts as the distant past for another instance and as the distant future for this one; equal
  // dates go to the lower process id. None when no other instance is older.
  static std::optional<ostrane::platform::RunningApplication> firstOlder(
      const std::vector<ostrane::platform::RunningApplication>& others, pid_t self,
      const std::optional<QDateTime>& selfLaunched);
  // The installed copy to open instead of a copy on the installer image: "Ostrane.app" in the system
  // applications folder, then in the user's, when it has the same identifier and a version that is
  // not lower (digit runs compared as numbers).
  static std::optional<QString> installedCopy(const ostrane::platform::Bundle& running);
  // The folder to show after "打开访达": the first of the running bundle's folder and the mounted
  // volumes that holds an "Ostrane.app" with this identifier beside the applications link; else the
  // system applications folder.
  static QString installerWindowFolder(const ostrane::platform::Bundle& running);
  // Compares version texts with digit runs as numbers: negative, zero or positive.
  static int compareVersions(const QString& a, const QString& b);
};
