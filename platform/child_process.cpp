#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace ostrane::platform {

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// What the child needs between the clone and the exec (its own copy).
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  int input = -1;
  int output = -1;
  int failure = -1;  // the write end of a close-on-exec pipe: the exec's error, if it fails
  sigset_t mask{};
};

// Makes `fd` the descriptor `target` of the new program, without close-on-exec.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Runs in the child, a copy of a multi-threaded process: only async-signal-safe calls until exec.
int childMain(void* argument) {
  auto* launch = static_cast<Launch*>(argument);
  // The parent's handlers must not run here; the exec resets them, but a signal may come first.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) {
      struct sigaction plain {};
      plain.sa_handler = SIG_DFL;
      ::sigaction(sig, &plain, nullptr);
    }
  }
  ::sigprocmask(SIG_SETMASK, &launch->mask, nullptr);
  if (place(launch->input, STDIN_FILENO) && place(launch->output, STDOUT_FILENO) &&
      place(launch->output, STDERR_FILENO))
    ::execve(launch->program, launch->argv, environ);
  const int error = errno ? errno : ENOEXEC;
  [[maybe_unused]] const ssize_t told = ::write(launch->failure, &error, sizeof error);
  ::_exit(127);
}

// An anonymous file in memory: the child's standard input or its output. A file rather than a pipe,
// so the parent sleeps until the child ends instead of waking for each piece of output, and a child
// that never reads its input cannot block on it.
int memoryFile(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

bool writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return ::lseek(fd, 0, SEEK_SET) == 0;
}

QByteArray readAll(int fd) {
  QByteArray bytes;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size <= 0) return bytes;
  bytes.resize(static_cast<qsizetype>(info.st_size));
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done), done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  bytes.truncate(done);
  return bytes;
}

// Waits until the child has ended or the deadline has passed; true when it has ended.
bool waitUntil(int pidfd, const QElapsedTimer& clock, std::chrono::milliseconds deadline) {
  for (;;) {
    const qint64 left = deadline.count() - clock.elapsed();
    if (left <= 0) return false;
    pollfd watch{pidfd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(std::min<qint64>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::optional<ChildRun> runChild(const QString& program, const QStringList& arguments,
                                 const std::optional<QByteArray>& input, ChildLimits limits) {
  const QByteArray path = program.toLocal8Bit();
  std::vector<QByteArray> texts{path};
  for (const QString& argument : arguments) texts.push_back(argument.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  const Descriptor in(input ? memoryFile("child-input") : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const Descriptor out(memoryFile("child-output"));
  if (in.get() < 0 || out.get() < 0) return std::nullopt;
  if (input && !writeAll(in.get(), *input)) return std::nullopt;

  int failurePipe[2];
  if (::pipe2(failurePipe, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
  const Descriptor failureRead(failurePipe[0]);
  Descriptor failureWrite(failurePipe[1]);

  Launch launch;
  launch.program = path.constData();
  launch.argv = argv.data();
  launch.input = in.get();
  launch.output = out.get();
  launch.failure = failureWrite.get();

  // A copy of this process that execs at once; this thread goes on without waiting for the exec,
  // and sleeps only once, until the child's end shows on its pidfd (read below, no handler of
  // SIGCHLD is installed, so the signal itself is dropped by the kernel and wakes no thread).
  constexpr size_t stackSize = 64 * 1024;
  void* stack =
      ::mmap(nullptr, stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::nullopt;
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &launch.mask);
  int pidfd = -1;
  const pid_t pid =
      ::clone(childMain, static_cast<char*>(stack) + stackSize, CLONE_PIDFD | SIGCHLD, &launch, &pidfd);
  ::pthread_sigmask(SIG_SETMASK, &launch.mask, nullptr);
  ::munmap(stack, stackSize);
  if (pid < 0) return std::nullopt;
  const Descriptor child(pidfd);
  failureWrite.reset();

  QElapsedTimer clock;
  clock.start();
  // The watchdog: SIGTERM at the limit, then SIGKILL for a process that outlives its grace.
  if (!waitUntil(child.get(), clock, limits.terminateAfter)) {
    ::kill(pid, SIGTERM);
    if (!waitUntil(child.get(), clock, limits.terminateAfter + limits.killAfter)) {
      ::kill(pid, SIGKILL);
      waitUntil(child.get(), clock, std::chrono::milliseconds::max());
    }
  }
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.get()), &info, WEXITED | __WALL) !=
             0 &&
         errno == EINTR) {
  }
  int error = 0;
  if (::read(failureRead.get(), &error, sizeof error) == static_cast<ssize_t>(sizeof error))
    return std::nullopt;

  ChildRun run;
  run.output = readAll(out.get());
  // Like Qt's processes: a process that a signal ended reports the signal's number as its status.
  run.status = info.si_status;
  return run;
}

}  // namespace ostrane::platform
