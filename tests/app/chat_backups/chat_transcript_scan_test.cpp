// The pass that checks a ChatLab export and finds its parts without building it: it accepts and
// refuses text exactly as Qt's JSON parser does (with the same description), finds the same parts
// wherever the window's edges fall, and holds no part longer than its bound.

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

// The outcome of one scan() call, which runs the scanner twice over the same text. A refusal in
// the first pass leaves layout at its defaults and messages empty, so error has to be checked
// before the rest means anything.
struct Scan {
  TranscriptLayout layout;
  std::vector<QByteArray> messages;
  QString error;  // the description of a refused text
  // The largest number of bytes asked for in one read, over both passes. It records the request,
  // not the shorter count that was returned.
  std::size_t largestRead = 0;
};

// Scans text through a window of the given size, fed in reads of at most `piece` bytes, importing the
// messages of the last "messages" key.
Scan scan(const QByteArray& text, std::size_t window, std::size_t piece = 7, std::size_t part = 1 << 20) {
  // The read position, shared with the reader below by reference, so that setting it back to 0
  // rewinds the text for the second pass.
  std::size_t at = 0;
  Scan result;
  // Hands out the next bytes and returns how many. At the end of the text the count is 0, which
  // tells the scanner that nothing follows. With the default piece of 7, even a request for 8
  // bytes is answered short, so the scanner has to cope with a window that one read does not fill.
  const ReadSome read = [&](char* buffer, std::size_t n) {
    result.largestRead = std::max(result.largestRead, n);
    const std::size_t count = std::min({n, piece, static_cast<std::size_t>(text.size()) - at});
    std::memcpy(buffer, text.constData() + at, count);
    at += count;
    return count;
  };
  const TranscriptBounds bounds{window, part};
  try {
    // The first pass has no message callback. It yields the number of "messages" keys, which the
    // second pass needs because only the last of them is imported and a single forward pass cannot
    // know that another one follows.
    const TranscriptLayout first = scanTranscript(read, bounds);
    // Without this rewind the second pass would start at the end and see an empty text.
    at = 0;
    result.layout = scanTranscript(read, bounds, first.messagesKeys, [&](std::string_view message) {
      // Copies the bytes, so that the collected messages do not depend on memory that the scanner
      // may reuse after the callback returns.
      result.messages.emplace_back(message.data(), message.size());
    });
  } catch (const OstraneError& error) {
    // Only the project's own error type counts as a refusal. Any other exception leaves scan() and
    // fails the test instead of passing for a refused text.
    result.error = error.errorDescription();
  }
  return result;
}

}  // namespace

class ChatTranscriptScanTest : public QObject {
  Q_OBJECT

 private slots:
  // Every window size, from one that holds a few bytes to one that holds the whole export, finds
  // the same parts, and each message's text parses to the element the full parser sees.
  void windowEdgesChangeNothing() {
    // Packed with what an edge could split: characters of several bytes, a surrogate pair written
    // as escapes, an exponent, literals, and white space around separators. The first content ends
    // in an escaped backslash right before its closing quote, and has a comma and brackets inside
    // the text, so a scanner that lost track of escapes or quotes would end the message in the
    // wrong place.
    const QByteArray text =
        "\t{ \"meta\" : {\"name\":\"家\\u4eba "
        "\\ud83d\\ude00\",\"platform\":\"wx\"},\"extra\":[1,-2.5e+10,true,null,"
        "{\"a\":[]}],\n\"chatlab\":{},\"members\":[{\"platformId\":\"b\"}] ,\"messages\" : [ "
        "{\"sender\":\"a\\\"b\",\"timestamp\":1.5,\"type\":0,\"content\":\"x,y]}\\\\\"} ,"
        "{\"sender\":\"中文😀\",\"timestamp\":2,\"type\":1,\"filePath\":\"p/q.jpg\"},{}] } \r\n";
    const QJsonObject whole = QJsonDocument::fromJson(text).object();
    // Qt yields an empty object for text it refuses, so a mistake in the sample stops here and not
    // in the comparisons.
    QVERIFY(!whole.isEmpty());
    const QJsonArray expected = whole.value("messages").toArray();
    // Reads stay at 7 bytes or fewer for each size, so even the 4096-byte window is filled over
    // many calls.
    for (std::size_t window : {8, 9, 16, 64, 4096}) {
      const Scan result = scan(text, window);
      // The loop is one test row, so the message has to name the window size that failed.
      QVERIFY2(result.error.isEmpty(), qPrintable(QString::number(window) + ": " + result.error));
      // Keeps the scanner from asking for more than its window, which is what keeps memory use
      // independent of the length of the export.
      QVERIFY(result.largestRead <= window);
      QVERIFY(result.layout.isObject);
      QVERIFY(result.layout.hasChatlab);
      QVERIFY(result.layout.messagesAreArray);
      QVERIFY(result.layout.messagesAreObjects);
      QCOMPARE(result.layout.messageCount, std::size_t(3));
      // Both sides are compared as parsed values, so the spacing and escapes kept in the part's
      // bytes do not matter.
      QCOMPARE(QJsonDocument::fromJson(result.layout.meta).object(), whole.value("meta").toObject());
      QCOMPARE(QJsonDocument::fromJson(result.layout.members).array(), whole.value("members").toArray());
      // Has to hold before the loop, which indexes three messages without checking.
      QCOMPARE(result.messages.size(), std::size_t(3));
      for (int i = 0; i < 3; ++i)
        QCOMPARE(QJsonDocument::fromJson(result.messages[i]).object(), expected[i].toObject());
    }
  }

