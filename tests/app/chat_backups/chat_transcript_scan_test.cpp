// The pass that checks a ChatLab export and finds its parts without building it: it vouches only
// for text a JSON parser accepts, finds the same messages wherever the window's edges fall, and
// leaves every form it does not vouch for to the full parser.

#include "app/chat_backups/chat_transcript_scan.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace ostrane::chat;

namespace {

struct Scan {
  std::optional<TranscriptLayout> layout;
  std::vector<QByteArray> messages;
};

// Scans text through a window of the given size, fed in reads of at most `piece` bytes.
Scan scan(const QByteArray& text, std::size_t window, std::size_t piece = 7) {
  std::size_t at = 0;
  const ReadSome read = [&](char* buffer, std::size_t n) {
    const std::size_t count = std::min({n, piece, static_cast<std::size_t>(text.size()) - at});
    std::memcpy(buffer, text.constData() + at, count);
    at += count;
    return count;
  };
  Scan result;
  result.layout = scanTranscript(
      read, [&](std::string_view message) { result.messages.emplace_back(message.data(), message.size()); },
      window);
  return result;
}

}  // namespace

class ChatTranscriptScanTest : public QObject {
  Q_OBJECT

 private slots:
  // Every window size, from one that holds a few bytes to one that holds the whole export, finds
  // the same parts, and each message's text parses to the element the full parser sees.
  void windowEdgesChangeNothing() {
    const QByteArray text =
        "\t{ \"meta\" : {\"name\":\"家\\u4eba "
        "\\ud83d\\ude00\",\"platform\":\"wx\"},\"extra\":[1,-2.5e+10,true,null,"
        "{\"a\":[]}],\n\"chatlab\":{},\"members\":[{\"platformId\":\"b\"}] ,\"messages\" : [ "
        "{\"sender\":\"a\\\"b\",\"timestamp\":1.5,\"type\":0,\"content\":\"x,y]}\\\\\"} ,"
        "{\"sender\":\"中文😀\",\"timestamp\":2,\"type\":1,\"filePath\":\"p/q.jpg\"},{}] } \r\n";
    const QJsonObject whole = QJsonDocument::fromJson(text).object();
    QVERIFY(!whole.isEmpty());
    const QJsonArray expected = whole.value("messages").toArray();
    for (std::size_t window : {2, 5, 16, 64, 4096}) {
      const Scan result = scan(text, window);
      QVERIFY2(result.layout, qPrintable(QString::number(window)));
      QVERIFY(result.layout->hasChatlab);
      QVERIFY(result.layout->messagesAreArray);
      QVERIFY(result.layout->messagesAreObjects);
      QCOMPARE(result.layout->messageCount, std::size_t(3));
      QCOMPARE(QJsonDocument::fromJson(result.layout->meta).object(), whole.value("meta").toObject());
      QCOMPARE(QJsonDocument::fromJson(result.layout->members).array(), whole.value("members").toArray());
      QCOMPARE(result.messages.size(), std::size_t(3));
      for (int i = 0; i < 3; ++i)
        QCOMPARE(QJsonDocument::fromJson(result.messages[i]).object(), expected[i].toObject());
    }
  }

  void partsTheImportReads_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("chatlab");
    QTest::addColumn<bool>("array");
    QTest::addColumn<bool>("objects");
    QTest::addColumn<int>("count");
    QTest::newRow("empty object") << QByteArray("{}") << false << false << true << 0;
    QTest::newRow("empty messages") << QByteArray("{\"chatlab\":0,\"messages\":[ ]}") << true << true << true
                                    << 0;
    QTest::newRow("messages not an array")
        << QByteArray("{\"messages\":{\"a\":1}}") << false << false << true << 0;
    QTest::newRow("a message not an object")
        << QByteArray("{\"messages\":[{},\"x\",{}]}") << false << true << false << 3;
  }
  void partsTheImportReads() {
    QFETCH(QByteArray, text);
    const Scan result = scan(text, 8);
    QVERIFY(result.layout);
    QTEST(result.layout->hasChatlab, "chatlab");
    QTEST(result.layout->messagesAreArray, "array");
    QTEST(result.layout->messagesAreObjects, "objects");
    QTEST(int(result.layout->messageCount), "count");
  }

  // Text the scan does not vouch for goes to the full parser, which either rejects it with its own
  // description or reads it its own way.
  void notVouchedFor_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("cut short") << QByteArray("{\"chatlab\":1,\"messages\":[{}");
    QTest::newRow("cut in a literal") << QByteArray("{\"a\":tru");
    QTest::newRow("trailing text") << QByteArray("{} x");
    QTest::newRow("two documents") << QByteArray("{}{}");
    QTest::newRow("top level array") << QByteArray("[{\"chatlab\":1}]");
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF{}");
    QTest::newRow("leading zero") << QByteArray("{\"a\":01}");
    QTest::newRow("bare fraction") << QByteArray("{\"a\":1.}");
    QTest::newRow("long exponent") << QByteArray("{\"a\":1e400}");
    QTest::newRow("bad escape") << QByteArray("{\"a\":\"\\x\"}");
    QTest::newRow("short unicode escape") << QByteArray("{\"a\":\"\\u12\"}");
    QTest::newRow("lone high surrogate") << QByteArray("{\"a\":\"\\ud83d\"}");
    QTest::newRow("lone low surrogate") << QByteArray("{\"a\":\"\\ude00\"}");
    QTest::newRow("control character") << QByteArray("{\"a\":\"\x01\"}");
    QTest::newRow("invalid UTF-8") << QByteArray("{\"a\":\"\xC3\x28\"}");
    QTest::newRow("overlong UTF-8") << QByteArray("{\"a\":\"\xC0\xAF\"}");
    QTest::newRow("UTF-8 surrogate") << QByteArray("{\"a\":\"\xED\xA0\x80\"}");
    QTest::newRow("missing colon") << QByteArray("{\"a\" 1}");
    QTest::newRow("trailing comma") << QByteArray("{\"messages\":[{},]}");
    QTest::newRow("unquoted key") << QByteArray("{a:1}");
    QTest::newRow("repeated meta") << QByteArray("{\"meta\":{},\"meta\":{}}");
    QTest::newRow("repeated messages") << QByteArray("{\"messages\":[],\"messages\":[{}]}");
    QTest::newRow("repeated chatlab") << QByteArray("{\"chatlab\":1,\"chatlab\":2}");
    QTest::newRow("deep nesting") << "{\"a\":" + QByteArray(300, '[') + QByteArray(300, ']') + "}";
  }
  void notVouchedFor() {
    QFETCH(QByteArray, text);
    for (std::size_t window : {3, 4096})
      QVERIFY2(!scan(text, window).layout, qPrintable(QString::number(window)));
  }
};

QTEST_GUILESS_MAIN(ChatTranscriptScanTest)
#include "chat_transcript_scan_test.moc"
