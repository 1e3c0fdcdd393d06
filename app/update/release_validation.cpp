// Nothing the update feed announces is trusted before these rules pass; the app and the installer
// run the same code.
#include "app/update/update_model.hpp"
#include "app/update/update_settings.hpp"

#include "app/chat_backups/chat_backup_records.hpp"

#include <QFile>
#include <QRegularExpression>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <system_error>

namespace {

constexpr std::int64_t largestImage = 536870912;  // 512 MiB
// The archive is hashed through one buffer of this size, so even the largest image allowed never
// sits in memory whole.
constexpr qsizetype chunkSize = 1048576;

// These texts travel in UpdateFailure and reach the user as they stand, whereas a system error
// from this file ends as a general notice in the updater.
const QString badVersion = QStringLiteral("版本信息无效");
const QString badAsset = QStringLiteral("Mac 安装包信息无效");
const QString badSignature = QStringLiteral("Mac 更新签名验证失败");
const QString unsigned_ = QStringLiteral("此版本未签发应用内安装授权");
const QString wrongSize = QStringLiteral("Mac 安装包大小不符，请重新下载");
const QString wrongDigest = QStringLiteral("Mac 安装包校验失败，请重新下载");

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard Base64 with padding and nothing else: Qt's decoder would skip blanks and tolerate a
// missing pad, which would let more than one text stand for the same key or signature.
std::optional<QByteArray> strictBase64(const QString& text) {
  // toLatin1 replaces characters it cannot hold, so the text is converted back and compared to
  // refuse one that was altered. A 32-byte key takes 44 characters ending in one pad, a 64-byte
  // signature 88 ending in two.
  const QByteArray ascii = text.toLatin1();
  if (text.isEmpty() || ascii.size() % 4 != 0 || QString::fromLatin1(ascii) != text) return std::nullopt;
  qsizetype padding = 0;
  if (ascii.endsWith("==")) padding = 2;
  else if (ascii.endsWith('=')) padding = 1;
  // Only the one or two closing pads are exempt; an "=" anywhere earlier is refused here, so
  // "====" fails at its first character.
  for (qsizetype i = 0; i < ascii.size() - padding; ++i) {
    if (!isBase64Char(ascii[i])) return std::nullopt;
  }
  auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// The lengths are checked first because OpenSSL is told to read 32 key bytes whatever the array
// holds. Every failure, from a malformed key to a mismatch, gives the same false.
bool ed25519Verifies(const QByteArray& publicKey, const QByteArray& signature, const QByteArray& message) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.constData()), 32),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; for the same reason the
  // message goes in as a whole in one call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Compare with 1 and not for truth: OpenSSL may also return a negative value on error, which
  // would count as true.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                          std::size_t(signature.size()),
                          reinterpret_cast<const unsigned char*>(message.constData()),
                          std::size_t(message.size())) == 1;
}

// Call it directly after the failed system call, since anything in between may overwrite errno.
[[noreturn]] void throwErrno(const QString& path) {
  throw std::system_error(errno, std::generic_category(), path.toStdString());
}

// Closes the descriptor on every way out, exceptions included; -1 means nothing was opened. Do not
// copy it, or both copies would close the same number.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);  // a close error changes nothing about what was read
  }
};

}  // namespace

// Packs three parts of at most four digits into one number that sorts like the version: "1.2.3"
// gives 100020003, and "1.10.0" (100100000) ranks above "1.9.9999" (100099999). The digit limit
// keeps a part from spilling into the next. "1.2" or "v1.2.3" throws.
std::int64_t MacRelease::versionNumber(const QString& version) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("([0-9]{1,4})\\.([0-9]{1,4})\\.([0-9]{1,4})")));
  const QRegularExpressionMatch match = pattern.match(version);
  if (!match.hasMatch()) throw UpdateFailure(badVersion);
  const std::int64_t a = match.captured(1).toLongLong();
  const std::int64_t b = match.captured(2).toLongLong();
  const std::int64_t c = match.captured(3).toLongLong();
  return (a * 10000 + b) * 10000 + c;
}

