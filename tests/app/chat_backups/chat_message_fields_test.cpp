// Reading a message's fields from its JSON text without a document: for every form a message can
// take, the fields are what the full JSON parser makes of the same text.

#include "app/chat_backups/chat_message_fields.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace ostrane::chat;

namespace {

// Checks readMessageFields against QJsonDocument. A valid text goes through both, and the two
// described() overloads turn each result into the same "kind:value" form so that they can be
// compared as strings. Texts the reader has to refuse are only checked for its false return. The
// rows are written with single quotes, which json() turns into double ones, so a row passed
// through it cannot contain a real apostrophe.
QByteArray json(const char* text) { return QByteArray(text).replace('\'', '"'); }

// A field as the full parser sees it, in the reader's terms.
QString described(const QJsonValue& value) {
  // Undefined means that the key is missing. A null is not undefined and ends up as "other".
  if (value.isUndefined()) return "absent";
  if (value.isString()) return "text:" + value.toString();
  // Seventeen significant digits tell any two different doubles apart, so equal strings mean equal
  // numbers.
  if (value.isDouble()) return "number:" + QString::number(value.toDouble(), 'g', 17);
  return "other";
}

QString described(const FieldValue& field) {
  switch (field.kind()) {
    case FieldValue::absent: return "absent";
    case FieldValue::text:
      // The size is passed along because a text may contain a NUL, as in the "escaped nul" row,
      // and would otherwise end there.
      return "text:" + QString::fromUtf8(field.utf8().data(), static_cast<qsizetype>(field.utf8().size()));
    case FieldValue::number: return "number:" + QString::number(field.toNumber(), 'g', 17);
    case FieldValue::other: return "other";
  }
  return {};
}

}  // namespace

class ChatMessageFieldsTest : public QObject {
  Q_OBJECT

