#include "platform/running_applications.hpp"

#include "platform/bundle.hpp"
#include "platform/control_socket.hpp"
#include "platform/file_system.hpp"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ostrane::platform {

namespace {

struct ProcessStat {
  char state = '?';
  quint64 startTicks = 0;
};

// State (field 3) and start time (field 22) of /proc/<pid>/stat. The program name in field 2 may
// hold blanks and parentheses, so fields are counted after its last ")".
std::optional<ProcessStat> readStat(pid_t pid) {
  QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = file.read(4096);
  const qsizetype close = text.lastIndexOf(')');
  if (close < 0) return std::nullopt;
  const QList<QByteArray> fields = text.mid(close + 2).split(' ');
  // fields[0] is field 3 (state); field 22 is fields[19].
  if (fields.size() < 20 || fields[0].isEmpty()) return std::nullopt;
  bool ok = false;
  ProcessStat stat;
  stat.state = fields[0][0];
  stat.startTicks = fields[19].toULongLong(&ok);
  if (!ok) return std::nullopt;
  return stat;
}

// The runtime folder setting ("XDG_RUNTIME_DIR=<folder>") a process was started with, empty when it
// had none; none when its environment cannot be read.
std::optional<QByteArray> runtimeSetting(pid_t pid) {
  QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray environment = file.read(1 << 20);
  for (const QByteArray& entry : environment.split('\0'))
    if (entry.startsWith("XDG_RUNTIME_DIR=")) return entry;
  return QByteArray();
}

// A user's desktop session shares one runtime folder (where the control sockets live); processes of
// the same user started with another one (another seat, a test's private session) are not listed.
bool inThisSession(pid_t pid) {
  static const std::optional<QByteArray> own = runtimeSetting(::getpid());
  const auto theirs = runtimeSetting(pid);
  return own && theirs && *theirs == *own;
}

}  // namespace

bool RunningApplication::terminated() const {
  if (!processExists(pid)) return true;
  const auto stat = readStat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X' || stat->startTicks != startTicks;
}

bool RunningApplication::finishedLaunching() const { return !terminated() && controlSocketAccepts(pid); }

bool RunningApplication::activate() const { return !terminated() && sendControlLine(pid, "activate"); }

bool RunningApplication::terminate() const { return !terminated() && sendControlLine(pid, "terminate"); }

std::optional<RunningApplication> runningApplication(pid_t pid) {
  struct stat st {};
  if (pid <= 0 || ::stat(QStringLiteral("/proc/%1").arg(pid).toLatin1().constData(), &st) != 0 ||
      st.st_uid != ::getuid())
    return std::nullopt;
  const auto stat = readStat(pid);
  const auto executable = linkDestination(QStringLiteral("/proc/%1/exe").arg(pid));
  if (!stat || !executable || stat->state == 'Z') return std::nullopt;
  RunningApplication app;
  app.pid = pid;
  app.startTicks = stat->startTicks;
  app.executablePath = *executable;
  app.executableName = executable->section(QLatin1Char('/'), -1);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) app.launchDate = bootTime().addMSecs(qint64(stat->startTicks * 1000 / quint64(ticks)));
  // A program replaced or removed since it started no longer names its bundle.
  if (!executable->endsWith(QLatin1String(" (deleted)"))) {
    app.bundlePath = Bundle::bundlePathOf(*executable);
    if (const auto bundle = Bundle::open(app.bundlePath)) app.bundleIdentifier = bundle->identifier();
  }
  return app;
}

std::vector<RunningApplication> runningApplications(const QString& bundleIdentifier) {
  std::vector<RunningApplication> found;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool numeric = false;
    const pid_t pid = pid_t(entry.toInt(&numeric));
    if (!numeric) continue;
    auto app = runningApplication(pid);
    if (!app || app->bundleIdentifier != bundleIdentifier || !inThisSession(pid)) continue;
    const auto bundle = Bundle::open(app->bundlePath);
    if (!bundle || bundle->executablePath() != app->executablePath) continue;
    found.push_back(std::move(*app));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace ostrane::platform
