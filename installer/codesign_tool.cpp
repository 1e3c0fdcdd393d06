// ostrane-codesign: signs and checks application bundles at build time and in tests. Not shipped.
//   ostrane-codesign sign <bundle>     key: the PEM file named by OSTRANE_CODESIGN_KEY
//   ostrane-codesign verify <bundle>   exit 0 when the strict check passes, 1 otherwise
//   ostrane-codesign info <bundle>     identifier, signer (team identifier) and code hash
#include "platform/bundle.hpp"
#include "platform/code_identity.hpp"
#include "platform/crypto.hpp"

#include <QFile>
#include <QTextStream>

#include <cstdio>

using namespace ostrane::platform;

namespace {

int usage() {
  std::fputs(
      "usage: ostrane-codesign sign|verify|info <bundle>\n"
      "  sign reads the Ed25519 private key (PEM) from the file named by OSTRANE_CODESIGN_KEY\n",
      stderr);
  return 2;
}

int fail(const QString& message) {
  std::fprintf(stderr, "ostrane-codesign: %s\n", qPrintable(message));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const QString command = QString::fromLocal8Bit(argv[1]);
  const QString bundle = QFile::decodeName(argv[2]);
  QTextStream out(stdout);

  if (command == QLatin1String("sign")) {
    const QString keyPath = qEnvironmentVariable("OSTRANE_CODESIGN_KEY");
    if (keyPath.isEmpty()) return fail(QStringLiteral("OSTRANE_CODESIGN_KEY names no key file"));
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly))
      return fail(keyPath + QStringLiteral(": ") + keyFile.errorString());
    const auto key = Ed25519Key::fromPem(keyFile.readAll());
    if (!key) return fail(keyPath + QStringLiteral(": not an Ed25519 private key"));
    const auto result = signBundle(bundle, *key);
    if (!result) return fail(bundle + QStringLiteral(": ") + result.error());
    return 0;
  }
  if (command == QLatin1String("verify")) {
    const auto result = verifyBundle(bundle);
    if (!result) return fail(bundle + QStringLiteral(": ") + result.error());
    return 0;
  }
  if (command == QLatin1String("info")) {
    const auto opened = Bundle::open(bundle);
    out << "identifier " << (opened ? opened->identifier().value_or(QString()) : QString()) << '\n';
    out << "version " << (opened ? opened->shortVersion().value_or(QString()) : QString()) << '\n';
    out << "team " << teamIdentifier(bundle).value_or(QString()) << '\n';
    const auto hash = codeDirectoryHash(bundle);
    out << "cdhash " << (hash ? QString::fromLatin1(hash->toHex()) : QString()) << '\n';
    out.flush();
    return hash ? 0 : 1;
  }
  return usage();
}
