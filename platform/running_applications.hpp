// Running instances of applications, found in /proc: processes of the current user whose program
// is the main executable of a bundle with the given identifier.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <optional>
#include <vector>

namespace ostrane::platform {

struct RunningApplication {
  pid_t pid = 0;
  QString executablePath;
  QString executableName;
  QString bundlePath;
  std::optional<QString> bundleIdentifier;
  std::optional<QDateTime> launchDate;
  quint64 startTicks = 0;  // tells this process from a later one that reuses its id

  // Ended (or a zombie), or its id now belongs to another process.
  bool terminated() const;
  // It has opened its control socket.
  bool finishedLaunching() const;
  // Brings all its windows to the front / asks it to quit, over its control socket.
  bool activate() const;
  bool terminate() const;
};

// Ends the process app names, but only while it is still that process (not a later one with its
// id) and its program lies inside one of bundles: SIGTERM through a process descriptor, SIGKILL when
// it is still there after grace, and returns once it is gone. True when it is gone (or was never
// there); false when it runs something else, or could not be ended.
bool endApplication(const RunningApplication& app, const QStringList& bundles, int graceMilliseconds);

// The process with that id when it runs as the current user; bundle fields are filled when its
// program lies in Contents/bin of a bundle.
std::optional<RunningApplication> runningApplication(pid_t pid);
// Instances of the bundle identifier in this user's session (processes started with the same
// runtime folder): processes whose program is their bundle's main executable (so the engine and the
// installer are not instances). Ordered by process id.
std::vector<RunningApplication> runningApplications(const QString& bundleIdentifier);

}  // namespace ostrane::platform
