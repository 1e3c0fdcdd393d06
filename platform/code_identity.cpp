/*
 * Signs a bundle's folder and checks it again later. Signing walks the tree, writes what it finds
 * into a JSON list and signs the exact bytes of that list; list and signature lie in a folder that
 * the walk leaves out, since a list cannot hold its own hash. Checking goes the other way:
 * readSignedList() proves the list against the key it names, then verify() compares list and tree
 * in both directions. The tree comes from the disk or from the text listing of an image. Who
 * signed is a separate question, answered by teamIdentifier().
 */
#include "platform/code_identity.hpp"

#include "platform/bundle.hpp"
#include "platform/file_system.hpp"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace ostrane::platform {

namespace {

const QString signatureFolder = QStringLiteral("Contents/_CodeSignature");
const QString listName = QStringLiteral("CodeResources.json");
const QString signatureName = QStringLiteral("CodeSignature");
const QString formatName = QStringLiteral("ostrane-code-1");

// The list is read into memory whole, so this 64 MiB bound is also the bound on that buffer.
constexpr qint64 listLimit = 64 << 20;
// Ample for the Base64 text of an Ed25519 signature: 64 bytes become 88 characters.
constexpr qint64 signatureLimit = 1024;
// Bounds the maps that walk() and verifyListedShape() build, whatever the folder or the image
// holds.
constexpr std::size_t entryLimit = 200000;

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// One item of the list as verify() holds it. The type decides which fields count: target for
// links, mode for files and folders, size and sha256 for files; the others keep their defaults.
struct Entry {
  QString type;  // "file", "dir" or "link"
  int mode = 0;
  qint64 size = 0;
  QString sha256;
  QString target;
};

// Reads a whole regular file, refusing links, special files and anything over limit.
std::optional<QByteArray> readSmallFile(const QString& path, qint64 limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO. The type and size are then asked of the open
  // descriptor, so the file that is checked is the file that is read, even when the path is
  // replaced meanwhile.
  const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  QByteArray bytes;
  bool good = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
  if (good) {
    bytes.resize(qsizetype(st.st_size));
    qsizetype done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
      if (n < 0 && errno == EINTR) continue;
      // The file shrank after fstat() or cannot be read: that is a failure, not a shorter result.
      if (n <= 0) {
        good = false;
        break;
      }
      done += n;
    }
  }
  ::close(fd);
  if (!good) return std::nullopt;
  return bytes;
}

// SHA-256 of the regular file at path (no link followed), as lowercase hex, with its size.
std::optional<std::pair<QString, qint64>> hashFile(const QString& path, int flags = O_NOFOLLOW) {
  // The default refuses a link at the end of the path. runningCodeHash() passes 0, because
  // /proc/<pid>/exe is itself a link that has to be followed.
  const int fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Sha256 hash;
  QByteArray buffer(1 << 20, Qt::Uninitialized);
  // Counts the bytes that went into the hash rather than trusting st_size, so callers can tell
  // when the file changed its length.
  qint64 total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    hash.add(buffer.constData(), n);
    total += n;
  }
  ::close(fd);
  return std::pair{QString::fromLatin1(hash.finish().toHex()), total};
}

// A manifest path: relative, components neither empty nor "." nor "..".
bool validRelativePath(const QString& path) {
  // Together with the loop below this leaves one spelling per path: "a//b", "a/./b" and "a/" are
  // all refused. The search for duplicates and the lookup by path in verify() rely on that.
  if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QChar(0))) return false;
  const auto parts = path.split(QLatin1Char('/'));
  for (const auto& part : parts)
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
  return true;
}