  // The columns give the expected layout flags and the message count. "objects" means that no
  // element of the last "messages" array is something other than an object, so it stays true when
  // the array is empty, missing or not an array at all.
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
    // The text "x" clears the objects flag but is still counted and delivered, so the count is 3
    // and not 2.
    QTest::newRow("a message not an object")
        << QByteArray("{\"messages\":[{},\"x\",{}]}") << false << true << false << 3;
    QTest::newRow("the last messages count")
        << QByteArray("{\"messages\":[1],\"me\\u0073sages\":[{},{}],\"chatlab\":1}") << true << true << true
        << 2;
    // A repeated key replaces the earlier array even when its value is null, so the one message of
    // the first array is neither counted nor delivered.
    QTest::newRow("the last messages is no array")
        << QByteArray("{\"messages\":[{}],\"messages\":null}") << false << false << true << 0;
  }
  void partsTheImportReads() {
    QFETCH(QByteArray, text);
    const Scan result = scan(text, 8);
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QTEST(result.layout.hasChatlab, "chatlab");
    QTEST(result.layout.messagesAreArray, "array");
    QTEST(result.layout.messagesAreObjects, "objects");
    // QTEST needs the same type as the column, hence the cast from std::size_t to int.
    QTEST(int(result.layout.messageCount), "count");
    // The same column again: the callback must run once for each message that the layout counts.
    QTEST(int(result.messages.size()), "count");
  }

  // Whatever the text, the scan answers as Qt's parser: the same description for text it refuses,
  // and for text it accepts the same top level, "meta", "members" and messages (the last of
  // repeated keys).
  void answersAsQtsParser_data() {
    // The rows carry no expected result, because the test asks Qt for it at run time. A new row
    // needs only a name and a text.
    QTest::addColumn<QByteArray>("text");
    const std::vector<std::pair<const char*, QByteArray>> rows{
        {"nothing", ""},
        {"white space", " \n"},
        {"a number", "1"},
        {"a text", "\"x\""},
        {"cut short", "{\"chatlab\":1,\"messages\":[{}"},
        {"cut after a key", "{\"chatlab\":"},
        {"cut in a text", "{\"a\":\"b"},
        {"cut after a text", "{\"a\":\"x\""},
        {"cut at a first backslash", "{\"a\":\"\\"},
        {"cut at a later backslash", "{\"a\":\"\\n\\"},
        {"cut in an escape", "{\"a\":\"\\u00"},
        {"cut in a number", "{\"a\":[1"},
        {"cut in an array", "[1,"},
        {"cut after a value", "{\"a\":1 "},
        {"cut after a comma", "{\"a\":[],"},
        {"cut in a literal", "{\"a\":tru"},
        {"literal at the end", "{\"a\":null"},
        {"false at the end", "{\"a\":false"},
        {"literals", "[null,true,false]"},
        {"bad literal", "{\"a\":nul}"},
        {"literal run on", "{\"a\":truex}"},
        {"trailing text", "{} x"},
        {"two documents", "{}{}"},
        {"closed twice", "{\"a\":{}}}"},
        {"top level array", "[{\"chatlab\":1}]"},
        {"byte order mark", "\xEF\xBB\xBF{\"chatlab\":1}"},
        {"byte order mark alone", "\xEF\xBB\xBF"},
        {"leading zero", "{\"a\":01}"},
        {"leading zero in an array", "[01]"},
        {"bare fraction", "{\"messages\":[{\"timestamp\":1.}]}"},
        {"fraction without integer", "{\"messages\":[{\"timestamp\":.5,\"type\":-.5}]}"},
        {"bare exponent", "{\"a\":1e}"},
        {"exponent alone", "{\"a\":e5}"},
        {"bare minus", "{\"a\":-}"},
        {"plus sign", "{\"a\":+1}"},
        {"long exponent", "{\"meta\":{\"x\":1e100},\"chatlab\":0}"},
        {"overflow", "{\"a\":1e400}"},
        {"underflow", "{\"a\":1e-400}"},
        {"smallest number", "{\"messages\":[{\"timestamp\":4.9e-324}]}"},
        {"long integer", "{\"messages\":[{\"type\":123456789012345678901234567890}]}"},
        {"lone surrogates", "{\"messages\":[{\"content\":\"x\\ud800y\\udc00\\ud83d\\ude00\"}]}"},
        {"lax escapes", "{\"messages\":[{\"content\":\"\\x\\'\\q\"}],\"\\m\\e\\t\\a\":{\"name\":\"n\"}}"},
        {"escaped byte", "{\"a\":\"\\\xA9x\"}"},
        {"escaped first byte of a character", "{\"a\":\"\\\xC3\xA9\"}"},
        {"short unicode escape", "{\"a\":\"\\u12\"}"},
        {"bad unicode escape", "{\"a\":\"\\u12g4\"}"},
        {"control characters", "{\"messages\":[{\"content\":\"a\x01\tb\x7f\"}]}"},
        {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}"},
        {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}"},
        {"UTF-8 surrogate", "{\"a\":\"\xED\xA0\x80\"}"},
        {"above U+10FFFF", "{\"a\":\"\xF4\x90\x80\x80\"}"},
        {"continuation alone", "{\"a\":\"\x80\"}"},
        {"UTF-8 cut at the end", "{\"a\":\"\xE4\xB8"},
        {"noncharacters", "{\"meta\":{\"name\":\"\xEF\xBF\xBF\xEF\xB7\x90\"}}"},
        {"missing colon", "{\"a\" 1}"},
        {"comma for colon", "{\"a\" , 1}"},
        {"missing value", "{\"a\":}"},
        {"comma for value", "{\"a\":,}"},
        {"two colons", "{\"a\":1:2}"},
        {"trailing comma", "{\"messages\":[{},]}"},
        {"trailing comma in an object", "{\"a\":1,}"},
        {"leading comma", "[,]"},
        {"leading comma in an object", "{,}"},
        {"missing comma", "{\"a\":[1 2]}"},
        {"unclosed array", "{\"a\":[1}"},
        {"wrong closing", "{\"a\":{\"b\":1]}"},
        {"unquoted key", "{a:1}"},
        {"two texts", "{\"a\":\"x\"\"y\"}"},
        {"repeated meta", "{\"meta\":{\"name\":\"a\"},\"meta\":{\"name\":\"b\"}}"},
        {"repeated members", "{\"members\":[{\"platformId\":\"a\"}],\"members\":3}"},
        {"repeated messages", "{\"messages\":[{\"type\":1}],\"messages\":[{\"type\":2},{}]}"},
        {"repeated chatlab", "{\"chatlab\":1,\"chatlab\":2}"},
        {"escaped keys", "{\"ch\\u0061tlab\":1,\"m\\u0065ta\":{},\"members\\u0000\":[]}"},
        {"keys that are not the import's", "{\"chatlab2\":1,\"Meta\":{},\"messagesmessages\":[]}"},
    };
    for (const auto& [name, text] : rows) QTest::newRow(name) << text;
    // The outer object and 1023 arrays make 1024 levels, the deepest nesting that Qt's parser
    // accepts. The next row adds one array and has to be refused.
    QTest::newRow("nesting at the limit") << "{\"a\":" + QByteArray(1023, '[') + QByteArray(1023, ']') + "}";
    QTest::newRow("nesting over the limit")
        << "{\"a\":" + QByteArray(1024, '[') + QByteArray(1024, ']') + "}";
    // 300 arrays inside a message object, the messages array and the top object: 303 levels, well
    // within the limit but far more than an 8-byte window can hold at once.
    QTest::newRow("nested messages") << "{\"messages\":[{\"a\":" + QByteArray(300, '[') +
                                            QByteArray(300, ']') + "}]}";
  }
  // Parses the text once with Qt, then holds the scan to that answer for each window size. A
  // refused text is compared by its description alone, an accepted one part by part.
  void answersAsQtsParser() {
    QFETCH(QByteArray, text);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    for (std::size_t window : {8, 11, 4096}) {
      const Scan result = scan(text, window);
      const QString at = QString("window %1").arg(window);
      // Qt gives no document for a refused text, so there are no parts to compare and the loop
      // goes on to the next window.
      if (parseError.error != QJsonParseError::NoError) {
        QCOMPARE(result.error, parseError.errorString());
        continue;
      }
      QVERIFY2(result.error.isEmpty(), qPrintable(at + ": " + result.error));
      QCOMPARE(result.layout.isObject, document.isObject());
      const QJsonObject top = document.object();
      QCOMPARE(result.layout.hasChatlab, top.contains("chatlab"));
      // Turns a part's bytes into a value comparable with Qt's. An empty part means that the key
      // was absent and becomes Undefined, which is also what value() returns for a missing key.
      // The brackets let a bare value parse: in the row with repeated members the part is 3, and
      // "[3]" gives the number 3.
      const auto parsed = [](const QByteArray& part) {
        return part.isEmpty() ? QJsonValue(QJsonValue::Undefined)
                              : QJsonDocument::fromJson("[" + part + "]").array().at(0);
      };
      QCOMPARE(parsed(result.layout.meta), top.value("meta"));
      QCOMPARE(parsed(result.layout.members), top.value("members"));
      const QJsonValue messages = top.value("messages");
      QCOMPARE(result.layout.messagesAreArray, messages.isArray());
      // Without an array there are no elements to hold the collected messages against.
      if (!messages.isArray()) continue;
      // Compared first, so that the loop cannot run past the shorter of the two lists.
      QCOMPARE(result.messages.size(), std::size_t(messages.toArray().size()));
      for (std::size_t i = 0; i < result.messages.size(); ++i)
        QCOMPARE(parsed(result.messages[i]), messages.toArray().at(static_cast<qsizetype>(i)));
    }
  }

  // The parts the import holds are bounded, each naming itself when it is too long; a value the
  // import does not hold passes through the window whatever its length.
  void partsLongerThanTheBoundAreRefused_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");
    // 102 bytes with its quotes, so it exceeds the 64-byte bound by itself, whatever surrounds it.
    const QByteArray longText = "\"" + QByteArray(100, 'x') + "\"";
    // The 64 in this text is the bound that the test passes to scan(); the two have to change
    // together.
    const QString tail = QStringLiteral("超过 64 字节 的上限，无法导入");
    QTest::newRow("a message") << "{\"messages\":[{\"content\":" + longText + "}]}"
                               << QStringLiteral("聊天导出中的一条消息") + tail;
    // The first two messages take 2 and 46 bytes and pass, so the bound applies to each message
    // and not to their sum. Only the third is refused.
    QTest::newRow("a message in the window's middle")
        << "{\"messages\":[{},{\"a\":" + QByteArray(40, '1') + "},{\"content\":" + longText + "}]}"
        << QStringLiteral("聊天导出中的一条消息") + tail;
    QTest::newRow("meta") << "{\"meta\":{\"name\":" + longText + "}}"
                          << QStringLiteral("聊天导出中的“meta”") + tail;
    QTest::newRow("members") << "{\"members\":[" + longText + "]}"
                             << QStringLiteral("聊天导出中的“members”") + tail;
    // A number is bounded even under a key that the import ignores, unlike the long texts in the
    // row of ignored values.
    QTest::newRow("a number") << "{\"extra\":" + QByteArray(100, '1') + "}"
                              << QStringLiteral("聊天导出中的一个数字") + tail;
    // "extra" is 207 bytes long and "chatlab" 102, both over the bound, yet nothing is refused
    // because neither value is kept. The message of the earlier "messages" key has 54 bytes and is
    // within the bound.
    QTest::newRow("ignored values") << "{\"extra\":[" + longText + "," + longText +
                                           "],\"chatlab\":" + longText + ",\"messages\":[{\"content\":\"" +
                                           QByteArray(40, 'y') + "\"}]," + "\"messages\":[{\"a\":1}]}"
                                    << QString();
    // Exactly 64 bytes: 12 up to and including the opening quote of the content, 50 letters, then
    // the closing quote and brace. The bound itself is still allowed.
    QTest::newRow("at the bound") << "{\"messages\":[{\"content\":\"" + QByteArray(50, 'y') + "\"}]}"
                                  << QString();
  }
  void partsLongerThanTheBoundAreRefused() {
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    // Windows of 8 and 32 bytes are smaller than the bound, so a part has to be gathered across
    // several of them, while 4096 holds each of these texts whole. The refusal must read the same
    // in both cases.
    for (std::size_t window : {8, 32, 4096}) QCOMPARE(scan(text, window, 7, 64).error, error);
  }
};

QTEST_GUILESS_MAIN(ChatTranscriptScanTest)
#include "chat_transcript_scan_test.moc"
