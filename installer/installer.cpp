#include "installer/installer.hpp"

#include "app/update/install_journal.hpp"
#include "platform/bundle.hpp"
#include "platform/code_identity.hpp"
#include "platform/control_socket.hpp"
#include "platform/crypto.hpp"
#include "platform/file_system.hpp"
#include "platform/installer_image.hpp"
#include "platform/launcher.hpp"
#include "platform/placed_file.hpp"
#include "platform/quarantine.hpp"
#include "platform/running_applications.hpp"
#include "platform/single_instance.hpp"
#include "platform/testing.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QThread>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace ostrane::installer {

namespace pf = ostrane::platform;

namespace {

const QString requestInvalid = QStringLiteral("更新请求无效");
const QString locationUnusable = QStringLiteral("当前安装位置无法更新，请从「应用程序」打开岚舟后重试。");
const QString applicationsNotWritable =
    QStringLiteral("缺少「应用程序」文件夹的写入权限，请允许写入后重试。");
const QString installedCopyKept = QStringLiteral("应用程序文件夹中的岚舟无法替换。请从该位置打开岚舟。");
const QString installedCopyRunning = QStringLiteral("请先退出应用程序文件夹中正在运行的岚舟。");
const QString stagedMismatch = QStringLiteral("更新包中的应用与当前岚舟不匹配");
const QString signatureInvalid = QStringLiteral("无法验证新版本的 macOS 代码签名");
const QString codeUnreadable = QStringLiteral("无法读取新版岚舟的代码签名。");
const QString imageUnopenable = QStringLiteral("无法打开 Mac 更新包");
const QString bundleUncopyable = QStringLiteral("无法准备岚舟更新");
const QString imageDigestWrong = QStringLiteral("Mac 安装包校验失败，请重新下载");
const QString stillRunning = QStringLiteral("岚舟尚未退出，更新已取消。");
const QString anotherInstaller = QStringLiteral("已有一个岚舟更新正在安装。");
const QString& replaceFailed = install_texts::replaceFailed;
const QString& restoredSuffix = install_texts::restoredSuffix;
const QString openFailedDefault = QStringLiteral("macOS 未能打开新版岚舟。");
const QString& notConfirmed = install_texts::notConfirmed;
const QString bundleName = QStringLiteral("Ostrane.app");

// An error told in the system's own words (files, processes), behind a Chinese sentence of what
// failed: the line is all the person sees of it.
const QString notInstalled = QStringLiteral("岚舟更新未能安装。");
const QString requestUnreadable = QStringLiteral("无法读取岚舟的更新请求。");
class SystemFailure : public std::runtime_error {
 public:
  explicit SystemFailure(const QString& description, const QString& sentence = notInstalled)
      : std::runtime_error((sentence + description).toStdString()) {}
};

// A testing-build setting multiplies the waits so tests need not sit through the full limits (it
// shortens them; OSTRANE_TEST_TIME_SCALE, which stretches tests' own waits on a slow machine, is
// another thing).
double timeScale() {
  if (const auto value = pf::testingOverride("OSTRANE_TEST_INSTALLER_WAIT_FACTOR")) {
    bool ok = false;
    const double scale = value->toDouble(&ok);
    if (ok && scale > 0) return scale;
  }
  return 1.0;
}

qint64 scaled(qint64 milliseconds) { return qint64(double(milliseconds) * timeScale()); }

void sleepFor(qint64 milliseconds) { QThread::msleep(std::max<qint64>(1, milliseconds)); }

// Testing builds can end the installer with SIGKILL at a named step, as a power cut or a logout
// would, to check what the next run makes of it.
void killedHereInTests(const char* step) {
  if (pf::testingOverride("OSTRANE_TEST_INSTALLER_KILL_AT") == QLatin1String(step)) ::raise(SIGKILL);
}

bool exists(const QString& path) {
  struct stat st {};
  return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString absolutePath(const QString& argument) {
  return QDir::cleanPath(QDir::current().absoluteFilePath(argument));
}

QString parentOf(const QString& path) { return QFileInfo(path).path(); }

bool sameResolvedFolder(const QString& a, const QString& b) {
  const auto first = pf::resolvedPath(a);
  const auto second = pf::resolvedPath(b);
  return first && second && *first == *second;
}

// The release's updates folder may be reached through links; compare where things really are.
bool inUpdatesFolder(const QString& file) {
  return sameResolvedFolder(parentOf(file), MacRelease::directory());
}

// A path equal to itself with every link resolved. A missing item is judged by its folder.
bool linkFree(const QString& path) {
  if (exists(path)) return pf::resolvedPath(path) == path;
  const auto folder = pf::resolvedPath(parentOf(path));
  return folder && *folder + QLatin1Char('/') + QFileInfo(path).fileName() == path;
}

// Copies the image into the private working folder while hashing it, so what is mounted later is
// exactly what was checked: nobody else can change a file in a folder only we may enter.
QString copyImagePrivately(const QString& image, const QString& workingFolder, const MacRelease& release) {
  const QString copy = workingFolder + QStringLiteral("/image");
  const int in = ::open(QFile::encodeName(image).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) throw SystemFailure(pf::errorText(errno));
  const int out = ::open(QFile::encodeName(copy).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    throw SystemFailure(pf::errorText(error));
  }
  pf::Sha256 hash;
  QByteArray buffer(1 << 20, Qt::Uninitialized);
  int error = 0;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) error = errno ? errno : EINVAL;
  while (error == 0) {
    const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    hash.add(buffer.constData(), n);
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(out, buffer.constData() + done, size_t(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error = written < 0 ? errno : EIO;
        break;
      }
      done += written;
    }
  }
  ::close(in);
  if (::close(out) != 0 && error == 0) error = errno;
  if (error != 0) throw SystemFailure(pf::errorText(error));
  if (QString::fromLatin1(hash.finish().toHex()) != release.asset.sha256)
    throw UpdateFailure(imageDigestWrong);
  return copy;
}

// Turns a tool's failure into the installation's error: the system's description when it could
// not start, else the step's own text.
void require(const std::expected<void, pf::ToolFailure>& result, const QString& failure) {
  if (result) return;
  if (!result.error().ran) throw SystemFailure(result.error().description);
  throw UpdateFailure(failure);
}

// Mode text and size of one path in an image listing ("unsquashfs -lls -d ''" lines: mode,
// owner/group, size, date, time, path); none when the listing does not hold it.
std::optional<std::pair<QByteArray, qint64>> listed(const QByteArray& listing, const QByteArray& path) {
  for (const QByteArray& line : listing.split('\n')) {
    if (!line.endsWith(' ' + path)) continue;
    const QList<QByteArray> fields = line.left(line.size() - path.size() - 1).simplified().split(' ');
    if (fields.size() != 5) continue;
    bool ok = false;
    const qint64 size = fields[2].toLongLong(&ok);
    if (ok) return std::pair{fields[0], size};
  }
  return std::nullopt;
}

// Without a mount, the bundle is checked against its signed list before it is extracted: its list,
// signature and Info.json (bounded in size) come out of the image on their own first, and the
// image's entry list must match the signed one. Then only the bundle is extracted, nothing else of
// the image. An image without the bundle has nothing extracted and goes on to fail at the copy, as
// it always did.
QStringList checkBeforeExtraction(const QString& image, const QString& mountPoint) {
  const auto listing = pf::InstallerImage::list(image, 64 << 20);
  if (!listing && !listing.error().ran) throw SystemFailure(listing.error().description);
  if (!listing) throw UpdateFailure(imageUnopenable);
  const QByteArray top = '/' + bundleName.toUtf8();
  const auto bundle = listed(*listing, top);
  if (!bundle || !bundle->first.startsWith('d')) return {};
  const QStringList small{QStringLiteral("Contents/Info.json"),
                          QStringLiteral("Contents/_CodeSignature/CodeResources.json"),
                          QStringLiteral("Contents/_CodeSignature/CodeSignature")};
  for (const QString& path : small) {
    const auto item = listed(*listing, top + '/' + path.toUtf8());
    if (!item || !item->first.startsWith('-') || item->second > (16 << 20))
      throw UpdateFailure(signatureInvalid);
  }
  QStringList paths;
  for (const QString& path : small) paths.append(bundleName + QLatin1Char('/') + path);
  require(pf::InstallerImage::extractOnly(image, mountPoint, paths), imageUnopenable);
  const QString partial = mountPoint + QLatin1Char('/') + bundleName;
  const bool good = pf::verifyListedShape(partial, *listing).has_value();
  pf::removeTree(partial);
  if (!good) throw UpdateFailure(signatureInvalid);
  return {bundleName};
}

void copyApp(const QString& image, const QString& originalImage, const QString& staged,
             const QString& mountPoint) {
  if (::mkdir(QFile::encodeName(mountPoint).constData(), 0700) != 0)
    throw SystemFailure(pf::errorText(errno));
  pf::InstallerImage access;
  access.setExtractionCheck(checkBeforeExtraction);
  require(access.attach(image, mountPoint), imageUnopenable);
  struct Detach {
    pf::InstallerImage& access;
    const QString& mountPoint;
    ~Detach() { (void)access.detach(mountPoint); }  // a failure to detach is not reported
  } detach{access, mountPoint};
  killedHereInTests("mounted");
  // The signed list is read (with a bound) and checked against the image before anything is copied
  // out of it: an unlisted entry or a size other than listed would otherwise be copied in full first.
  // (An extraction was checked the same way before it ran.)
  const QString imageBundle = mountPoint + QLatin1Char('/') + bundleName;
  if (access.access() == pf::InstallerImage::Access::Mount && exists(imageBundle) &&
      !pf::verifyBundleShape(imageBundle))
    throw UpdateFailure(signatureInvalid);
  require(pf::InstallerImage::copyBundle(imageBundle, staged), bundleUncopyable);
  // The staged bundle carries the same download marking as the image the user downloaded.
  if (const auto properties = pf::quarantineProperties(originalImage)) {
    if (const std::error_code error = pf::setQuarantineProperties(staged, *properties))
      throw SystemFailure(QString::fromStdString(error.message()));
  }
}

void renameItem(const QString& source, const QString& destination, bool swapping) {
  const auto result =
      swapping ? pf::renameExchange(source, destination) : pf::renameNoReplace(source, destination);
  if (!result) throw UpdateFailure(replaceFailed);
}

bool launchedSince(const pf::RunningApplication& app, const QDateTime& since) {
  return app.launchDate && *app.launchDate >= since;
}

// Opens the new version and returns once an instance that finished launching runs exactly the
// staged code. Throws UpdateFailure otherwise.
void launchNew(const QString& bundle, const QByteArray& expectedCode,
               std::optional<pf::RunningApplication>& started) {
  // Launch dates come from the kernel's clock ticks (10 ms): allow for the rounding.
  const QDateTime start = QDateTime::currentDateTimeUtc().addMSecs(-20);
  std::optional<pf::RunningApplication> opened;
  std::optional<QString> openFailure;
  const auto pid = pf::openApplication(bundle);
  if (!pid) {
    openFailure = pid.error().isEmpty() ? openFailedDefault : pid.error();
  } else if (auto app = pf::runningApplication(*pid)) {
    opened = std::move(*app);
  } else {
    opened = pf::RunningApplication{};
    opened->pid = *pid;  // already gone: counts as terminated
  }
  started = opened;
  killedHereInTests("launched");

  const QDateTime deadline = start.addMSecs(scaled(60000));
  while (QDateTime::currentDateTimeUtc() < deadline) {
    std::vector<pf::RunningApplication> candidates;
    if (opened) {
      candidates.push_back(*opened);
    } else {
      for (auto& app : pf::runningApplications(MacRelease::bundleID()))
        if (launchedSince(app, start.addSecs(-1))) candidates.push_back(std::move(app));
    }
    for (const auto& candidate : candidates) {
      if (candidate.terminated() || !candidate.finishedLaunching() ||
          candidate.bundleIdentifier != MacRelease::bundleID())
        continue;
      if (pf::runningCodeHash(candidate.pid) == expectedCode) return;
    }
    if (openFailure) throw UpdateFailure(*openFailure);
    sleepFor(scaled(200));
  }
  if (opened && launchedSince(*opened, start) && pf::runningCodeHash(opened->pid) == expectedCode)
    opened->terminate();
  throw UpdateFailure(notConfirmed);
}

void writeReceipt(const QString& message, const MacRelease& release) {
  writeInstallReceipt(message, release.asset.name);
}

// Ends the instance this installer started when it never confirmed: asked over its control socket
// first, then signalled, but only while it still runs from the new bundle (at the target or back in
// the working folder). It is gone before the old version is reopened.
void endUnconfirmed(const std::optional<pf::RunningApplication>& started, const QString& target,
                    const QString& staged) {
  if (!started || started->terminated()) return;
  started->terminate();
  (void)pf::endApplication(*started, {target, staged}, int(scaled(5000)));
}

void reopen(const QString& current) {
  for (const auto& app : pf::runningApplications(MacRelease::bundleID()))
    if (!app.terminated() && app.finishedLaunching()) return;
  (void)pf::openApplication(current);  // "无法重新打开岚舟" is not reported to anyone
}

// The working folder and everything in it go when the installation ends, unless the flag is
// cleared (after a failed swap back it holds the only copy of a version). The record of the
// installation goes with it; it stays while a folder marked disposable could not be removed, so the
// next run tries again. When the record could not be brought up to date, both stay for the next
// run, which judges by what it finds.
struct WorkingFolder {
  QString path;
  bool cleanUp = false;
  bool leaveToNextRun = false;
  bool ownsRecord = true;  // cleared once another installer took the lock: the record is its own
  ~WorkingFolder() {
    if (path.isEmpty() || leaveToNextRun) return;
    if ((!cleanUp || pf::removeTree(path)) && ownsRecord) InstallJournal::remove();
  }
};

// The lock goes with the updates folder when that is removed (a cache cleaner): it is taken again
// before anything is changed, and false only when another installer has taken it since. When the
// folder cannot be used at all, the record's own write fails next.
bool keepLock(InstallLock& lock) {
  if (lock.held()) return true;
  lock = InstallLock{};
  auto again = acquireInstallLock();
  if (again) lock = std::move(*again);
  return again || again.error() != EWOULDBLOCK;
}

// Waits until the installer that took the lock has ended (its own waits are bounded).
void waitForLock() {
  while (true) {
    const auto lock = acquireInstallLock();
    if (lock || lock.error() != EWOULDBLOCK) return;
    sleepFor(scaled(200));
  }
}

}  // namespace