// A link target that, resolved lexically from the link's folder, stays inside the bundle.
bool targetStaysInside(const QString& linkPath, const QString& target) {
  if (target.isEmpty() || target.startsWith(QLatin1Char('/')) || target.contains(QChar(0))) return false;
  // A link at "Contents/lib/x" starts at depth 2. The target "../../a" goes 1, 0, 1 and is
  // accepted; "../../../a" meets ".." at depth 0 and is refused, even if later components would
  // lead back into the bundle.
  qsizetype depth = linkPath.count(QLatin1Char('/'));  // components of the link's folder
  for (const auto& part : target.split(QLatin1Char('/'))) {
    if (part.isEmpty() || part == QLatin1String(".")) continue;
    if (part == QLatin1String("..")) {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// The added slash matters: "Contents/_CodeSignatureX" is an ordinary entry and must be listed.
bool underSignatureFolder(const QString& path) {
  return path == signatureFolder || path.startsWith(signatureFolder + QLatin1Char('/'));
}

// Every entry of the bundle except the signature folder, found with lstat and no link followed.
std::expected<std::map<QString, struct stat>, QString> walk(const QString& bundle) {
  // Sorted by path, so the list made from it does not depend on the order in which readdir()
  // returns names.
  std::map<QString, struct stat> found;
  // Folders still to be read, relative to the bundle; the empty path is the bundle itself. A stack
  // of our own keeps deep trees from using up the call stack.
  std::vector<QString> pending{QString()};
  while (!pending.empty()) {
    const QString relative = pending.back();
    pending.pop_back();
    const QString folder = relative.isEmpty() ? bundle : bundle + QLatin1Char('/') + relative;
    const int fd = ::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(QStringLiteral("cannot open folder ") + folder);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return std::unexpected(QStringLiteral("cannot list folder ") + folder);
    }
    while (const dirent* item = ::readdir(dir)) {
      const QByteArray raw(item->d_name);
      if (raw == "." || raw == "..") continue;
      const QString name = QString::fromUtf8(raw);
      // Decoding puts replacement characters in place of invalid bytes, so two different names
      // could become one path. Encoding again and comparing finds any name that did not survive.
      if (name.toUtf8() != raw) {
        ::closedir(dir);
        return std::unexpected(QStringLiteral("name that is not UTF-8 in ") + folder);
      }
      const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
      struct stat st {};
      if (::fstatat(::dirfd(dir), raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        ::closedir(dir);
        return std::unexpected(QStringLiteral("cannot examine ") + path);
      }
      // Skipped before it is recorded or queued, so nothing below it is visited either. verify()
      // reads that folder with a second walk() rooted there, whose paths start below it.
      if (path == signatureFolder) continue;
      found.emplace(path, st);
      if (found.size() > entryLimit) {
        ::closedir(dir);
        return std::unexpected(QStringLiteral("too many entries"));
      }
      // A link to a folder shows as a link here, so it is recorded but not entered.
      if (S_ISDIR(st.st_mode)) pending.push_back(path);
    }
    ::closedir(dir);
  }
  return found;
}

// Empty for sockets, FIFOs and devices. signBundle() refuses these, and in verify() the empty text
// equals none of the three types a list may hold.
QString typeOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return QStringLiteral("file");
  if (S_ISDIR(st.st_mode)) return QStringLiteral("dir");
  if (S_ISLNK(st.st_mode)) return QStringLiteral("link");
  return {};
}

// The raw bytes are kept beside the parsed list because the signature and the code hash cover the
// bytes; writing the object out again could give different ones.
struct SignedList {
  QByteArray bytes;
  QJsonObject list;
  QByteArray signerKey;
};

// The bundle's list, when the signature over its bytes verifies with the key it names.
std::expected<SignedList, QString> readSignedList(const QString& bundle) {
  // lstat() rather than stat(), so that a link in the place of the bundle's folder is not taken
  // for the folder.
  struct stat st {};
  if (::lstat(encoded(bundle).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(QStringLiteral("not a folder: ") + bundle);
  const QString folder = bundle + QLatin1Char('/') + signatureFolder + QLatin1Char('/');
  const auto bytes = readSmallFile(folder + listName, listLimit);
  if (!bytes) return std::unexpected(QStringLiteral("no readable ") + listName);
  const auto signatureText = readSmallFile(folder + signatureName, signatureLimit);
  if (!signatureText) return std::unexpected(QStringLiteral("no readable ") + signatureName);
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject())
    return std::unexpected(listName + QStringLiteral(" is not a JSON object"));
  const QJsonObject list = document.object();
  if (list.value(QStringLiteral("format")).toString() != formatName)
    return std::unexpected(QStringLiteral("unknown list format"));
  // An Ed25519 public key is 32 bytes. It stands in the very list it verifies, so success shows
  // that the list is unchanged since the holder of that key signed it, not whose key it is.
  const auto key = decodeBase64Strict(list.value(QStringLiteral("signerKey")).toString().toLatin1());
  if (!key || key->size() != 32) return std::unexpected(QStringLiteral("bad signer key"));
  const auto signature = decodeBase64Strict(*signatureText);
  if (!signature || !ed25519Verify(*key, *bytes, *signature))
    return std::unexpected(QStringLiteral("signature does not verify"));
  return SignedList{*bytes, list, *key};
}

}  // namespace

// The bundle must be finished before this call: any later change to an entry's content, mode or
// link target makes verification fail. The writes come last, so a refusal while the entries are
// gathered leaves an earlier signature as it was. Signing again is allowed, as the old signature
// folder is not part of the walk.
std::expected<void, QString> signBundle(const QString& bundle, const Ed25519Key& key) {
  const auto info = Bundle::open(bundle);
  if (!info || !info->identifier())
    return std::unexpected(QStringLiteral("no bundle identifier in Contents/Info.json"));
  const auto entries = walk(bundle);
  if (!entries) return std::unexpected(entries.error());
  QJsonArray files;
  for (const auto& [path, st] : *entries) {
    QJsonObject item{{QStringLiteral("path"), path}};
    const QString type = typeOf(st);
    if (type.isEmpty()) return std::unexpected(QStringLiteral("special file: ") + path);
    // verify() refuses these bits in a list, so signing them would give a bundle that can never
    // pass. Folders count too: one that inherited setgid from its parent must have it cleared
    // first.
    if (st.st_mode & (S_ISUID | S_ISGID)) return std::unexpected(QStringLiteral("setuid or setgid: ") + path);
    item.insert(QStringLiteral("type"), type);
    const QString full = bundle + QLatin1Char('/') + path;
    if (type == QLatin1String("link")) {
      const auto target = linkDestination(full);
      if (!target || !targetStaysInside(path, *target))
        return std::unexpected(QStringLiteral("link leaves the bundle: ") + path);
      item.insert(QStringLiteral("target"), *target);
    } else {
      // Stored as a plain number: 0755 becomes 493 in the JSON. Links get no mode.
      item.insert(QStringLiteral("mode"), int(st.st_mode & 07777));
    }
    if (type == QLatin1String("file")) {
      const auto hashed = hashFile(full);
      if (!hashed) return std::unexpected(QStringLiteral("cannot read ") + path);
      // The length that was hashed, not the one walk() saw, so size and digest describe the same
      // bytes.
      item.insert(QStringLiteral("size"), hashed->second);
      item.insert(QStringLiteral("sha256"), hashed->first);
    }
    files.append(item);
  }
  const QJsonObject list{{QStringLiteral("format"), formatName},
                         {QStringLiteral("identifier"), *info->identifier()},
                         {QStringLiteral("signerKey"), QString::fromLatin1(key.publicKey().toBase64())},
                         {QStringLiteral("files"), files}};
  // These exact bytes are signed and written. Reformatting the file afterwards, even by one blank,
  // breaks the signature.
  const QByteArray bytes = QJsonDocument(list).toJson(QJsonDocument::Compact);
  const QByteArray signature = key.sign(bytes);
  if (signature.isEmpty()) return std::unexpected(QStringLiteral("signing failed"));
  const QString folder = bundle + QLatin1Char('/') + signatureFolder;
  ::mkdir(encoded(folder).constData(), 0755);
  // Each file is replaced as a whole at commit(), but the two are not replaced together: a stop
  // between them leaves the new list beside the old signature, which does not verify if the list
  // changed.
  for (const auto& [name, content] :
       {std::pair{listName, bytes}, std::pair{signatureName, signature.toBase64()}}) {
    QSaveFile file(folder + QLatin1Char('/') + name);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
      return std::unexpected(QStringLiteral("cannot write ") + name);
    // Mode 0644 whatever the umask, so that users other than the owner can verify the bundle.
    QFile::setPermissions(folder + QLatin1Char('/') + name,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
  }
  return {};
}

namespace {

// The bundle's entries as an image lists them, in place of a walk of the bundle's folder.
struct Listing {
  std::map<QString, struct stat> entries;  // outside the signature folder
  std::map<QString, QString> targets;      // of links
  // Keyed by the path below the signature folder ("CodeSignature"), as a walk() rooted there would
  // give it.
  std::map<QString, struct stat> signatureItems;
};

// Without `contents` the files' hashes are not compared. With a `listing` the tree's entries come
// from it, while the list, the signature and Info.json are still read from `bundle` on disk. The
// two do not combine: hashing would read files below `bundle`, not those of the image, so a caller
// with a listing passes false.
std::expected<void, QString> verify(const QString& bundle, bool contents, const Listing* listing = nullptr) {
  const auto signedList = readSignedList(bundle);
  if (!signedList) return std::unexpected(signedList.error());
  const QJsonObject& list = signedList->list;
  // When contents are not hashed, this is the only comparison between what Info.json says and the
  // list.
  const auto info = Bundle::open(bundle);
  if (!info || !info->identifier() ||
      *info->identifier() != list.value(QStringLiteral("identifier")).toString())
    return std::unexpected(QStringLiteral("identifier differs from Contents/Info.json"));

  // The list comes from the bundle itself: every path is checked before it is used.
  std::map<QString, Entry> listed;
  const QJsonValue filesValue = list.value(QStringLiteral("files"));
  if (!filesValue.isArray()) return std::unexpected(QStringLiteral("no file list"));
  for (const QJsonValue& value : filesValue.toArray()) {
    // A value that is not an object turns into an empty one, whose empty path is refused just
    // below.
    const QJsonObject item = value.toObject();
    const QString path = item.value(QStringLiteral("path")).toString();
    if (!validRelativePath(path) || underSignatureFolder(path))
      return std::unexpected(QStringLiteral("bad path in list: ") + path);
    Entry entry;
    entry.type = item.value(QStringLiteral("type")).toString();
    if (entry.type == QLatin1String("link")) {
      entry.target = item.value(QStringLiteral("target")).toString();
      if (!targetStaysInside(path, entry.target))
        return std::unexpected(QStringLiteral("link leaves the bundle: ") + path);
    } else if (entry.type == QLatin1String("file") || entry.type == QLatin1String("dir")) {
      const QJsonValue mode = item.value(QStringLiteral("mode"));
      // toInt() gives the -1 for anything that is not a whole number, so text and 493.5 both fail
      // the range check.
      entry.mode = mode.toInt(-1);
      if (!mode.isDouble() || entry.mode < 0 || entry.mode > 07777 || (entry.mode & (S_ISUID | S_ISGID)))
        return std::unexpected(QStringLiteral("bad mode in list: ") + path);
      if (entry.type == QLatin1String("file")) {
        const QJsonValue size = item.value(QStringLiteral("size"));
        entry.size = qint64(size.toDouble(-1));
        entry.sha256 = item.value(QStringLiteral("sha256")).toString();
        // Only the digest's length is checked here: 32 bytes are 64 hex digits. Its text is
        // compared later with lowercase hex, so uppercase digits would pass here and then count as
        // a difference.
        if (!size.isDouble() || entry.size < 0 || entry.sha256.size() != 64)
          return std::unexpected(QStringLiteral("bad file entry in list: ") + path);
      }
    } else {
      return std::unexpected(QStringLiteral("bad type in list: ") + path);
    }
    // A path listed twice could carry two different demands, of which only the first would be
    // kept.
    if (!listed.emplace(path, entry).second) return std::unexpected(QStringLiteral("listed twice: ") + path);
  }

  const auto found =
      listing ? std::expected<std::map<QString, struct stat>, QString>(listing->entries) : walk(bundle);
  if (!found) return std::unexpected(found.error());
  // The signature folder holds the list and the signature, nothing else.
  const auto signatureItems =
      listing ? std::expected<std::map<QString, struct stat>, QString>(listing->signatureItems)
              : walk(bundle + QLatin1Char('/') + signatureFolder);
  // Two items and both names present means exactly these two. A subfolder counts as an item as
  // well.
  if (!signatureItems || signatureItems->size() != 2 || !signatureItems->contains(listName) ||
      !signatureItems->contains(signatureName))
    return std::unexpected(QStringLiteral("extra or missing items in ") + signatureFolder);

  // Extra entries are looked for here, missing ones in the loop below; only both together make the
  // two sets equal.
  for (const auto& [path, st] : *found)
    if (!listed.contains(path)) return std::unexpected(QStringLiteral("not listed: ") + path);
  for (const auto& [path, entry] : listed) {
    const auto it = found->find(path);
    if (it == found->end()) return std::unexpected(QStringLiteral("missing: ") + path);
    const struct stat& st = it->second;
    // From here on the listed type is also the real one, so the branches below can go by the list.
    if (typeOf(st) != entry.type) return std::unexpected(QStringLiteral("type differs: ") + path);
    const QString full = bundle + QLatin1Char('/') + path;
    if (entry.type == QLatin1String("link")) {
      const auto target =
          listing ? std::optional<QString>(listing->targets.contains(path) ? listing->targets.at(path)
                                                                           : QString())
                  : linkDestination(full);
      // An unreadable link gives none, which differs from every listed target and ends up here
      // too.
      if (target != entry.target) return std::unexpected(QStringLiteral("link target differs: ") + path);
      continue;
    }
    if (int(st.st_mode & 07777) != entry.mode)
      return std::unexpected(QStringLiteral("mode differs: ") + path);
    if (entry.type == QLatin1String("file")) {
      // Asked before hashing, so a file of the wrong length is refused without being read.
      if (st.st_size != entry.size) return std::unexpected(QStringLiteral("size differs: ") + path);
      if (!contents) continue;
      const auto hashed = hashFile(full);
      // The length is compared once more, because the file may have changed between the walk and
      // the read.
      if (!hashed || hashed->second != entry.size || hashed->first != entry.sha256)
        return std::unexpected(QStringLiteral("content differs: ") + path);
    }
  }
  return {};
}

}  // namespace

std::expected<void, QString> verifyBundle(const QString& bundle) { return verify(bundle, true); }

// Much cheaper than verifyBundle(), as only the list, the signature and Info.json are read. A file
// changed without a new type, mode or size is not noticed.
std::expected<void, QString> verifyBundleShape(const QString& bundle) { return verify(bundle, false); }

std::expected<void, QString> verifyListedShape(const QString& signatureBundle, const QByteArray& listing) {
  // Lines of "unsquashfs -lls -d ''": mode text, owner/group, size, date, time, then the path
  // (with " -> target" for links). A name holding a line feed splits into lines that do not parse.
  Listing parsed;
  // The folder on disk must bear the bundle's name in the image: "/tmp/x/A.app" gives "/A.app/".
  // With a trailing slash fileName() is empty, nothing matches the prefix and the listed entries
  // count as missing.
  const QByteArray prefix = "/" + QFileInfo(signatureBundle).fileName().toUtf8() + "/";
  for (const QByteArray& line : listing.split('\n')) {
    if (line.isEmpty()) continue;
    qsizetype at = 0;
    QList<QByteArray> fields;
    // Runs of blanks between fields are skipped, since sizes are padded into a column. After the
    // fifth field `at` stands on the one blank before the path, so blanks inside the path are
    // kept.
    while (fields.size() < 5) {
      while (at < line.size() && line[at] == ' ') ++at;
      const qsizetype end = line.indexOf(' ', at);
      if (end < 0) break;
      fields.append(line.mid(at, end - at));
      at = end;
    }
    if (fields.size() < 5 || at >= line.size()) {
      if (line.startsWith('d') && line.endsWith(' ')) continue;  // the image's top folder: no path
      return std::unexpected(QStringLiteral("unreadable listing line"));
    }
    QByteArray name = line.mid(at + 1);
    // Passes over the image's other entries and the bundle's own folder, whose line has no slash
    // after the name; walk() does not report that folder either.
    if (!name.startsWith(prefix)) continue;
    name = name.mid(prefix.size());
    const QByteArray& modeText = fields[0];
    // One character for the type and nine for the permissions.
    if (modeText.size() != 10) return std::unexpected(QStringLiteral("unreadable mode in listing"));
    struct stat st {};
    switch (modeText[0]) {
      case '-': st.st_mode = S_IFREG; break;
      case 'd': st.st_mode = S_IFDIR; break;
      case 'l': st.st_mode = S_IFLNK; break;
      default: return std::unexpected(QStringLiteral("special file in image"));
    }
    static const char letters[] = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
      const char c = modeText[i + 1];
      // Shifting 0400 right by i runs from the owner's read bit to the others' execute bit, 0001.
      // A lowercase s or t also means that execute is set, an uppercase one that it is not:
      // "rwsr-xr-x" gives 04755, "rwSr-xr-x" gives 04655.
      if (c == letters[i] || c == 's' || c == 't') st.st_mode |= mode_t(0400 >> i);
      if ((i == 2 || i == 5) && (c == 's' || c == 'S')) st.st_mode |= i == 2 ? S_ISUID : S_ISGID;
      if (i == 8 && (c == 't' || c == 'T')) st.st_mode |= S_ISVTX;
    }
    bool ok = false;
    st.st_size = off_t(fields[2].toLongLong(&ok));
    if (!ok) return std::unexpected(QStringLiteral("unreadable size in listing"));
    QString target;
    if (S_ISLNK(st.st_mode)) {
      // Looked for in links only, so a file may have an arrow in its name. "lib/x -> ../y" gives
      // the path "lib/x" and the target "../y".
      const qsizetype arrow = name.indexOf(" -> ");
      if (arrow < 0) return std::unexpected(QStringLiteral("link without target in listing"));
      target = QString::fromUtf8(name.mid(arrow + 4));
      name.truncate(arrow);
    }
    const QString path = QString::fromUtf8(name);
    // The same round trip as in walk(), for the same reason.
    if (path.toUtf8() != name) return std::unexpected(QStringLiteral("name that is not UTF-8 in image"));
    if (path == signatureFolder) continue;
    if (underSignatureFolder(path)) {
      // Drops the folder and its slash: "Contents/_CodeSignature/CodeSignature" becomes
      // "CodeSignature", the key verify() looks for.
      parsed.signatureItems.emplace(path.mid(signatureFolder.size() + 1), st);
      continue;
    }
    if (S_ISLNK(st.st_mode)) parsed.targets.emplace(path, target);
    // A folder on disk cannot hold a name twice, but a listing can repeat a line; keeping the
    // first would hide the second.
    if (!parsed.entries.emplace(path, st).second)
      return std::unexpected(QStringLiteral("listed twice: ") + path);
    if (parsed.entries.size() > entryLimit) return std::unexpected(QStringLiteral("too many entries"));
  }
  return verify(signatureBundle, false, &parsed);
}

// The first five bytes of the key's SHA-256 as ten uppercase hex digits, such as "0A1B2C3D4E". It
// depends on the key alone, so bundles signed with one key share it. Only the list's signature is
// checked here; the entries need verifyBundle().
std::optional<QString> teamIdentifier(const QString& bundle) {
  const auto signedList = readSignedList(bundle);
  if (!signedList) return std::nullopt;
  return QString::fromLatin1(Sha256::of(signedList->signerKey).left(5).toHex().toUpper());
}

// The list holds the hash of each signed file, so its own hash stands for the whole bundle as
// signed. As above, the entries on disk are not compared with it.
std::optional<QByteArray> codeDirectoryHash(const QString& bundle) {
  const auto signedList = readSignedList(bundle);
  if (!signedList) return std::nullopt;
  return Sha256::of(signedList->bytes);
}

// Gives the same value as codeDirectoryHash() for the bundle a process runs from, but only when
// the running program's bytes match its entry in the signed list. The bundle's other files are not
// examined.
std::optional<QByteArray> runningCodeHash(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const QString proc = QStringLiteral("/proc/%1/exe").arg(pid);
  const auto exe = linkDestination(proc);
  // The kernel adds this ending once the program's file was removed or replaced; the path then no
  // longer leads to what the process runs.
  if (!exe || exe->endsWith(QLatin1String(" (deleted)"))) return std::nullopt;
  const QString bundlePath = Bundle::bundlePathOf(*exe);
  const auto bundle = Bundle::open(bundlePath);
  // Only the main executable named by Info.json counts. An auxiliary program in Contents/bin leads
  // to the same bundle but gets none.
  if (!bundle || bundle->executablePath() != *exe) return std::nullopt;
  const auto signedList = readSignedList(bundlePath);
  if (!signedList) return std::nullopt;
  // The bytes the process runs, read through /proc so a replaced file on disk cannot stand in.
  const auto running = hashFile(proc, 0);
  if (!running) return std::nullopt;
  // The path as the list spells it: "/opt/X.app/Contents/bin/x" becomes "Contents/bin/x", the 1
  // skipping the slash.
  const QString relative = exe->mid(bundlePath.size() + 1);
  for (const QJsonValue& value : signedList->list.value(QStringLiteral("files")).toArray()) {
    const QJsonObject item = value.toObject();
    if (item.value(QStringLiteral("path")).toString() != relative) continue;
    if (item.value(QStringLiteral("type")).toString() == QLatin1String("file") &&
        item.value(QStringLiteral("sha256")).toString() == running->first)
      return Sha256::of(signedList->bytes);
    // The entry for this path decides: when its type or digest does not fit, no later entry is
    // tried.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ostrane::platform