QString MacRelease::signingPublicKey() { return UpdateSettings::publicKey(); }

// The exact bytes the signature covers, each value on its own line. Changing a character here
// invalidates every signature made over the old form. Platform, name and address are not included;
// validate ties them to fixed values and the version instead.
QByteArray MacRelease::signedText() const {
  return QStringLiteral("Ostrane macOS update v1\n%1\n%2\n%3\n")
      .arg(version, QString::number(asset.size), asset.sha256)
      .toUtf8();
}

// Throws UpdateFailure at the first broken rule. Without requireSignature a missing signature
// passes, but one that is present must still verify.
void MacRelease::validate(bool requireSignature) const {
  // Called for its exception alone. It leaves only digits and dots in the version, from which the
  // name and address below are built.
  versionNumber(version);

  const QString expectedName = QStringLiteral("Ostrane-") + version + QStringLiteral("-mac.dmg");
  if (asset.platform != QLatin1String("macos") || asset.name != expectedName) throw UpdateFailure(badAsset);
  // Pinning the address to the host, version and name also keeps the name safe as a file name.
  if (asset.url != UpdateSettings::releaseBase() + version + QLatin1Char('/') + expectedName)
    throw UpdateFailure(badAsset);
  if (asset.size < 1 || asset.size > largestImage) throw UpdateFailure(badAsset);
  // verifyArchive compares digests as text, so just one spelling is admitted: 64 lower-case hex
  // digits.
  static const QRegularExpression digestPattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
  if (!digestPattern.match(asset.sha256).hasMatch()) throw UpdateFailure(badAsset);

  if (!asset.updateSignature) {
    if (requireSignature) throw UpdateFailure(unsigned_);
    return;
  }
  const auto signature = strictBase64(*asset.updateSignature);
  const auto key = strictBase64(signingPublicKey());
  // A key or signature that does not decode is reported like a failed verification.
  if (!signature || !key || !ed25519Verifies(*key, *signature, signedText()))
    throw UpdateFailure(badSignature);
}

// Checks type and size before hashing, so a file of the wrong length costs no reading.
// UpdateFailure means the file is not the announced one; system_error means it could not be
// examined, which includes a file that does not exist.
void MacRelease::verifyArchive(const QString& path) const {
  const QByteArray native = QFile::encodeName(path);
  struct stat item {};
  // lstat describes a link itself, not its target, so a link fails the regular-file test below.
  if (::lstat(native.constData(), &item) != 0) throwErrno(path);
  if (!S_ISREG(item.st_mode) || item.st_size != asset.size) throw UpdateFailure(wrongSize);

  // The image is hashed through the descriptor whose properties were checked, so swapping the
  // file for a link or a FIFO between the two steps changes nothing.
  FileDescriptor file;
  // O_NOFOLLOW refuses a link put there since lstat, O_NONBLOCK keeps a FIFO from blocking the
  // open, and O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  file.fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) {
    // ELOOP is how O_NOFOLLOW reports a link, so it counts as a wrong file and not as a system
    // error.
    if (errno == ELOOP) throw UpdateFailure(wrongSize);
    throwErrno(path);
  }
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) throwErrno(path);
  // Device and inode together identify the file: the one opened must be the one lstat saw, still
  // with the announced size.
  if (!S_ISREG(opened.st_mode) || opened.st_size != asset.size || opened.st_dev != item.st_dev ||
      opened.st_ino != item.st_ino)
    throw UpdateFailure(wrongSize);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  QByteArray buffer(chunkSize, Qt::Uninitialized);
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.data(), std::size_t(buffer.size()));
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was lost, so the read is
      // repeated.
      if (errno == EINTR) continue;
      throwErrno(path);
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), buffer.constData(), std::size_t(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  // The buffer has room for the largest digest OpenSSL knows; only the first `length` bytes, 32
  // for SHA-256, are filled and turned into 64 hex digits.
  const QString hex =
      ostrane::chat::hexDigest(QByteArray(reinterpret_cast<const char*>(digest), qsizetype(length)));
  if (hex != asset.sha256) throw UpdateFailure(wrongDigest);
}
