// Dates and sizes as the windows show them: Chinese forms under any process locale (the test runs
// under LANG=C.UTF-8 and also switches Qt's default locale), and the size steps at each unit's
// rounding edge.
#include "app/display_format.hpp"

#include <QtTest>

using namespace ostrane::display;

class DisplayFormatTest : public QObject {
  Q_OBJECT

 private slots:
  void sizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 字节";
    QTest::newRow("bytes") << qint64(16) << "16 字节";
    QTest::newRow("last byte count") << qint64(999) << "999 字节";
    QTest::newRow("first kilobyte") << qint64(1000) << "1 KB";
    QTest::newRow("kilobytes rounded") << qint64(307200) << "307 KB";
    QTest::newRow("rounds up into megabytes") << qint64(999600) << "1.0 MB";
    QTest::newRow("megabytes") << qint64(1500000) << "1.5 MB";
    QTest::newRow("rounds up into gigabytes") << qint64(999960000) << "1.00 GB";
    QTest::newRow("gigabytes") << qint64(2250000000) << "2.25 GB";
    QTest::newRow("terabytes") << qint64(3000000000000) << "3.00 TB";
  }
  void sizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(byteCount(bytes), text);
  }

  // The same texts whatever locale the process runs in.
  void datesInAnyLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::newRow("C") << "C";
    QTest::newRow("English") << "en_US";
    QTest::newRow("German") << "de_DE";
    QTest::newRow("Chinese") << "zh_CN";
  }
  void datesInAnyLocale() {
    QFETCH(QString, locale);
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    const QDateTime when(QDate(2026, 12, 17), QTime(9, 5, 3));
    const QString abbreviatedShort = dateTime(when, DateStyle::abbreviated, TimeStyle::shortened);
    const QString abbreviatedStandard = dateTime(when, DateStyle::abbreviated, TimeStyle::standard);
    const QString numericShort = dateTime(when.toUTC(), DateStyle::numeric, TimeStyle::shortened);
    const QString size = byteCount(16);
    QLocale::setDefault(before);
    QCOMPARE(abbreviatedShort, QStringLiteral("2026年12月17日 09:05"));
    QCOMPARE(abbreviatedStandard, QStringLiteral("2026年12月17日 09:05:03"));
    // A moment given in UTC is shown in local time.
    QCOMPARE(numericShort, QStringLiteral("2026/12/17 09:05"));
    QCOMPARE(size, QStringLiteral("16 字节"));
  }
};

QTEST_GUILESS_MAIN(DisplayFormatTest)
#include "display_format_test.moc"
