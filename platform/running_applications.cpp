#include "platform/running_applications.hpp"

#include "platform/bundle.hpp"
#include "platform/control_socket.hpp"
#include "platform/file_system.hpp"

#include <QDir>
#include <QFile>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <algorithm>

#ifndef P_PIDFD
#define P_PIDFD 3  // older C library headers lack the kernel's value
#endif

namespace ostrane::platform {

namespace {

// Through syscall: the C library's own declarations (glibc 2.36) cannot be used from C++.
int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int signal) { return int(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0)); }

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

bool endApplication(const RunningApplication& app, const QStringList& bundles, int graceMilliseconds) {
  // The descriptor holds on to this very process: a signal sent through it can never reach a later
  // process that reuses the id.
  const int fd = pidfdOpen(app.pid);
  if (fd < 0) return errno == ESRCH;
  const auto gone = [fd](int milliseconds) {
    pollfd item{fd, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&item, 1, milliseconds);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  };
  const auto stat = readStat(app.pid);
  const auto program = linkDestination(QStringLiteral("/proc/%1/exe").arg(app.pid));
  bool ours = false;
  for (const QString& bundle : bundles)
    ours = ours || (program && program->startsWith(bundle + QLatin1Char('/')));
  const bool same = stat && stat->startTicks == app.startTicks;
  // Not the same process any more: the one meant has ended.
  bool ended = !same || gone(0);
  if (!ended && !ours) {
    ::close(fd);
    return false;
  }
  if (!ended) {
    if (pidfdSignal(fd, SIGTERM) == 0 && !gone(graceMilliseconds)) pidfdSignal(fd, SIGKILL);
    // SIGKILL cannot be refused; the wait only covers the kernel tearing the process down.
    ended = gone(std::max(graceMilliseconds, 5000));
  }
  // A child of ours is collected here; any other process is its own parent's to collect.
  if (ended && same) {
    siginfo_t info{};
    ::waitid(idtype_t(P_PIDFD), id_t(fd), &info, WEXITED | WNOHANG);
  }
  ::close(fd);
  return ended;
}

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
