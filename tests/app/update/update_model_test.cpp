// The update records, the version rule, every release rule and the archive check.
#include "app/update/update_model.hpp"
#include "tests/app/update/test_signing.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <functional>
#include <system_error>

namespace {

// Used both for the environment variable that init() sets and for the URLs of urlFor(), so the two
// agree unless a case changes the URL on purpose.
const QString host = QStringLiteral("updates.example.test");
// SHA-256 of 1000 zero bytes, which goldenSignature() recomputes. It belongs to the size 1000 that
// goodRelease() declares; change both together.
const QString zeroDigest = QStringLiteral("541b3e9daa09b20bf85fa273e5cbd3e80185aa4ec298e765db87742b70138a53");

// "" for success, the message of an UpdateFailure, "errno <n>" for a system error.
QString outcome(const std::function<void()>& action) {
  // Flattens three endings into one string so that a table row can name what it expects.
  // Exceptions of other types pass through to the caller and are not mistaken for an expected
  // text.
  try {
    action();
    return QString();
  } catch (const UpdateFailure& failure) {
    return failure.message();
  } catch (const std::system_error& error) {
    return QStringLiteral("errno %1").arg(error.code().value());
  }
}

// The version appears twice, as folder and in the file name: 1.2.3 gives the path
// /ostrane/releases/1.2.3/Ostrane-1.2.3-mac.dmg. The cases that swap only one of them rely on
// this.
QString urlFor(const QString& version) {
  return QStringLiteral("https://%1/ostrane/releases/%2/Ostrane-%2-mac.dmg").arg(host, version);
}

// Works on its own copy and replaces the signature with one over the current signedText(). Call it
// after the last change to a signed field, or the signature will be stale.
MacRelease resign(MacRelease release, const QByteArray& seed = testsigning::rfc8032Seed) {
  release.asset.updateSignature = testsigning::sign(seed, release.signedText());
  return release;
}

// A release that passes every rule under the RFC 8032 test key.
MacRelease goodRelease(const QString& version = QStringLiteral("1.2.3")) {
  // The signature starts as nullopt because it can only be computed once version, size and digest
  // are in place; resign() then fills it in.
  MacRelease release{
      version, UpdateAsset{QStringLiteral("macos"), QStringLiteral("Ostrane-%1-mac.dmg").arg(version), 1000,
                           urlFor(version), zeroDigest, std::nullopt}};
  return resign(release);
}

// Takes the feed version separately from the releases: only their asset part is written, so their
// own version fields never reach the JSON. The version is inserted without escaping, so it must
// not contain quotes or backslashes.
QByteArray manifestJson(const QString& version, const QList<MacRelease>& assets) {
  QByteArray json = "{\"version\":\"" + version.toUtf8() + "\",\"assets\":[";
  for (qsizetype i = 0; i < assets.size(); ++i) json += (i ? "," : "") + encodeAsset(assets[i].asset);
  return json + "]}";
}

// One row of the release rules. The release is a function, so listing the rows for their names
// signs nothing; it is built when its row runs. An empty expected text means that validation must
// succeed.
struct RuleCase {
  const char* name;
  std::function<MacRelease()> release;
  bool requireSignature;
  QString expected;
};

// By default the change happens after signing, so the old signature stays on. Cases about the size
// or digest rules pass signAfter, because otherwise a stale signature could be the reason for the
// refusal and hide a missing rule.
MacRelease with(const std::function<void(MacRelease&)>& change, bool signAfter = false) {
  MacRelease release = goodRelease();
  change(release);
  return signAfter ? resign(release) : release;
}

// The failure texts are compared literally, so rewording a message in the model means changing it
// here too.
const QString badVersion = QStringLiteral("版本信息无效");
const QString badAsset = QStringLiteral("Mac 安装包信息无效");
const QString badSignature = QStringLiteral("Mac 更新签名验证失败");
const QString notAuthorised = QStringLiteral("此版本未签发应用内安装授权");

std::vector<RuleCase> ruleCases() {
  using R = MacRelease&;
  // Each case breaks as little as possible, so that the expected text points to one rule. The size
  // limit is 512 * 1024 * 1024 = 536870912, tested at the limit and one above. A 64-byte signature
  // takes 88 Base64 characters, the last two being padding, so chop(2) leaves all the data and
  // removes only "==". Size 1001 and a digest starting with 6 instead of 5 are well formed, so
  // only the signature can refuse them.
  return {
      {"valid, signature required", [] { return goodRelease(); }, true, {}},
      {"valid, signature optional", [] { return goodRelease(); }, false, {}},
      {"version checked before the asset",
       [] {
         // Version and asset are both invalid here, so the expected text shows which one is
         // reported first.
         return with([](R r) {
           r.version = "1.2";
           r.asset = UpdateAsset{};
         });
       },
       true, badVersion},
      {"platform letter case", [] { return with([](R r) { r.asset.platform = "macOS"; }); }, true, badAsset},
      {"name of another version", [] { return with([](R r) { r.asset.name = "Ostrane-1.2.4-mac.dmg"; }); },
       true, badAsset},
      {"plain http", [] { return with([](R r) { r.asset.url.replace("https:", "http:"); }); }, true,
       badAsset},
      {"trailing question mark", [] { return with([](R r) { r.asset.url += "?"; }); }, true, badAsset},
      {"fragment", [] { return with([](R r) { r.asset.url += "#x"; }); }, true, badAsset},
      {"other version folder", [] { return with([](R r) { r.asset.url.replace("/1.2.3/", "/1.2.4/"); }); },
       true, badAsset},
      {"host in other letter case",
       [] { return with([](R r) { r.asset.url.replace(host, host.toUpper()); }); }, true, badAsset},
      {"other host", [] { return with([](R r) { r.asset.url.replace(host, "evil.test"); }); }, true,
       badAsset},
      {"size 0", [] { return with([](R r) { r.asset.size = 0; }, true); }, true, badAsset},
      {"size 512 MiB + 1", [] { return with([](R r) { r.asset.size = 536870913; }, true); }, true, badAsset},
      {"size 1", [] { return with([](R r) { r.asset.size = 1; }, true); }, true, {}},
      {"size 512 MiB", [] { return with([](R r) { r.asset.size = 536870912; }, true); }, true, {}},
      {"upper-case digest", [] { return with([](R r) { r.asset.sha256 = r.asset.sha256.toUpper(); }, true); },
       true, badAsset},
      {"63-digit digest", [] { return with([](R r) { r.asset.sha256.chop(1); }, true); }, true, badAsset},
      {"65-digit digest", [] { return with([](R r) { r.asset.sha256 += "0"; }, true); }, true, badAsset},
      {"unsigned, signature required", [] { return with([](R r) { r.asset.updateSignature.reset(); }); },
       true, notAuthorised},
      {"unsigned, signature optional",
       [] { return with([](R r) { r.asset.updateSignature.reset(); }); },
       false,
       {}},
      {"malformed signature, signature optional",
       [] { return with([](R r) { r.asset.updateSignature = "abc"; }); }, false, badSignature},
      {"unpadded signature", [] { return with([](R r) { r.asset.updateSignature->chop(2); }); }, true,
       badSignature},
      {"signature with a line break",
       [] { return with([](R r) { r.asset.updateSignature->insert(40, '\n'); }); }, true, badSignature},
      {"signature with a blank", [] { return with([](R r) { r.asset.updateSignature->insert(40, ' '); }); },
       true, badSignature},
      {"signature for another size", [] { return with([](R r) { r.asset.size = 1001; }); }, true,
       badSignature},
      {"signature for another digest", [] { return with([](R r) { r.asset.sha256.replace(0, 1, "6"); }); },
       true, badSignature},
      {"signature by another key", [] { return resign(goodRelease(), testsigning::randomSeed()); }, true,
       badSignature},
  };
}

}  // namespace

