/*
 * Checks how a list of devices becomes sidebar rows, how devices are sorted, and which texts and
 * symbols stand for a connection. Times are set relative to one fixed moment that is also passed
 * in as the present, so the online rule does not depend on the clock. Rows are flattened to short
 * strings before they are compared, and each list is also tried in reverse to show that the input
 * order has no influence on the rows.
 */
#include "app/engine_link/presentation.hpp"

#include <QtTest>

#include <algorithm>

// The sidebar rows, the device order and the online rule.
class PresentationTest : public QObject {
  Q_OBJECT

  const QDateTime now_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

  // A negative secondsAgo puts the last contact in the future. identified is assigned when true
  // and otherwise left as a new Device has it.
  Device dev(const QString& id, const QString& name, double secondsAgo, bool identified = false) const {
    Device d;
    d.id = id;
    d.name = name;
    d.lastSeen = now_.addMSecs(-qint64(secondsAgo * 1000));
    if (identified) d.identified = true;
    return d;
  }

  // "label[older ids]" per row, e.g. "Pixel[c,b]".
  static QStringList describe(const QList<SidebarDevice>& rows) {
    QStringList out;
    for (const SidebarDevice& r : rows) {
      QStringList older;
      for (const Device& d : r.older) older.append(d.id);
      out.append(r.label + (older.isEmpty()
                                ? QString()
                                : QLatin1Char('[') + older.join(QLatin1Char(',')) + QLatin1Char(']')));
    }
    return out;
  }

 private slots:
  void rows_data() {
    QTest::addColumn<QList<Device>>("devices");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("no devices") << QList<Device>{} << QStringList{};
    // When a name has more than one row, each label gets " · " and the first six characters of the
    // id: "aaaaaaaa2" gives "Pixel · aaaaaa". The ids also set the order of such rows.
    QTest::newRow("two current of one name: labelled, by id")
        << QList<Device>{dev("bbbbbbbb1", "Pixel", 3), dev("aaaaaaaa2", "Pixel", 3)}
        << QStringList{"Pixel · aaaaaa", "Pixel · bbbbbb"};
    // The device seen 1 s ago keeps the row. The two stale ones go beneath it, 50 s before 100 s,
    // and since one row remains for the name it gets no id.
    QTest::newRow("one online, two stale folded, later seen first")
        << QList<Device>{dev("s1", "Pixel", 100), dev("on", "Pixel", 1), dev("s2", "Pixel", 50)}
        << QStringList{"Pixel[s2,s1]"};
    QTest::newRow("three stale: the last seen stands for them")
        << QList<Device>{dev("s1", "Pixel", 300), dev("s2", "Pixel", 100), dev("s3", "Pixel", 200)}
        << QStringList{"Pixel[s3,s1]"};
    // Identified devices keep rows of their own even when offline. The plain one goes under idb,
    // seen 100 s ago, and not under ida, seen 200 s ago, although ida comes first by id.
    QTest::newRow("two identified offline, one plain folded under the first")
        << QList<Device>{dev("idb", "Pixel", 100, true), dev("ida", "Pixel", 200, true),
                         dev("plain", "Pixel", 50)}
        << QStringList{"Pixel · ida", "Pixel · idb[plain]"};
    QTest::newRow("names differing in case are two groups")
        << QList<Device>{dev("a", "pixel", 1), dev("b", "Pixel", 1)} << QStringList{"pixel", "Pixel"};
    // The first name uses the single character é, the second an e with a combining accent. A plain
    // QString comparison would tell them apart; here they share a group, so both get an id, while
    // each label keeps its own spelling.
    QTest::newRow("canonically equal names are one group")
        << QList<Device>{dev("a", QString::fromUtf8("Caf\u00e9"), 1),
                         dev("b", QString::fromUtf8("Cafe\u0301"), 1)}
        << QStringList{QString::fromUtf8("Caf\u00e9 · a"), QString::fromUtf8("Cafe\u0301 · b")};
    QTest::newRow("numeric order of names")
        << QList<Device>{dev("a", "x10", 1), dev("b", "x2", 1), dev("c", "x1", 1)}
        << QStringList{"x1", "x2", "x10"};
    QTest::newRow("a short id is appended whole")
        << QList<Device>{dev("abc", "P", 1), dev("abcdefgh", "P", 1)} << QStringList{"P · abc", "P · abcdef"};
    // The limit itself is already offline: an age of 18 s folds the device under the one seen 17.9
    // s ago.
    QTest::newRow("exactly 18 s ago is offline; 17.9 s online")
        << QList<Device>{dev("old", "P", 18), dev("new", "P", 17.9)} << QStringList{"P[old]"};
    // An age of -30 s lies below the limit as well. Both devices are online, so neither is folded
    // and both labels carry an id.
    QTest::newRow("a future last-seen counts as online")
        << QList<Device>{dev("future", "P", -30), dev("b", "P", 5)} << QStringList{"P · b", "P · future"};
  }
  void rows() {
    QFETCH(QList<Device>, devices);
    QFETCH(QStringList, rows);
    const QList<SidebarDevice> made = SidebarDevice::rows(devices, now_);
    QCOMPARE(describe(made), rows);
    // Whatever order the engine lists them in.
    std::reverse(devices.begin(), devices.end());
    QCOMPARE(describe(SidebarDevice::rows(devices, now_)), rows);
  }

  void deviceOrder_data() {
    QTest::addColumn<QList<Device>>("devices");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("x2 before x10") << QList<Device>{dev("1", "x10", 0), dev("2", "x2", 0)}
                                   << QStringList{"2", "1"};
    QTest::newRow("equal names by id")
        << QList<Device>{dev("b", "Same", 0), dev("a", "Same", 0)} << QStringList{"a", "b"};
    // Case is ignored when sorting, so the ids decide between these three. Grouping into rows is
    // stricter: there "pixel" and "Pixel" stay apart.
    QTest::newRow("names equal but for case still in one order")
        << QList<Device>{dev("b", "phone", 0), dev("a", "Phone", 0), dev("c", "PHONE", 0)}
        << QStringList{"a", "b", "c"};
    // Runs of digits compare as numbers, giving 9, 10, 100, where a comparison by character would
    // put "Phone 9" last.
    QTest::newRow("letters before numbers? no: by value")
        << QList<Device>{dev("1", "Phone 100", 0), dev("2", "Phone 9", 0), dev("3", "Phone 10", 0)}
        << QStringList{"2", "3", "1"};
  }
  void deviceOrder() {
    QFETCH(QList<Device>, devices);
    QFETCH(QStringList, ids);
    // Sorts the list in place, which works on the test's own copy of the data row.
    sortInDeviceOrder(devices);
    QStringList got;
    for (const Device& d : devices) got.append(d.id);
    QCOMPARE(got, ids);
  }

  void connectionTexts() {
    QCOMPARE(connectionTitle(DeviceConnection::offline), QStringLiteral("等待手机上线"));
    QCOMPARE(connectionTitle(DeviceConnection::verifying), QStringLiteral("等待确认连接"));
    QCOMPARE(connectionTitle(DeviceConnection::wifi), QStringLiteral("Wi-Fi 在线"));
    QCOMPARE(connectionTitle(DeviceConnection::usb), QStringLiteral("USB 已连接"));
    QCOMPARE(connectionSymbol(DeviceConnection::usb), QStringLiteral("cable.connector"));
    QCOMPARE(connectionSymbol(DeviceConnection::offline), QStringLiteral("circle"));
  }
};

QTEST_GUILESS_MAIN(PresentationTest)
#include "presentation_test.moc"