void report(const QString& text) {
  const QByteArray line = text.toUtf8() + '\n';
  qsizetype done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.constData() + done, size_t(line.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more
    done += n;
  }
}

std::optional<pid_t> parseProcessId(const QString& text) {
  QString digits = text;
  bool negative = false;
  if (digits.startsWith(QLatin1Char('+')) || digits.startsWith(QLatin1Char('-'))) {
    negative = digits.front() == QLatin1Char('-');
    digits.remove(0, 1);
  }
  if (digits.isEmpty() || digits.size() > 12) return std::nullopt;
  for (const QChar c : digits)
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  qint64 value = digits.toLongLong();
  if (negative) value = -value;
  if (value < 2 || value > std::numeric_limits<qint32>::max()) return std::nullopt;
  return pid_t(value);
}

bool writable(const QString& folder) {
  const auto readOnly = pf::volumeReadOnly(folder);
  if (!readOnly || *readOnly) return false;
  return pf::userMayWrite(folder);
}

QString installTarget(const QString& current, const MacRelease& release) {
  if (writable(parentOf(current))) return current;
  const QString applications = pf::systemApplicationsFolder();
  const QString target = applications + QLatin1Char('/') + bundleName;
  if (!writable(applications) || !linkFree(target)) throw UpdateFailure(applicationsNotWritable);
  if (!exists(target)) return target;
  const auto existing = pf::Bundle::open(target);
  if (!existing || existing->identifier() != MacRelease::bundleID() || !existing->shortVersion())
    throw UpdateFailure(installedCopyKept);
  const auto existingNumber = MacRelease::versionNumber(*existing->shortVersion());
  if (existingNumber >= MacRelease::versionNumber(release.version)) throw UpdateFailure(installedCopyKept);
  for (const auto& app : pf::runningApplications(MacRelease::bundleID()))
    if (!app.bundlePath.isEmpty() && QDir::cleanPath(app.bundlePath) == target)
      throw UpdateFailure(installedCopyRunning);
  return target;
}

