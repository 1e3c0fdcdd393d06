// Golden vectors for the identifier rule and the source records.

#include "app/chat_backups/chat_backup_records.hpp"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QTest>

using namespace ostrane::chat;

// Pins the exact text and SHA-256 that the chat code gives for lists of strings, then checks the
// hex form, the source ids and the JSON of BackupSource. Qt Test runs a slot once for each row
// that the slot of the same name ending in _data adds. Each test builds its own values, so no
// state passes between them and their order is free.
class ChatBackupRecordsTest : public QObject {
  Q_OBJECT
 private slots:
  // The text column is the exact byte string that gets hashed. It is compared before the hash, so
  // a failure tells whether the escaping or the hashing changed.
  void digestGoldenVectors_data() {
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("solidus escaped") << QStringList{"a", "b/c"} << QByteArray("[\"a\",\"b\\/c\"]")
                                     << "f45b741628b5a2145b7ad487ce664f2b8f42c4602bf2d5a0d5a6c9def8be3f0b";
    QTest::newRow("empty list") << QStringList{} << QByteArray("[]")
                                << "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
    // The Chinese character stays as its three UTF-8 bytes; only the tab and the quote are
    // escaped.
    QTest::newRow("tab, quote, CJK") << QStringList{QString::fromUtf8("x\ty\"z中")}
                                     << QByteArray("[\"x\\ty\\\"z\xe4\xb8\xad\"]")
                                     << "6df1db3320dd4d6fd798aa62b8b84aea3664638612e1c3be312344cafe76a72f";
    // U+0001 has no short escape, so it takes the form with four hex digits.
    QTest::newRow("other control") << QStringList{QString(QChar(1))} << QByteArray("[\"\\u0001\"]")
                                   << "e056ee3aeef927b2f4f4155d7ebf70f7f0e345c6c45246153748eae8284ca86c";
    // The expected value is hashed here from the literal, which ties digest to the SHA-256 of
    // exactly these bytes. The last part fixes lower case in the hex digits of an escape.
    QTest::newRow("backslash and short escapes")
        << QStringList{"\\", "\b\f\n\r", QString(QChar(0x1f))}
        << QByteArray("[\"\\\\\",\"\\b\\f\\n\\r\",\"\\u001f\"]")
        << QString::fromLatin1(
               QCryptographicHash::hash("[\"\\\\\",\"\\b\\f\\n\\r\",\"\\u001f\"]", QCryptographicHash::Sha256)
                   .toHex());
    QTest::newRow("chatlab chat id") << QStringList{"wxid_owner", "12345@chatroom"}
                                     << QByteArray("[\"wxid_owner\",\"12345@chatroom\"]")
                                     << "78c3b6aa6c7af5c82a518b7b1a3b44b1007741043cd60d8817c338401571297d";
  }
  void digestGoldenVectors() {
    QFETCH(QStringList, parts);
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QCOMPARE(digestText(parts), text);
    QCOMPARE(digest(parts), expected);
    // The same digest from the parts' UTF-8 bytes.
    std::vector<QByteArray> utf8;
    // The views point into the byte arrays of utf8, so that vector is filled first and has to
    // outlive them.
    std::vector<std::string_view> views;
    for (const QString& part : parts) utf8.push_back(part.toUtf8());
    for (const QByteArray& bytes : utf8) views.emplace_back(bytes.constData(), bytes.size());
    std::string hex;
    appendHex(hex, digestUtf8(views));
    QCOMPARE(QString::fromStdString(hex), expected);
  }

  void digestDependsOnOrderAndEscapes() {
    QVERIFY(digest({"a", "b"}) != digest({"b", "a"}));
    // The same list with the solidus left bare. A JSON writer that does not escape it would change
    // the identifiers.
    const QString unescaped =
        QString::fromLatin1(QCryptographicHash::hash("[\"a\",\"b/c\"]", QCryptographicHash::Sha256).toHex());
    QVERIFY(digest({"a", "b/c"}) != unescaped);
    // Decomposed and composed forms are different texts: no normalization.
    QVERIFY(digest({QString::fromUtf8("e\xcc\x81")}) != digest({QString::fromUtf8("\xc3\xa9")}));
  }

  void hexDigestForm() {
    QByteArray bytes;
    // Gives 7, 15, and so on up to 255: the first byte needs a leading zero in hex, and those from
    // 135 on are negative where char is signed.
    for (int i = 0; i < 32; ++i) bytes.append(static_cast<char>(i * 8 + 7));
    const QString text = hexDigest(bytes);
    QCOMPARE(text.size(), 64);
    QCOMPARE(text, QString::fromLatin1(bytes.toHex()));
    QCOMPARE(hexDigest(QByteArray(32, '\xff')), QString(64, u'f'));
  }

  void sourceIds() {
    // The id is the mode, a bar and the local path without its trailing slash.
    BackupSource source{QUrl::fromLocalFile("/a/b/"), ArchiveSource::attachments, std::nullopt};
    QCOMPARE(source.id(), QStringLiteral("attachments|/a/b"));
    source.mode = ArchiveSource::transcript;
    QCOMPARE(source.id(), QStringLiteral("transcript|/a/b"));
    // Without a bookmark, resolving gives back the url as it is.
    QCOMPARE(source.resolved(), source.url);
  }

  void sourceJson() {
    const BackupSource plain{QUrl::fromLocalFile("/home/u/聊天 导出"), ArchiveSource::transcript,
                             std::nullopt};
    const QJsonObject written = plain.toJson();
    QVERIFY(!written.contains("bookmark"));
    QCOMPARE(written.value("mode").toString(), QStringLiteral("transcript"));
    QVERIFY(written.value("url").toString().startsWith("file:///home/u/"));
    // Goes through the serialized bytes, not just the object, so the non-ASCII path is tested as
    // it would be stored.
    const auto back =
        BackupSource::fromJson(QJsonDocument::fromJson(QJsonDocument(written).toJson()).object());
    QVERIFY(back);
    QCOMPARE(*back, plain);
    QVERIFY(!back->bookmark);

    BackupSource marked = plain;
    // The length is given because the data starts with a zero byte, at which a plain C string
    // would end.
    marked.bookmark = QByteArray("\x00\x01opaque", 8);
    QCOMPARE(marked.toJson().value("bookmark").toString(), QString::fromLatin1(marked.bookmark->toBase64()));
    QCOMPARE(BackupSource::fromJson(marked.toJson()), std::optional(marked));
  }

  // Every row has to stay valid JSON. Text that does not parse yields an empty object, which has
  // no mode and is refused too, so the row would pass without testing its own case.
  void sourceJsonRefusals_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("unknown mode") << QByteArray("{\"url\":\"file:///a\",\"mode\":\"photos\"}");
    QTest::newRow("mode missing") << QByteArray("{\"url\":\"file:///a\"}");
    QTest::newRow("mode not text") << QByteArray("{\"url\":\"file:///a\",\"mode\":1}");
    QTest::newRow("url not a file") << QByteArray("{\"url\":\"https://x/a\",\"mode\":\"attachments\"}");
    QTest::newRow("bookmark not base64")
        << QByteArray("{\"url\":\"file:///a\",\"mode\":\"attachments\",\"bookmark\":\"**\"}");
  }
  void sourceJsonRefusals() {
    QFETCH(QByteArray, json);
    QVERIFY(!BackupSource::fromJson(QJsonDocument::fromJson(json).object()));
  }
};

QTEST_GUILESS_MAIN(ChatBackupRecordsTest)
#include "chat_backup_records_test.moc"