// Table-driven tests: each _data slot fills the rows, and the slot of the same name runs once per
// row. Host and public key reach the model through environment variables, so a test can swap the
// key without touching the model.
class UpdateModelTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // Qt Test calls init() before every row, so a key replaced by builtInKeyMustDecode() or
    // goldenSignature() does not leak into the next test.
    qputenv("OSTRANE_TEST_UPDATE_HOST", host.toUtf8());
    qputenv("OSTRANE_TEST_UPDATE_PUBKEY", testsigning::publicKey(testsigning::rfc8032Seed).toUtf8());
  }

  void versionNumber_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<qint64>("number");  // -1: refused
    // Each part gets four decimal digits: 1 * 100000000 + 2 * 10000 + 3 = 100020003.
    QTest::newRow("1.2.3") << "1.2.3" << qint64(100020003);
    QTest::newRow("leading zeros") << "01.02.03" << qint64(100020003);
    QTest::newRow("0.0.0") << "0.0.0" << qint64(0);
    // The top of the range: four nines in each of three parts make twelve nines, which needs 64
    // bits.
    QTest::newRow("largest") << "9999.9999.9999" << qint64(999999999999);
    // A part of five digits, as in 12345.0.0, is refused because it would not fit its four-digit
    // field. Blanks, signs and a trailing line break are refused, not trimmed.
    for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-beta", "1..3", "12345.0.0", " 1.2.3", "1.2.3 ", "1. 2.3",
                            "1.2.3\n", "", "+1.2.3", "v1.2.3"})
      QTest::newRow(QByteArray("refused '") + bad + "'") << QString::fromUtf8(bad) << qint64(-1);
    // These are digits to Unicode, and QChar::isDigit accepts them, so the parser must test for 0
    // to 9 itself.
    QTest::newRow("refused non-ASCII digits") << QStringLiteral("١.٢.٣") << qint64(-1);
  }

  void versionNumber() {
    QFETCH(QString, version);
    QFETCH(qint64, number);
    // -1 can stand for a refusal because valid versions start at 0.
    if (number < 0) {
      QCOMPARE(outcome([&] { MacRelease::versionNumber(version); }), badVersion);
    } else {
      QCOMPARE(MacRelease::versionNumber(version), number);
    }
  }

  void versionsOrderByNumber() {
    // The tightest carry between parts: 10.0.0 is 1000000000 and 9.9999.9999 is 999999999, exactly
    // one less.
    QVERIFY(MacRelease::versionNumber("10.0.0") > MacRelease::versionNumber("9.9999.9999"));
    // 100100000 against 100090000. Compared as text, 1.10.0 would sort before 1.9.0.
    QVERIFY(MacRelease::versionNumber("1.10.0") > MacRelease::versionNumber("1.9.0"));
  }

  void releaseRules_data() {
    QTest::addColumn<int>("index");
    // The rows carry only an index, because a RuleCase with its std::function is not a type that
    // Qt Test columns know. releaseRules() builds the list again and looks the case up.
    const auto cases = ruleCases();
    for (int i = 0; i < int(cases.size()); ++i) QTest::newRow(cases[std::size_t(i)].name) << i;
  }

  void releaseRules() {
    QFETCH(int, index);
    // Relies on ruleCases() returning the same cases in the same order on every call.
    const RuleCase rule = ruleCases()[std::size_t(index)];
    const MacRelease release = rule.release();
    QCOMPARE(outcome([&] { release.validate(rule.requireSignature); }), rule.expected);
  }

  void builtInKeyMustDecode_data() {
    QTest::addColumn<QString>("key");
    QTest::newRow("empty") << QString();
    QTest::newRow("not Base64") << QStringLiteral("not a key");
    // Valid Base64, but one byte short of the 32 that an Ed25519 public key has, so the decoded
    // length must be checked too.
    QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'k').toBase64());
    // 32 bytes encode to 43 characters and one "=". Dropping that last character keeps all the key
    // bits, so only strict decoding refuses it.
    QTest::newRow("unpadded") << testsigning::publicKey(testsigning::rfc8032Seed).chopped(1);
  }

  void builtInKeyMustDecode() {
    QFETCH(QString, key);
    // Overrides the good key that init() has just set for this row.
    qputenv("OSTRANE_TEST_UPDATE_PUBKEY", key.toUtf8());
    // The signature is optional here but present, so it must still be checked. An unusable key has
    // to count as a failed signature, not as a reason to skip the check.
    QCOMPARE(outcome([] { goodRelease().validate(false); }), badSignature);
  }

  // The signed bytes and signature are fixed: the maker's signing tool must produce exactly these.
  void goldenSignature() {
    // Written out, not derived from the seed as in init(), so that the expected values do not
    // depend on the testsigning helpers.
    qputenv("OSTRANE_TEST_UPDATE_PUBKEY", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    MacRelease release = goodRelease();
    const QByteArray expected = "Ostrane macOS update v1\n1.2.3\n1000\n" + zeroDigest.toLatin1() + "\n";
    QCOMPARE(release.signedText(), expected);
    // 24 bytes for the heading line, 6 for the version, 5 for the size and 65 for the digest, each
    // with its line break: 100.
    QCOMPARE(release.signedText().size(), 100);
    QCOMPARE(QCryptographicHash::hash(QByteArray(1000, '\0'), QCryptographicHash::Sha256).toHex(),
             zeroDigest.toLatin1());
    // Replaces the signature that goodRelease() computed, so the fixed text itself is what gets
    // verified.
    release.asset.updateSignature = QStringLiteral(
        "ZPQEwJbIcFLCMR0YeGdab3Qm/J7eIES03fThf6pkwLZW0P2rIbKrkNvBn87FgNyiieVxHeFNq306Nxo0mQ12Bg==");
    QCOMPARE(outcome([&] { release.validate(true); }), QString());
    // 999 is an allowed size, so the refusal can only come from the signed text, which no longer
    // matches.
    release.asset.size = 999;
    QCOMPARE(outcome([&] { release.validate(true); }), badSignature);
  }

  void manifestUpdate_data() {
    QTest::addColumn<QString>("feedVersion");
    QTest::addColumn<QByteArray>("feed");
    QTest::addColumn<QString>("running");
    QTest::addColumn<QString>("expected");  // "none", "release <version>" or a failure text

    const MacRelease good = goodRelease();
    // Only the platform changes. Name, URL and signature stay those of the Mac asset, so the
    // platform alone must rule it out.
    MacRelease windows = good;
    windows.asset.platform = "windows";
    MacRelease upper = good;
    upper.asset.platform = "macOS";
    MacRelease blank = good;
    // A trailing blank: platform names are matched exactly, neither trimmed nor compared without
    // regard to letter case.
    blank.asset.platform = "macos ";
    MacRelease broken = good;
    // Fails the URL rule as soon as it is validated. With an equal version the result must still
    // be "none", which shows that the assets were not looked at; with a newer version it must be
    // refused.
    broken.asset.url = "https://x.test/not-ours";
    MacRelease unsignedRelease = good;
    unsignedRelease.asset.updateSignature.reset();
    const MacRelease ten = goodRelease("1.10.0");
    const QString notFound = QStringLiteral("未找到 Mac 安装包");

    // Two Mac assets would also be an error on their own, so "none" means the version comparison
    // returned before any asset was picked.
    QTest::newRow("equal version, assets unread")
        << "1.2.3" << manifestJson("1.2.3", {broken, broken}) << "1.2.3"
        << "none";
    QTest::newRow("older feed") << "1.2.3" << manifestJson("1.2.3", {good}) << "2.0.0"
                                << "none";
    QTest::newRow("newer, one Mac asset among others")
        << "1.2.3" << manifestJson("1.2.3", {windows, good}) << "1.2.2"
        << "release 1.2.3";
    QTest::newRow("1.10.0 after 1.9.0") << "1.10.0" << manifestJson("1.10.0", {ten}) << "1.9.0"
                                        << "release 1.10.0";
    QTest::newRow("no Mac asset") << "1.2.3" << manifestJson("1.2.3", {windows}) << "1.0.0" << notFound;
    QTest::newRow("two Mac assets") << "1.2.3" << manifestJson("1.2.3", {good, good}) << "1.0.0" << notFound;
    QTest::newRow("only near matches")
        << "1.2.3" << manifestJson("1.2.3", {upper, blank}) << "1.0.0" << notFound;
    // The version in the feed is what counts: the asset inside comes from a good 1.2.3 release.
    QTest::newRow("bad feed version") << "1.2" << manifestJson("1.2", {good}) << "1.0.0" << badVersion;
    QTest::newRow("bad running version") << "1.2.3" << manifestJson("1.2.3", {good}) << "1.2" << badVersion;
    QTest::newRow("release rules applied")
        << "1.2.3" << manifestJson("1.2.3", {broken}) << "1.0.0" << badAsset;
    QTest::newRow("signature required")
        << "1.2.3" << manifestJson("1.2.3", {unsignedRelease}) << "1.0.0" << notAuthorised;
  }

  void manifestUpdate() {
    QFETCH(QByteArray, feed);
    QFETCH(QString, running);
    QFETCH(QString, expected);
    // The feed goes through the real decoder, so these rows also cover the way from encodeAsset()
    // back to an asset. All of them must decode; the refusals come from update().
    const auto manifest = decodeManifest(feed);
    QVERIFY2(manifest.has_value(), qPrintable(manifest.error()));
    QString result;
    const QString failure = outcome([&] {
      const auto release = manifest->update(running);
      result = release ? QStringLiteral("release ") + release->version : QStringLiteral("none");
      // In each row that expects a release, the right asset is the last in the list. A failing
      // QCOMPARE leaves only the lambda, but Qt Test has recorded the failure by then.
      if (release) QCOMPARE(release->asset, manifest->assets.back());
    });
    // If update() throws, result is still empty and the failure text is compared instead.
    QCOMPARE(failure.isEmpty() ? result : failure, expected);
  }

  void decoding_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("decodes");
    // An asset body without braces and without its size, so that each row can append the size, or
    // leave it out, as its case needs.
    const QByteArray asset = R"("platform":"macos","name":"n","url":"https://h.test/a","sha256":"s")";
    auto feed = [&](const QByteArray& rest) {
      return R"({"version":"1.0.0","assets":[{)" + asset + rest + "}]}";
    };
    QTest::newRow("extra keys ignored")
        << QByteArray(R"({"version":"1.0.0","x":1,"assets":[{)" + asset + R"(,"size":5,"more":[]}]})")
        << true;
    // JSON has a single number type, so 5.0 is the whole number 5 and is accepted, while 1.5 is
    // not.
    QTest::newRow("size written with a zero fraction") << feed(R"(,"size":5.0)") << true;
    QTest::newRow("size as text") << feed(R"(,"size":"5")") << false;
    QTest::newRow("size with a fraction") << feed(R"(,"size":1.5)") << false;
    QTest::newRow("size as boolean") << feed(R"(,"size":true)") << false;
    // A signed 64-bit integer ends near 9.2e18. The value must be refused, not clamped or wrapped.
    QTest::newRow("size beyond 64 bits") << feed(R"(,"size":1e30)") << false;
    QTest::newRow("size missing") << feed("") << false;
    // Null counts as no signature, the same as a missing key; any other value that is not text
    // refuses the feed.
    QTest::newRow("signature null") << feed(R"(,"size":5,"updateSignature":null)") << true;
    QTest::newRow("signature not text") << feed(R"(,"size":5,"updateSignature":5)") << false;
    QTest::newRow("url not a URL")
        << QByteArray(R"({"version":"1.0.0","assets":[{"platform":"macos","name":"n","url":"http://a b",)"
                      R"("sha256":"s","size":5}]})")
        << false;
    QTest::newRow("url empty")
        << QByteArray(R"({"version":"1.0.0","assets":[{"platform":"macos","name":"n","url":"",)"
                      R"("sha256":"s","size":5}]})")
        << false;
    // The second asset is complete, yet the whole feed is refused: one malformed asset is not
    // skipped, even for another platform.
    QTest::newRow("a bad asset of another platform")
        << QByteArray(R"({"version":"1.0.0","assets":[{"platform":"windows"},{)" + asset + R"(,"size":5}]})")
        << false;
    QTest::newRow("assets missing") << QByteArray(R"({"version":"1.0.0"})") << false;
    QTest::newRow("assets not a list") << QByteArray(R"({"version":"1.0.0","assets":{}})") << false;
    QTest::newRow("version a number") << QByteArray(R"({"version":1,"assets":[]})") << false;
    QTest::newRow("not an object") << QByteArray(R"([])") << false;
    QTest::newRow("not JSON") << QByteArray("{") << false;
  }

  void decoding() {
    QFETCH(QByteArray, json);
    QFETCH(bool, decodes);
    QCOMPARE(decodeManifest(json).has_value(), decodes);
  }

  void releaseRoundTrip() {
    MacRelease release = goodRelease();
    QCOMPARE(decodeRelease(encodeRelease(release)), release);

    release.asset.updateSignature.reset();
    const QByteArray encoded = encodeRelease(release);
    // An absent signature leaves the key out instead of writing null, although the decoder accepts
    // both.
    QVERIFY(!encoded.contains("updateSignature"));
    QCOMPARE(decodeRelease(encoded), release);

    QByteArray withNull = encoded;
    // Adds the key with a null value in front of "sha256". If the encoder wrote that key
    // differently, nothing would be replaced and the check below would only repeat the one above.
    withNull.replace("\"sha256\"", "\"updateSignature\":null,\"sha256\"");
    QCOMPARE(decodeRelease(withNull), release);
  }

  void receipts() {
    const UpdateReceipt receipt{QStringLiteral("更新失败。"), QStringLiteral("Ostrane-1.2.3-mac.dmg")};
    QCOMPARE(decodeReceipt(encodeReceipt(receipt)), receipt);
    // Unknown keys are ignored, but both known ones are required, as the next check shows.
    QCOMPARE(decodeReceipt(R"({"message":"m","archiveName":"a","extra":true})"),
             (UpdateReceipt{QStringLiteral("m"), QStringLiteral("a")}));
    QVERIFY(!decodeReceipt(R"({"message":"m"})").has_value());
  }

  void staticMembers() {
    QCOMPARE(MacRelease::bundleID(), QStringLiteral("com.kestrova.ostrane.mac"));
    QCOMPARE(MacRelease::directory(),
             qEnvironmentVariable("XDG_CACHE_HOME") + QStringLiteral("/com.kestrova.ostrane.mac/updates"));
    // Asking for the path must not create the folder. The test therefore needs a cache location
    // where no earlier run left one.
    QVERIFY(!QFileInfo::exists(MacRelease::directory()));
  }

  void archive_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("expected");
    const QString wrongSize = QStringLiteral("Mac 安装包大小不符，请重新下载");
    QTest::newRow("the image") << "image" << QString();
    // The bytes behind the link are right, so a check that followed it would succeed. Links,
    // folders and FIFOs are reported with the wrong-size text.
    QTest::newRow("a link to the image") << "link" << wrongSize;
    QTest::newRow("missing") << "missing" << QStringLiteral("errno %1").arg(ENOENT);
    QTest::newRow("one changed byte") << "changed" << QStringLiteral("Mac 安装包校验失败，请重新下载");
    QTest::newRow("one byte short") << "short" << wrongSize;
    QTest::newRow("a folder") << "folder" << wrongSize;
    // A plain open of a FIFO for reading waits for a writer, and there is none here, so a check
    // that opened it that way would hang.
    QTest::newRow("a FIFO") << "fifo" << wrongSize;
  }

  void archive() {
    QFETCH(QString, form);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Just over 1 MiB, so the file does not fit a single 1 MiB read. The random number at the end
    // gives each run a different digest.
    const QByteArray bytes = QByteArray::fromStdString(std::string(1048576 + 77, 'x')) +
                             QByteArray::number(QRandomGenerator::global()->generate());
    const QString image = dir.filePath("image");
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    MacRelease release = goodRelease();
    release.asset.size = bytes.size();
    // Size and digest change without a new signature. The row with the right image must still
    // pass, so verifyArchive() is expected to leave the signature to validate().
    release.asset.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());

    // Nothing is created under this name for the "missing" form, which falls through all the
    // branches below.
    QString target = dir.filePath("target");
    if (form == "image") {
      target = image;
    } else if (form == "link") {
      QVERIFY(QFile::link(image, target));
    } else if (form == "changed") {
      QByteArray changed = bytes;
      // Index 1048580 lies among the 'x' bytes, which run up to 1048652, so the byte really
      // changes while the size stays the same.
      changed[1048580] = 'y';  // in the second chunk
      // Closed at the end of the block, which flushes the data before verifyArchive() reads the
      // file.
      QFile out(target);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(changed);
    } else if (form == "short") {
      QFile out(target);
      QVERIFY(out.open(QIODevice::WriteOnly));
      out.write(bytes.chopped(1));
    } else if (form == "folder") {
      QVERIFY(QDir().mkdir(target));
    } else if (form == "fifo") {
      QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
    }
    QCOMPARE(outcome([&] { release.verifyArchive(target); }), expected);
    QVERIFY(QFileInfo::exists(image));  // the check never moves or removes anything
  }
};

// A QCoreApplication is enough, so no display is needed. The class is declared in a .cpp file,
// which is why the generated .moc has to be included after it.
QTEST_GUILESS_MAIN(UpdateModelTest)
#include "update_model_test.moc"