void install(const QStringList& arguments) {
  // 1. Arguments.
  if (arguments.size() != 5) throw UpdateFailure(requestInvalid);
  const auto pid = parseProcessId(arguments[4]);
  if (!pid) throw UpdateFailure(requestInvalid);

  // 2. Paths, absolute before anything uses them.
  const QString current = absolutePath(arguments[1]);
  const QString image = absolutePath(arguments[2]);
  const QString request = absolutePath(arguments[3]);

  // One installation at a time, and none while another's leftovers are put right. The lock is
  // released when this process ends, however it ends; what it started does not inherit it.
  auto lock = acquireInstallLock();
  if (!lock && lock.error() == EWOULDBLOCK) throw UpdateFailure(anotherInstaller);
  if (!lock)
    throw SystemFailure(pf::errorText(lock.error()) + QStringLiteral(": ") + InstallJournal::lockPath(),
                        QStringLiteral("无法锁定岚舟的更新记录。"));
  recoverInterruptedInstallLocked();

  // 3. The request file.
  const auto requestBytes = pf::readPlacedFile(request);
  if (!requestBytes) throw SystemFailure(requestBytes.error().describe(request), requestUnreadable);
  const auto decoded = decodeRelease(*requestBytes);
  if (!decoded) throw SystemFailure(decoded.error(), requestUnreadable);
  const MacRelease release = *decoded;

  // 4. A request file the application made is consumed, valid or not.
  const QString requestName = QFileInfo(request).fileName();
  const QString requestStem = requestName.left(requestName.lastIndexOf(QLatin1Char('.')));
  if (requestStem.size() == 36 && !QUuid::fromString(requestStem).isNull() && inUpdatesFolder(request))
    QFile::remove(request);

  // 5. The release and the image, checked again.
  release.validate(true);
  release.verifyArchive(image);

  // 6. The current application: a plain installed bundle of this product, running this installer,
  // older than the release.
  if (!linkFree(current) || !exists(current) || QFileInfo(current).suffix() != QLatin1String("app"))
    throw UpdateFailure(locationUnusable);
  char self[4096];
  const ssize_t selfLength = ::readlink("/proc/self/exe", self, sizeof self);
  if (selfLength <= 0 || selfLength >= ssize_t(sizeof self) ||
      pf::Bundle::bundlePathOf(QFile::decodeName(QByteArray(self, selfLength))) != current)
    throw UpdateFailure(locationUnusable);
  const auto currentBundle = pf::Bundle::open(current);
  if (!currentBundle || currentBundle->identifier() != MacRelease::bundleID() ||
      !currentBundle->shortVersion())
    throw UpdateFailure(locationUnusable);
  const auto releaseNumber = MacRelease::versionNumber(release.version);
  if (MacRelease::versionNumber(*currentBundle->shortVersion()) >= releaseNumber)
    throw UpdateFailure(locationUnusable);

  // 7. Where to install.
  const QString target = installTarget(current, release);

  // The relaunched version confirms itself over its control socket: when no socket can exist, the
  // installation could only end in a rollback, so it is refused now.
  if (const auto problem = pf::controlSocketProblem(4194304)) throw SystemFailure(*problem, QString());

  // 8. The working folder beside the target, on its volume, recorded before it exists (a record
  // naming a folder that was never made is simply dropped by the next run).
  const bool targetExisted = exists(target);
  WorkingFolder working;
  InstallJournal journal;
  journal.target = target;
  journal.targetExisted = targetExisted;
  journal.archiveName = release.asset.name;
  journal.image = image;
  const auto folder = pf::makeWorkingFolder(parentOf(target), [&](const QString& path) {
    journal.workingFolder = path;
    if (!journal.write()) return false;
    killedHereInTests("recorded");
    return true;
  });
  if (!folder) {
    InstallJournal::remove();
    throw SystemFailure(folder.error());
  }
  working.path = *folder;
  working.cleanUp = true;
  const QString staged = working.path + QLatin1Char('/') + bundleName;
  const QString mountPoint = working.path + QStringLiteral("/Disk");

  // 9. The new bundle, out of a private copy of the image.
  const QString privateImage = copyImagePrivately(image, working.path, release);
  copyApp(privateImage, image, staged, mountPoint);
  killedHereInTests("staged");
  QFile::remove(privateImage);

  // 10. The same product, in the announced version, from the same signer.
  const auto stagedBundle = pf::Bundle::open(staged);
  if (!stagedBundle || stagedBundle->identifier() != MacRelease::bundleID() ||
      stagedBundle->shortVersion() != release.version)
    throw UpdateFailure(stagedMismatch);
  const auto stagedTeam = pf::teamIdentifier(staged);
  if (const auto team = pf::teamIdentifier(current); team && stagedTeam != team)
    throw UpdateFailure(stagedMismatch);
  if (targetExisted) {
    if (const auto team = pf::teamIdentifier(target); team && stagedTeam != team)
      throw UpdateFailure(stagedMismatch);
  }

  // 11. Every file exactly as signed.
  if (!pf::verifyBundle(staged)) throw UpdateFailure(signatureInvalid);

  // 12. The identity the relaunched version must show.
  const auto expectedCode = pf::codeDirectoryHash(staged);
  if (!expectedCode) throw UpdateFailure(codeUnreadable);

  // 13. The application may quit now.
  report(QStringLiteral("ready"));

  // 14. Wait for it to quit.
  const QDateTime deadline = QDateTime::currentDateTimeUtc().addMSecs(scaled(30000));
  while (pf::processExists(*pid)) {
    if (QDateTime::currentDateTimeUtc() > deadline) throw UpdateFailure(stillRunning);
    sleepFor(scaled(150));
  }

  // The record is written under the lock only: never over another installer's.
  const auto record = [&] { return keepLock(*lock) && journal.write().has_value(); };
  if (!keepLock(*lock)) {
    // Another installer took over while the updates folder was gone: this one changes nothing. Once
    // that one has ended, the installed version is opened again should none run.
    working.ownsRecord = false;
    waitForLock();
    reopen(current);
    throw UpdateFailure(anotherInstaller);
  }

  // 15. Swap, recorded first: from here on the working folder may hold the only old bundle. Without
  // the record (a full volume, an unusable updates folder) nothing is swapped; the application has
  // quit, so the installed version is opened again, and the receipt says why where it can.
  journal.step = InstallJournal::Step::swapping;
  journal.code = *expectedCode;
  if (const auto recorded = journal.write(); !recorded) {
    const QString failure = pf::errorText(recorded.error()) + QStringLiteral(": ") + InstallJournal::path();
    writeReceipt(failure, release);
    reopen(current);
    throw SystemFailure(failure);
  }
  killedHereInTests("swap recorded");
  QString error;
  bool reopenOld = false;
  bool receiptWritten = false;
  try {
    renameItem(staged, target, targetExisted);
  } catch (const UpdateFailure& failure) {
    error = failure.message();
    reopenOld = true;
    // Nothing was swapped: the working folder holds only copies again, and the record says so
    // before they go.
    journal.step = InstallJournal::Step::staging;
    if (!record()) working.leaveToNextRun = true;
  }

  if (error.isEmpty()) {
    killedHereInTests("swapped");
    // 16. The working folder may now hold the only copy of the old version.
    working.cleanUp = false;
    std::optional<pf::RunningApplication> started;
    try {
      launchNew(target, *expectedCode, started);
      // Recorded before anything of the old version goes. Without the record both stay: the next
      // run keeps the new version while it runs, else swaps the old one back.
      journal.step = InstallJournal::Step::confirmed;
      if (record()) working.cleanUp = true;
      else working.leaveToNextRun = true;
      killedHereInTests("confirmed");
      if (inUpdatesFolder(image)) QFile::remove(image);
      return;
    } catch (const UpdateFailure& failure) {
      // 17. Roll back, once the instance that never confirmed is gone.
      endUnconfirmed(started, target, staged);
      journal.step = InstallJournal::Step::rollingBack;
      journal.message = failure.message() + restoredSuffix;
      (void)record();  // without it, a later run finds the old version back and stays silent
      try {
        renameItem(target, staged, targetExisted);
        killedHereInTests("rolled back");
        reopenOld = true;
        error = journal.message;
        // The receipt first, then the record that the working folder holds only the new version's
        // copy: a kill while it is removed leaves a record that names it, and the receipt.
        writeReceipt(error, release);
        receiptWritten = true;
        journal.step = InstallJournal::Step::staging;
        if (record()) working.cleanUp = true;
        else working.leaveToNextRun = true;
      } catch (const UpdateFailure& rollback) {
        error = rollback.message();
      }
    }
  }

  // 18. The receipt the application shows at its next start.
  if (!receiptWritten) writeReceipt(error, release);
  // 19. Bring back the old version unless one runs already.
  if (reopenOld) reopen(current);
  // 20.
  throw UpdateFailure(error);
}

int runMain(int argc, char** argv) {
  // The application may be gone when the last line is written: a closed pipe must not end us.
  std::signal(SIGPIPE, SIG_IGN);
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  try {
    install(arguments);
    return 0;
  } catch (const UpdateFailure& failure) {
    report(failure.message());
  } catch (const SystemFailure& failure) {
    report(QString::fromUtf8(failure.what()));
  } catch (const std::exception& other) {
    report(notInstalled + QString::fromUtf8(other.what()));
  }
  return 1;
}

}  // namespace ostrane::installer