 private slots:
  void fieldsAsTheFullParserReadsThem_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("every field") << json(
        "{'sender':'wxid_a','accountName':'阿A','timestamp':1715000001.5,'type':4,'content':'a.zip',"
        "'platformMessageId':'m-1','filePath':'media/a.zip'}");
    QTest::newRow("empty object") << json("{}");
    QTest::newRow("white space everywhere")
        << json(" \t\r\n{ \"sender\" :\n\"a\" , \"type\"\t:\t0 ,\"timestamp\": 5 } \n");
    QTest::newRow("short escapes") << json("{'content':'q\\' b\\\\ s\\/ \\b\\f\\n\\r\\t end'}");
    QTest::newRow("unicode escapes") << json("{'content':'\\u4e2d\\u6587 \\u00e9 \\u0041\\uFFFD'}");
    QTest::newRow("escaped nul") << json("{'content':'a\\u0000b','sender':'\\u0000'}");
    // Two escapes make one character: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. The second field
    // has the same pair in upper-case digits.
    QTest::newRow("surrogate pair") << json("{'content':'x\\ud83d\\ude00y','accountName':'\\uD83D\\uDE00'}");
    QTest::newRow("raw UTF-8") << json("{\"content\":\"中文😀é\",\"sender\":\"路上\"}");
    QTest::newRow("escaped key") << json("{'sen\\u0064er':'a','\\u0074ype':1}");
    // The kind may change with the repeat: type goes from text to number 3, and content from a
    // number to an object, which counts as "other".
    QTest::newRow("last repeat wins") << json(
        "{'sender':'a','sender':'b','type':'x','type':3,'content':1,'content':{'a':'b'},"
        "'filePath':'p\\n','filePath':'q'}");
    // The escaped value must leave nothing behind when a plain one replaces it.
    QTest::newRow("text after escaped text") << json("{'content':'\\u00e9t\\u00e9','content':'plain'}");
    // The brackets and the escaped quote inside the inner text must not count as structure while
    // the unknown value is skipped.
    QTest::newRow("unknown keys nest")
        << json("{'extra':{'a':[1,{'b':'}]\\'{['},[],{}],'c':null},'sender':'s','more':[[[[true]]],false]}");
    // The first number is 2^53 + 1, which a double cannot hold, so it becomes 9007199254740992.
    // The twenty-digit one is beyond a signed 64-bit integer.
    QTest::newRow("numbers") << json(
        "{'timestamp':9007199254740993,'type':-0,'content':1E+2,'sender':0.1,'accountName':"
        "12345678901234567890,"
        "'filePath':-2.5e-3,'platformMessageId':1.5e2}");
    // Null, true, false, arrays and objects are all "other", while the two keys left out are
    // "absent".
    QTest::newRow("other values") << json(
        "{'sender':null,'type':true,'timestamp':false,'content':[1],'filePath':{}}");
    QTest::newRow("empty texts") << json("{'sender':'','content':''}");
  }
  void fieldsAsTheFullParserReadsThem() {
    QFETCH(QByteArray, text);
    const QJsonDocument document = QJsonDocument::fromJson(text);
    QVERIFY(document.isObject());
    const QJsonObject object = document.object();
    MessageFields fields;
    // Left over from a message read before: every field is reset.
    const QByteArray before = json(
        "{'sender':'\\u00e9','timestamp':7,'type':[],'content':'old',"
        "'platformMessageId':'p','accountName':'n','filePath':'f'}");
    // Fills all seven fields of the object that is then reused, so a field missing from the row's
    // text would show an old value if it were not reset.
    QVERIFY(readMessageFields(std::string_view(before.constData(), before.size()), fields));
    QVERIFY(readMessageFields(std::string_view(text.constData(), text.size()), fields));
    // Each field's own name is used to look up the value in the parsed document.
    for (const auto& [name, field] : fields.byName())
      QCOMPARE(described(*field), described(object.value(QLatin1StringView(name.data(), name.size()))));
  }

  void badTextIsRefused_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("nothing") << QByteArray();
    QTest::newRow("an array") << json("[{}]");
    QTest::newRow("a number") << json("1");
    QTest::newRow("cut short") << json("{'sender':'a'");
    QTest::newRow("cut in a text") << json("{'sender':'a");
    QTest::newRow("cut in an escape") << json("{'sender':'\\u00");
    // After the closing brace only white space may follow, as the "white space everywhere" row
    // shows.
    QTest::newRow("trailing text") << json("{} x");
    QTest::newRow("two objects") << json("{}{}");
    QTest::newRow("trailing comma") << json("{'a':1,}");
    QTest::newRow("trailing comma inside") << json("{'a':[1,]}");
    QTest::newRow("missing colon") << json("{'a' 1}");
    QTest::newRow("unquoted key") << json("{a:1}");
    QTest::newRow("leading zero") << json("{'type':01}");
    QTest::newRow("bare fraction") << json("{'type':1.}");
    QTest::newRow("bare minus") << json("{'type':-}");
    QTest::newRow("bare exponent") << json("{'type':1e}");
    QTest::newRow("plus sign") << json("{'type':+1}");
    // The form is valid, but a double ends at about 1.8e308.
    QTest::newRow("out of range") << json("{'timestamp':1e400}");
    QTest::newRow("bad literal") << json("{'sender':tru}");
    QTest::newRow("bad escape") << json("{'sender':'\\x'}");
    QTest::newRow("short unicode escape") << json("{'sender':'\\u12'}");
    // In this and the next three rows a surrogate stands without its partner.
    QTest::newRow("lone high surrogate") << json("{'sender':'\\ud83d'}");
    QTest::newRow("high surrogate, then text") << json("{'sender':'\\ud83dx'}");
    QTest::newRow("two high surrogates") << json("{'sender':'\\ud83d\\ud83d'}");
    QTest::newRow("lone low surrogate") << json("{'sender':'\\ude00'}");
    // JSON allows control characters in a text only as escapes; here the raw byte 1 is in it.
    QTest::newRow("control character") << json("{\"sender\":\"a\x01\"}");
    QTest::newRow("bad key escape") << json("{'\\q':1}");
    // Balanced and well-formed, but 300 arrays deep, so this one is refused for its depth alone.
    QTest::newRow("deep nesting") << "{\"a\":" + QByteArray(300, '[') + QByteArray(300, ']') + "}";
  }
  void badTextIsRefused() {
    QFETCH(QByteArray, text);
    MessageFields fields;
    // Only the return value is checked; nothing is expected of the fields after a refusal.
    QVERIFY(!readMessageFields(std::string_view(text.constData(), text.size()), fields));
  }
};

QTEST_GUILESS_MAIN(ChatMessageFieldsTest)
#include "chat_message_fields_test.moc"
