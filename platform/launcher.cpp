/*
 * Starts programs through posix_spawn. spawn prepares streams, signals, session and folder, and
 * the other functions build on it: runTool waits for the exit status, spawnForFirstLine reads one
 * line through a pipe, and openApplication first looks for a running instance. A process from
 * spawn itself is not waited for, so collecting it is up to the caller.
 */
#include "platform/launcher.hpp"

#include "platform/bundle.hpp"
#include "platform/file_system.hpp"
#include "platform/running_applications.hpp"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <thread>
#include <vector>

extern char** environ;

namespace ostrane::platform {

std::expected<pid_t, QString> spawn(const QString& program, const QStringList& arguments,
                                    const SpawnOptions& options) {
  // There is no search through PATH; a name without a leading slash fails before anything is
  // started.
  if (!program.startsWith(QLatin1Char('/'))) return std::unexpected(errorText(ENOENT));
  // argv holds pointers into these byte arrays, so storage is filled completely first and has to
  // live until posix_spawn returns.
  std::vector<QByteArray> storage;
  storage.push_back(QFile::encodeName(program));
  for (const QString& argument : arguments) storage.push_back(argument.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& item : storage) argv.push_back(item.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  const int streams[3] = {options.standardInput, options.standardOutput, options.standardError};
  // The child carries out these actions in the order they are added. With standardOutput 7, 7 is
  // first copied to 1 and only then closed with everything from 3 up; closing first would lose it.
  // The copy does not inherit close-on-exec, so pipe ends made with O_CLOEXEC work here.
  for (int target = 0; target < 3; ++target) {
    if (streams[target] < 0)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    else if (streams[target] != target)  // the same descriptor is simply inherited
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
  }
  // Whatever a caller forgot to mark close-on-exec (a lock, a pipe end) stays behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const QByteArray folder = QFile::encodeName(options.workingFolder);
  if (!options.workingFolder.isEmpty()) posix_spawn_file_actions_addchdir_np(&actions, folder.constData());
  // The mask and default signals set below take effect only through these flags. The empty mask
  // keeps signals blocked in the calling thread from staying blocked in the child.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // Signals the starter ignores (SIGPIPE in the installer) are restored for the child.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  // posix_spawn returns its error number and does not report it through errno.
  const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(errorText(error));
  return pid;
}

std::expected<int, QString> runTool(const QString& program, const QStringList& arguments) {
  SpawnOptions options;
  options.standardInput = 0;
  options.newSession = false;
  const auto pid = spawn(program, arguments, options);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  // A signal handled in this process can interrupt the wait; the tool is still running then, so
  // the wait starts again.
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errorText(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::expected<QByteArray, QString> spawnForFirstLine(const QString& program, const QStringList& arguments,
                                                     qsizetype maxBytes) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::unexpected(errorText(errno));
  SpawnOptions options;
  options.standardInput = STDIN_FILENO;
  options.standardOutput = pipe[1];
  // The write end is closed here straight after the start, or a helper that ends without a line
  // feed would leave the read below waiting forever.
  const auto started = spawn(program, arguments, options);
  ::close(pipe[1]);
  if (!started) {
    ::close(pipe[0]);
    return std::unexpected(started.error());
  }
  // Not waited for here: collected once it ends, so it leaves no zombie behind.
  std::thread([pid = *started] { ::waitpid(pid, nullptr, 0); }).detach();

  // The read end closes once the line is complete. A helper that writes to its output later gets
  // SIGPIPE, which spawn has reset to its default of ending the process.
  QByteArray line;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(pipe[0]);
      return std::unexpected(errorText(error));
    }
    if (n == 0 || byte == '\n' || line.size() == maxBytes) break;
    line.append(byte);
  }
  ::close(pipe[0]);
  return line;
}

std::expected<pid_t, QString> openApplication(const QString& bundlePath) {
  const auto bundle = Bundle::open(bundlePath);
  if (!bundle || !bundle->executablePath() || !bundle->identifier())
    return std::unexpected(errorText(ENOENT));
  // Instances are matched by path as well as identifier, because several copies of an application
  // can share one identifier. Links are resolved for this; a path that cannot be resolved is
  // compared as given.
  const QString wanted = resolvedPath(bundlePath).value_or(bundlePath);
  for (const RunningApplication& app : runningApplications(*bundle->identifier())) {
    // An instance that is still launching does not match, so the executable is started again in
    // that case.
    if (app.bundlePath == wanted && app.finishedLaunching()) {
      app.activate();
      return app.pid;
    }
  }
  SpawnOptions options;
  options.workingFolder = QDir::homePath();
  return spawn(*bundle->executablePath(), {}, options);
}

}  // namespace ostrane::platform
