/*
 * Feeds JSON texts to the decoders and checks the records that come out, with no engine or network
 * involved. A text passes through parseJsonValue() and then decodeJson<T>(), while the startup
 * line and single dates have their own entry points. Most tests are tables: the _data slot fills
 * the rows and the slot of the same name runs once for each. Refusals come as exceptions of two
 * types, DecodeError for a wrong shape or number and OstraneError for a bad date, and tests that
 * name one type fix which it is. The rest covers values computed from the fields, such as
 * progress, states and history labels.
 */
#include "app/engine_link/records.hpp"
#include "app/phone_volume/finder_entry.hpp"

#include <QtTest>

// Strict decoding of the engine's answers: what decodes, what fails the whole answer, and the
// values derived from the records.
class RecordsTest : public QObject {
  Q_OBJECT

  static QByteArray device(const QByteArray& extra = {}) {
    // The extra text is spliced in before the closing brace, so it must start with a comma;
    // without it the device has just these three keys.
    return R"({"id":"0123456789abcdef0123456789abcdef","name":"Pixel","lastSeen":"2026-03-01T12:00:00Z")" +
           extra + "}";
  }

 private slots:
  // The accepted form is a capital T, seconds, at most nine fraction digits and then either Z or
  // an offset with a colon. The refused rows each break one of these points, or name a month or an
  // hour that does not exist.
  void dates_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("utc");  // empty: refused
    // Nine digits are read, but the result is compared to the millisecond.
    QTest::newRow("Z, nine digits") << "2025-01-02T03:04:05.123456789Z"
                                    << "2025-01-02T03:04:05.123Z";
    // 11:04:05.5 less eight hours is 03:04:05.500 in UTC.
    QTest::newRow("offset +08:00") << "2025-01-02T11:04:05.5+08:00"
                                   << "2025-01-02T03:04:05.500Z";
    QTest::newRow("no fraction") << "2025-01-02T03:04:05Z"
                                 << "2025-01-02T03:04:05.000Z";
    // A negative offset is added: 22:04:05 plus five hours passes midnight, so the date moves on
    // to 2 January.
    QTest::newRow("negative offset") << "2025-01-01T22:04:05-05:00"
                                     << "2025-01-02T03:04:05.000Z";
    QTest::newRow("blank for T") << "2025-01-02 03:04:05Z"
                                 << "";
    QTest::newRow("no zone") << "2025-01-02T03:04:05"
                             << "";
    QTest::newRow("+0800") << "2025-01-02T03:04:05+0800"
                           << "";
    QTest::newRow("lower-case t") << "2025-01-02t03:04:05Z"
                                  << "";
    QTest::newRow("comma fraction") << "2025-01-02T03:04:05,5Z"
                                    << "";
    // Midnight written as hour 24 is refused rather than moved to the next day.
    QTest::newRow("24:00") << "2025-01-02T24:00:00Z"
                           << "";
    QTest::newRow("month 13") << "2025-13-02T03:04:05Z"
                              << "";
    QTest::newRow("ten digits") << "2025-01-02T03:04:05.1234567890Z"
                                << "";
    QTest::newRow("date only") << "2025-01-02"
                               << "";
    // In Perl-style patterns $ also matches before a final newline, so this row catches a check
    // that is anchored that way.
    QTest::newRow("trailing newline") << "2025-01-02T03:04:05Z\n"
                                      << "";
  }
  void dates() {
    QFETCH(QString, text);
    QFETCH(QString, utc);
    if (utc.isEmpty()) {
      try {
        parseAdminDate(text);
        // Reached only when parseAdminDate() returns, that is, when it took a text it should
        // refuse.
        QFAIL("accepted");
      } catch (const OstraneError& e) {
        // All refused rows share one message, whatever part of the date was wrong.
        QCOMPARE(e.error, QStringLiteral("传输记录时间无效"));
      }
    } else {
      // The text ends in Z only for a UTC date-time, so this checks the zone of the result as well
      // as the moment.
      QCOMPARE(parseAdminDate(text).toString(Qt::ISODateWithMs), utc);
    }
  }

  // Only devices is required at the top level, and its key must match in case. An optional key may
  // be missing or null, but a value of the wrong type fails the answer instead of counting as
  // missing.
  void answers_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("decodes");
    QTest::newRow("only devices, empty") << QByteArray(R"({"devices":[]})") << true;
    QTest::newRow("unknown keys ignored")
        << QByteArray(R"({"devices":[],"tokenHash":"x","extra":{"a":1}})") << true;
    QTest::newRow("no devices") << QByteArray(R"({"tasks":[]})") << false;
    QTest::newRow("devices null") << QByteArray(R"({"devices":null})") << false;
    QTest::newRow("Devices in another case") << QByteArray(R"({"Devices":[]})") << false;
    // The rules reach into nested records: one incomplete device fails the answer around it.
    QTest::newRow("device without lastSeen") << QByteArray(R"({"devices":[{"id":"a","name":"n"}]})") << false;
    QTest::newRow("device with a bad date")
        << QByteArray(R"({"devices":[{"id":"a","name":"n","lastSeen":"2025-01-02 03:04:05Z"}]})") << false;
    QTest::newRow("optional keys null")
        << QByteArray(
               R"({"devices":[],"tasks":null,"lastPairing":null,"finderRevision":null,"driveActivity":null})")
        << true;
    QTest::newRow("optional key of another type")
        << QByteArray(R"({"devices":[],"driveAvailable":"a"})") << false;
    QTest::newRow("finderRevision a fraction")
        << QByteArray(R"({"devices":[],"finderRevision":1.5})") << false;
    // The value decides, not the spelling: 1.0 is a whole number and passes, where 1.5 above does
    // not.
    QTest::newRow("finderRevision 1.0") << QByteArray(R"({"devices":[],"finderRevision":1.0})") << true;
    QTest::newRow("finderRevision negative") << QByteArray(R"({"devices":[],"finderRevision":-1})") << false;
    // The largest unsigned 64-bit value passes; the next row is one more and must fail rather than
    // wrap to 0.
    QTest::newRow("finderRevision 2^64-1")
        << QByteArray(R"({"devices":[],"finderRevision":18446744073709551615})") << true;
    QTest::newRow("finderRevision 2^64")
        << QByteArray(R"({"devices":[],"finderRevision":18446744073709551616})") << false;
    // The entry lacks done, and the map is not returned without it: the answer fails as a whole.
    QTest::newRow("a bad activity fails the map")
        << QByteArray(R"({"devices":[],"driveActivity":{"a":{"label":"x","name":"y","bytes":1}}})") << false;
    QTest::newRow("not an object") << QByteArray("[]") << false;
    QTest::newRow("empty body") << QByteArray("") << false;
    // The text must hold exactly one JSON value, so anything but blanks after it is an error.
    QTest::newRow("two values") << QByteArray(R"({"devices":[]} {})") << false;
  }
  void answers() {
    QFETCH(QByteArray, body);
    QFETCH(bool, decodes);
    bool decoded = true;
    try {
      decodeJson<Overview>(parseJsonValue(body));
    } catch (const DecodeError&) {
      decoded = false;
    } catch (const OstraneError&) {
      decoded = false;
    }
    QCOMPARE(decoded, decodes);
  }

  void stateFields() {
    // The adjacent raw strings are joined by the compiler before + is applied, so the device
    // object lands inside the devices array.
    const Overview s = decodeJson<Overview>(parseJsonValue(
        R"({"driveAvailable":["a"],"finderReads":{"served":3},"finderRevision":7,"lastPairing":{"generation":2,"device":"d"},)"
        R"("devices":[)" +
        device(R"(,"transport":null,"usbOnly":true,"identified":false)") +
        R"(],)"
        R"("tasks":[{"id":"t","device":"d","direction":"incoming","name":"a.jpg","size":10,"offset":4,"complete":false,)"
        R"("state":"paused","target":"a.jpg","created":"2026-03-01T12:00:00.5Z","sha256":"x","batch":"y"}],)"
        R"("driveActivity":{"d":{"label":"从手机读取","name":"b","bytes":10,"done":5}}})"));
    QCOMPARE(*s.driveAvailable, QList<QString>{QStringLiteral("a")});
    // The key is missing from the answer, which leaves the field unset.
    QVERIFY(!s.driveWaiting);
    QCOMPARE(s.finderReads->value(QStringLiteral("served")), 3u);
    QCOMPARE(*s.finderRevision, 7u);
    QCOMPARE(*s.lastPairing, (PairingReceipt{2, QStringLiteral("d")}));
    QCOMPARE(s.devices.size(), 1);
    // A null transport reads as unset, while identified below is false and set: the two cases must
    // stay distinct.
    QVERIFY(!s.devices[0].transport);
    QCOMPARE(s.devices[0].usbOnly, std::optional<bool>(true));
    QCOMPARE(s.devices[0].identified, std::optional<bool>(false));
    const Transfer& t = s.tasks->first();
    QVERIFY(t.paused() && !t.canceled() && t.incoming());
    // 4 of 10 bytes give 0.4.
    QCOMPARE(t.progress(), 0.4);
    QCOMPARE(s.driveActivity->value(QStringLiteral("d")).progress(), 0.5);
  }

  // With size 0 there is nothing to divide by, so the complete flag decides between 1 and 0.
  // Otherwise the result is offset / size without a cap: 150 of 100 gives 1.5.
  void transferProgress_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<double>("progress");
    QTest::newRow("size 0, complete") << qint64(0) << qint64(0) << true << 1.0;
    QTest::newRow("size 0, open") << qint64(0) << qint64(0) << false << 0.0;
    QTest::newRow("half") << qint64(200) << qint64(100) << false << 0.5;
    QTest::newRow("beyond the size") << qint64(100) << qint64(150) << false << 1.5;
  }
  void transferProgress() {
    QFETCH(qint64, size);
    QFETCH(qint64, offset);
    QFETCH(bool, complete);
    QFETCH(double, progress);
    Transfer t;
    t.size = size;
    t.offset = offset;
    t.complete = complete;
    QCOMPARE(t.progress(), progress);
  }

  // Unlike a transfer's progress this one is capped: 20 of 10 gives 1. A byte count of zero or
  // less gives 0, which also avoids the division.
  void activityProgress_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<double>("progress");
    QTest::newRow("no bytes") << qint64(0) << qint64(5) << 0.0;
    QTest::newRow("negative bytes") << qint64(-4) << qint64(5) << 0.0;
    QTest::newRow("done beyond bytes") << qint64(10) << qint64(20) << 1.0;
    QTest::newRow("a quarter") << qint64(8) << qint64(2) << 0.25;
  }
  void activityProgress() {
    QFETCH(qint64, bytes);
    QFETCH(qint64, done);
    QFETCH(double, progress);
    // The outer parentheses keep the commas of the initializer from being taken for separators of
    // the macro's arguments.
    QCOMPARE((DriveActivity{QString(), QString(), bytes, done}).progress(), progress);
  }

  // A fresh Transfer is neither paused nor canceled, and the state text is compared with its case,
  // so "Paused" does not count.
  void transferStates() {
    Transfer t;
    QVERIFY(!t.paused() && !t.canceled());
    t.state = QStringLiteral("canceled");
    QVERIFY(!t.paused() && t.canceled());
    t.state = QStringLiteral("Paused");
    QVERIFY(!t.paused());
  }

  // All five keys are required, with exact spelling, and each port must be a number from 1 to
  // 65535. The rows put -5, 0, 65536 and 99999999999 in different port fields, so the range check
  // has to cover all three. A carriage return at the end of the line does no harm.
  void startup_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("decodes");
    QTest::newRow("complete, CR at the end")
        << QByteArray(R"({"adminPort":1,"adminToken":"t","pin":"p","port":2,"usbPort":3})"
                      "\r")
        << true;
    QTest::newRow("no usbPort") << QByteArray(R"({"adminPort":1,"adminToken":"t","pin":"p","port":2})")
                                << false;
    QTest::newRow("port as text")
        << QByteArray(R"({"adminPort":1,"adminToken":"t","pin":"p","port":"2","usbPort":3})") << false;
    QTest::newRow("AdminPort spelt otherwise")
        << QByteArray(R"({"AdminPort":1,"adminToken":"t","pin":"p","port":2,"usbPort":3})") << false;
    QTest::newRow("not JSON") << QByteArray("ready") << false;
    QTest::newRow("port -5") << QByteArray(
                                    R"({"adminPort":1,"adminToken":"t","pin":"p","port":-5,"usbPort":3})")
                             << false;
    QTest::newRow("usbPort 99999999999")
        << QByteArray(R"({"adminPort":1,"adminToken":"t","pin":"p","port":2,"usbPort":99999999999})")
        << false;
    QTest::newRow("adminPort 0") << QByteArray(
                                        R"({"adminPort":0,"adminToken":"t","pin":"p","port":2,"usbPort":3})")
                                 << false;
    QTest::newRow("adminPort 65536")
        << QByteArray(R"({"adminPort":65536,"adminToken":"t","pin":"p","port":2,"usbPort":3})") << false;
  }
  // Handles both outcomes: a line that decodes must have been expected to, and a DecodeError must
  // belong to a row marked false.
  void startup() {
    QFETCH(QByteArray, line);
    QFETCH(bool, decodes);
    try {
      const Startup s = decodeStartup(line);
      QVERIFY(decodes);
      // The positions differ from the order of the JSON keys: pin, port, usbPort, adminPort,
      // adminToken.
      QCOMPARE(s, (Startup{QStringLiteral("p"), 2, 3, 1, QStringLiteral("t")}));
    } catch (const DecodeError& e) {
      QVERIFY2(!decodes, qPrintable(e.description));
      // The line carries the admin token, so a description that quoted it would take the token
      // wherever errors are shown.
      QVERIFY(!e.description.contains(QLatin1String("\"t\"")));  // never echoes the line
    }
  }

  // Unsigned fields reach 2^64-1: the digits come from the answer's text, not from a double.
  void unsignedFieldsKeepEveryDigit_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("read");  // the fields read, or "fails"
    // The rest of a ticket object without its opening brace, to be put after a generation and a
    // comma.
    const QByteArray ticket = R"("ticket":"ab","expires":1)";
    // A double has 53 bits of precision and would round this to 2^64, which is out of range.
    QTest::newRow("2^64-1") << QByteArray(R"({"generation":18446744073709551615,)" + ticket + "}")
                            << "18446744073709551615 1";
    // One more than the largest signed 64-bit number, so reading through a signed type would fail
    // here.
    QTest::newRow("2^63") << QByteArray(R"({"generation":9223372036854775808,)" + ticket + "}")
                          << "9223372036854775808 1";
    // expires is a floating-point field and prints with six significant digits, while the
    // generation beside it must keep its final 4.
    QTest::newRow("2^64-2 beside 2^64-1")
        << QByteArray(R"({"generation":18446744073709551614,"ticket":"ab","expires":18446744073709551615})")
        << "18446744073709551614 1.84467e+19";
    QTest::newRow("2^64") << QByteArray(R"({"generation":18446744073709551616,)" + ticket + "}") << "fails";
    // The sign is refused; a wrapping conversion would turn this number into 1.
    QTest::newRow("negative") << QByteArray(R"({"generation":-18446744073709551615,)" + ticket + "}")
                              << "fails";
    // The value is exactly 2^64-1, but written with an exponent it is refused.
    QTest::newRow("with an exponent")
        << QByteArray(R"({"generation":1.8446744073709551615e19,)" + ticket + "}") << "fails";
    QTest::newRow("as a text") << QByteArray(R"({"generation":"18446744073709551615",)" + ticket + "}")
                               << "fails";
    // The reverse of the row above: a large number must not slip through as a string, however its
    // digits are carried.
    QTest::newRow("in a text field") << QByteArray(
                                            R"({"generation":1,"ticket":18446744073709551615,"expires":1})")
                                     << "fails";
    // The ticket holds an escaped quote followed by digits. A scan that took that quote for the
    // end of the string would treat the digits as a number.
    QTest::newRow("digits inside a text stay text")
        << QByteArray("{\"generation\":2,\"ticket\":\"a\\\"18446744073709551615\",\"expires\":1}") << "2 1";
    // JSON keys must be strings, so this is refused as a text and not as a record.
    QTest::newRow("as a key") << QByteArray(R"({18446744073709551615:1,"generation":1,)" + ticket + "}")
                              << "fails";
  }
  void unsignedFieldsKeepEveryDigit() {
    QFETCH(QByteArray, body);
    QFETCH(QString, read);
    try {
      const Ticket t = decodeJson<Ticket>(parseJsonValue(body));
      // Joins both numbers as the table writes them; if a row marked "fails" decodes, this
      // comparison fails, since no pair of numbers reads so.
      QCOMPARE(QString::number(t.generation) + QLatin1Char(' ') + QString::number(t.expires), read);
      // Two tickets occur in the rows that decode: the shared "ab" and the one with the escaped
      // quote.
      QVERIFY(t.ticket == QLatin1String("ab") || t.ticket == QLatin1String("a\"18446744073709551615"));
    } catch (const DecodeError& e) {
      QVERIFY2(read == QLatin1String("fails"), qPrintable(e.description));
    }
  }

  // A state answer's unsigned counters and revision, and a pairing receipt's generation.
  void bigNumbersInTheState() {
    // The numbers are chosen so that a detour through a double would show: 2^64-1 and 2^64-2 would
    // both become 2^64, and 2^63+1 would become 2^63.
    const Overview s = decodeJson<Overview>(parseJsonValue(
        R"({"devices":[],"finderRevision":18446744073709551615,"finderReads":{"served":18446744073709551614,"failed":3},)"
        R"("lastPairing":{"generation":9223372036854775809,"device":"d"}})"));
    QCOMPARE(*s.finderRevision, 18446744073709551615ull);
    QCOMPARE(s.finderReads->value(QStringLiteral("served")), 18446744073709551614ull);
    QCOMPARE(s.finderReads->value(QStringLiteral("failed")), 3ull);
    QCOMPARE(s.lastPairing->generation, 9223372036854775809ull);
    // A task's sizes are signed: beyond that range they fail the answer.
    QVERIFY_THROWS_EXCEPTION(
        DecodeError,
        decodeJson<Overview>(parseJsonValue(
            R"({"devices":[],"tasks":[{"id":"t","device":"d","direction":"incoming","name":"a","size":9223372036854775808,)"
            R"("offset":0,"complete":false,"created":"2026-03-01T12:00:00Z"}]})")));
  }

  void smallAnswers() {
    QCOMPARE(
        decodeJson<Ticket>(parseJsonValue(R"({"generation":1,"ticket":"ab","expires":1767225600})")).expires,
        1767225600.0);
    // A bare null is a valid answer for an optional record and means that there is none.
    QVERIFY(!decodeJson<std::optional<USBTicket>>(parseJsonValue("null")));
    QCOMPARE(decodeJson<std::optional<USBTicket>>(parseJsonValue(R"({"ticket":"cd"})"))->ticket,
             QStringLiteral("cd"));
    // The exception type is also a record: the engine's error object decodes into it, and its text
    // is shown unchanged.
    QCOMPARE(decodeJson<OstraneError>(parseJsonValue(R"({"error":"文件已暂停"})")).errorDescription(),
             QStringLiteral("文件已暂停"));
    // The extra parentheses are needed because the comma between the template arguments would
    // otherwise split the macro's argument.
    QVERIFY((decodeJson<QMap<QString, QString>>(parseJsonValue("{}")).isEmpty()));
    const TransferLocation l =
        decodeJson<TransferLocation>(parseJsonValue(R"({"complete":true,"id":"x","path":"/a"})"));
    QVERIFY(l.complete && !l.state && l.path == QStringLiteral("/a"));
    // Compares bytes, so the key order, the compact form and the unescaped blank and angle
    // brackets are all fixed.
    QCOMPARE(OfferBatch({QStringLiteral("d"), {QStringLiteral("/a b"), QStringLiteral("/<c>")}}).encoded(),
             QByteArray(R"({"device":"d","paths":["/a b","/<c>"]})"));
  }

  // FinderEntry: the derived values the history screen shows.
  void finderEntries_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<qint64>("status");
    // An invalid variant means that the entry has no reason, which is not the same as an empty
    // one.
    QTest::addColumn<QVariant>("reason");
    QTest::addColumn<bool>("resolved");
    QTest::addColumn<bool>("failed");
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QString>("label");
    // A GET without a reason is legacy, and a legacy or resolved entry does not count as failed.
    // For the label, resolved comes first, then a legacy entry with a failing status, then a known
    // reason, then the status.
    QTest::newRow("PUT 201") << "PUT" << qint64(201) << QVariant() << false << false << false << "";
    QTest::newRow("PUT 500") << "PUT" << qint64(500) << QVariant() << false << true << false
                             << "请求失败（500）";
    QTest::newRow("PUT 500 resolved")
        << "PUT" << qint64(500) << QVariant() << true << false << false << "已处理";
    QTest::newRow("legacy GET 404") << "GET" << qint64(404) << QVariant() << false << false << true
                                    << "旧版结果未确认";
    QTest::newRow("legacy GET 404 resolved")
        << "GET" << qint64(404) << QVariant() << true << false << true << "已处理";
    QTest::newRow("legacy GET 200") << "GET" << qint64(200) << QVariant() << false << false << true << "";
    QTest::newRow("GET http 403") << "GET" << qint64(403) << QVariant("http") << false << true << false
                                  << "请求失败（403）";
    // The known reason wins over the status, although 500 alone would give the general text.
    QTest::newRow("GET short 500") << "GET" << qint64(500) << QVariant("short") << false << true << false
                                   << "读取字节不完整";
    // A known reason gives a label even when the status is a success and the entry has not failed.
    QTest::newRow("GET missing 200") << "GET" << qint64(200) << QVariant("missing") << false << false << false
                                     << "手机上找不到文件";
    QTest::newRow("GET unknown reason 200")
        << "GET" << qint64(200) << QVariant("odd") << false << false << false << "";
    // An empty reason is still a reason, so the entry is not legacy and counts as failed.
    QTest::newRow("GET empty reason 404")
        << "GET" << qint64(404) << QVariant("") << false << true << false << "请求失败（404）";
    // The method is compared with its case: "get" is not the legacy GET.
    QTest::newRow("lower-case get 404")
        << "get" << qint64(404) << QVariant() << false << true << false << "请求失败（404）";
    QTest::newRow("negative status") << "PUT" << qint64(-3) << QVariant() << false << false << false << "";
  }
  void finderEntries() {
    QFETCH(QString, method);
    QFETCH(qint64, status);
    QFETCH(QVariant, reason);
    QFETCH(bool, resolved);
    QFETCH(bool, failed);
    QFETCH(bool, legacy);
    QFETCH(QString, label);
    FinderEntry e;
    e.method = method;
    e.status = status;
    e.resolved = resolved;
    // Left unset for an invalid variant, since legacyRead() depends on whether a reason is
    // present.
    if (reason.isValid()) e.reason = reason.toString();
    QCOMPARE(e.failed(), failed);
    QCOMPARE(e.legacyRead(), legacy);
    QCOMPARE(e.resultLabel(), label);
    QCOMPARE(e.direction(),
             method == QLatin1String("PUT") ? QStringLiteral("Mac → 手机") : QStringLiteral("Mac 读取"));
  }

  void finderFileNames() {
    FinderEntry e;
    // A slash at the end is ignored, so "/DCIM/" gives "DCIM"; the root has no last part and gives
    // "/" itself.
    for (const auto& [path, name] : QList<std::pair<QString, QString>>{
             {"/DCIM/Camera/a.jpg", "a.jpg"}, {"/DCIM/", "DCIM"}, {"/", "/"}, {"/a", "a"}}) {
      e.path = path;
      QCOMPARE(e.fileName(), name);
    }
  }

  void finderHistoryIsAllOrNothing() {
    // A complete entry with a null reason and an unknown key, neither of which may hinder
    // decoding.
    const QByteArray good =
        R"({"id":"i","group":"g","owner":"o","deviceName":"n","path":"/a","method":"PUT","start":"2026-03-01T12:00:00Z",)"
        R"("end":"2026-03-01T12:00:01.25+08:00","status":201,"staged":false,"resolved":false,"reason":null,"more":1})";
    const QList<FinderEntry> list = decodeJson<QList<FinderEntry>>(parseJsonValue("[" + good + "]"));
    QCOMPARE(list.size(), 1);
    QVERIFY(!list[0].reason);
    QByteArray noStaged = good;
    // Takes the comma out with the key, so the text stays valid JSON and fails only because the
    // field is missing.
    noStaged.replace(R"("staged":false,)", "");
    QVERIFY_THROWS_EXCEPTION(
        DecodeError, decodeJson<QList<FinderEntry>>(parseJsonValue("[" + good + "," + noStaged + "]")));
    QByteArray noZone = good;
    // Changes start alone, because the end time does not contain this text. The failure then comes
    // from the date check, hence the other exception type.
    noZone.replace("12:00:00Z", "12:00:00");
    QVERIFY_THROWS_EXCEPTION(OstraneError,
                             decodeJson<QList<FinderEntry>>(parseJsonValue("[" + noZone + "]")));
  }
};

QTEST_GUILESS_MAIN(RecordsTest)
#include "records_test.moc"
