/*
 * Runs a feed server as a child process and points the updater's test overrides at it through
 * environment variables. start() makes a certificate authority and a server certificate in a
 * temporary folder, launches the server, reads its port and only then sets the three variables.
 * From then on tests steer it through files in that folder: setPlan() replaces the routes and
 * requests() reads the log back. release() uses the host found by start() and the seed whose
 * public key start() exported, so call it after start() has succeeded.
 */
#include "tests/app/update/loopback_update_server.hpp"
#include "tests/app/update/test_signing.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

LoopbackUpdateServer::LoopbackUpdateServer() : seed_(testsigning::randomSeed()) {}

LoopbackUpdateServer::~LoopbackUpdateServer() {
  // This body runs before the members are destroyed, so the child is stopped before dir_ deletes
  // the folder with its key, plan and log.
  if (server_.state() != QProcess::NotRunning) {
    server_.kill();
    server_.waitForFinished(5000);
  }
  // The variables belong to the whole process; left set, they would send later code to a port that
  // no longer answers.
  for (const char* name :
       {"OSTRANE_TEST_UPDATE_HOST", "OSTRANE_TEST_UPDATE_CA", "OSTRANE_TEST_UPDATE_PUBKEY"})
    qunsetenv(name);
}

QString LoopbackUpdateServer::run(const QStringList& arguments) {
  QProcess process;
  process.setWorkingDirectory(dir_.path());
  process.start(qEnvironmentVariable("OSTRANE_OPENSSL"), arguments);
  // waitForFinished() is also false when the program could not be started, so a missing tool ends
  // up here with its errorString().
  if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0)
    return QStringLiteral("openssl %1 failed: %2 %3")
        .arg(arguments.join(' '), process.errorString(),
             QString::fromLocal8Bit(process.readAllStandardError()));
  return QString();
}

QString LoopbackUpdateServer::start() {
  if (!dir_.isValid()) return QStringLiteral("no temporary folder");
  // -nodes leaves the keys unencrypted, so no passphrase prompt can stall a step.
  const QStringList steps[] = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
       "-out", "ca.pem", "-days", "2", "-subj", "/CN=Ostrane update test CA"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
       "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
  };
  for (const QStringList& step : steps) {
    if (QString error = run(step); !error.isEmpty()) return error;
  }
  // A client connecting by address matches it against an IP entry in subjectAltName, which the
  // certificate gets from this file.
  QFile extensions(dir_.filePath("server.ext"));
  if (!extensions.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write server.ext");
  extensions.write("subjectAltName=IP:127.0.0.1\n");
  extensions.close();
  if (QString error = run({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                           "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"});
      !error.isEmpty())
    return error;

  setPlan({});
  clearLog();
  // Only the error channel is forwarded; standard output stays readable here for the port line.
  server_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  server_.start(qEnvironmentVariable("OSTRANE_PYTHON"),
                {qEnvironmentVariable("OSTRANE_FEED_SERVER"), "--cert", dir_.filePath("server.pem"), "--key",
                 dir_.filePath("server.key"), "--plan", dir_.filePath("plan.json"), "--log",
                 dir_.filePath("requests.log")});
  if (!server_.waitForStarted(60000) || !server_.waitForReadyRead(60000))
    return QStringLiteral("the feed server did not start: %1").arg(server_.errorString());
  const QByteArray port = server_.readLine().trimmed();
  // toInt() gives 0 for text that is no number, so this also rejects an empty line.
  if (port.toInt() <= 0) return QStringLiteral("the feed server printed no port");
  host_ = QStringLiteral("127.0.0.1:") + QString::fromLatin1(port);

  qputenv("OSTRANE_TEST_UPDATE_HOST", host_.toUtf8());
  qputenv("OSTRANE_TEST_UPDATE_CA", QFile::encodeName(dir_.filePath("ca.pem")));
  qputenv("OSTRANE_TEST_UPDATE_PUBKEY", testsigning::publicKey(seed_).toUtf8());
  return QString();
}

void LoopbackUpdateServer::setPlan(const QJsonObject& plan) {
  // Written beside and renamed, so the server never reads half a plan.
  QFile file(dir_.filePath("plan.json.new"));
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write the plan");
  file.write(QJsonDocument(plan).toJson());
  file.close();
  // QFile::rename() does not replace an existing file, so the old plan has to go first.
  QFile::remove(dir_.filePath("plan.json"));
  QFile::rename(file.fileName(), dir_.filePath("plan.json"));
}

QStringList LoopbackUpdateServer::requests() const {
  QFile file(dir_.filePath("requests.log"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

void LoopbackUpdateServer::clearLog() {
  QFile file(dir_.filePath("requests.log"));
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.close();
}

QString LoopbackUpdateServer::releasePath(const QString& version) {
  return QStringLiteral("/ostrane/releases/%1/Ostrane-%1-mac.dmg").arg(version);
}

MacRelease LoopbackUpdateServer::release(const QString& version, const QByteArray& bytes) const {
  MacRelease release{
      version,
      UpdateAsset{QStringLiteral("macos"), QStringLiteral("Ostrane-%1-mac.dmg").arg(version), bytes.size(),
                  QStringLiteral("https://") + host_ + releasePath(version),
                  QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()),
                  std::nullopt}};
  // Signed last, because signedText() is taken from the filled-in release.
  release.asset.updateSignature = testsigning::sign(seed_, release.signedText());
  return release;
}

QJsonObject LoopbackUpdateServer::fileRoute(const QByteArray& bytes, const QString& mode) {
  // The counter gives each call its own file (served-1, served-2), so routes handed out earlier
  // keep their bytes.
  const QString path = dir_.filePath(QStringLiteral("served-%1").arg(++files_));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
  file.write(bytes);
  return QJsonObject{{"file", path}, {"mode", mode}};
}

QByteArray LoopbackUpdateServer::feedFor(const MacRelease& release) {
  const QJsonObject asset = QJsonDocument::fromJson(encodeAsset(release.asset)).object();
  return QJsonDocument(QJsonObject{{"version", release.version}, {"assets", QJsonArray{asset}}})
      .toJson(QJsonDocument::Compact);
}
