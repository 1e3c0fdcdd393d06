// Dates and sizes as the windows show them: Chinese forms under any process locale (the test runs
// under LANG=C.UTF-8 and also switches Qt's default locale), and the size steps at each unit's
// rounding edge. Texts from outside without reordering controls and with bounded runs of marks.
#include "app/display_format.hpp"

#include <QtTest>

using namespace ostrane::display;

// Checks the display helpers row by row against exact texts: sizes at the edges between units,
// dates under several default locales, and outside texts with control characters and combining
// marks. Each _data function fills the table for the test of the same name. The date test changes
// Qt's process-wide default locale and has to put it back before it compares.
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
    // Units step by 1000: 307200 / 1000 = 307.2, shown without decimals. Steps of 1024 would give
    // 300.
    QTest::newRow("kilobytes rounded") << qint64(307200) << "307 KB";
    // 999.6 KB would round to 1000 KB, so the next unit is taken: 0.9996 MB, shown as 1.0.
    QTest::newRow("rounds up into megabytes") << qint64(999600) << "1.0 MB";
    QTest::newRow("megabytes") << qint64(1500000) << "1.5 MB";
    // 999.96 MB would round to 1000.0 at one decimal, so it moves up to gigabytes, which show two.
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
    // Restored before the first QCOMPARE, because a failed comparison leaves the function at once
    // and later rows would start under the wrong default.
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    // Hour, minute and second have one digit each, so missing zero padding would show.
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

  void untrustedTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    const QString acute = QStringLiteral("\u0301");
    QTest::newRow("plain") << QStringLiteral("小米 14 Pro") << QStringLiteral("小米 14 Pro");
    QTest::newRow("right-to-left override")
        << QStringLiteral("\u202E3gpj.exe 手机") << QStringLiteral("3gpj.exe 手机");
    QTest::newRow("every reordering control")
        << QStringLiteral("a\u200E\u200F\u061C\u202A\u202B\u202C\u202D\u202E\u2066\u2067\u2068\u2069b")
        << QStringLiteral("ab");
    QTest::newRow("right-to-left letters stay")
        << QStringLiteral("\u05D0\u05D1 1") << QStringLiteral("\u05D0\u05D1 1");
    // Two marks are below the limit of four, so ordinary stacked accents stay.
    QTest::newRow("Vietnamese keeps its two marks")
        << QStringLiteral("Vie\u0323\u0302t") << QStringLiteral("Vie\u0323\u0302t");
    QTest::newRow("a run cut to four") << "e" + acute.repeated(4000) + "x"
                                       << "e" + acute.repeated(4) + "x";
    // The count starts again at each base letter: 6 and 6 become 4 and 4, not 4 and 0.
    QTest::newRow("each run on its own") << "a" + acute.repeated(6) + "b" + acute.repeated(6)
                                         << "a" + acute.repeated(4) + "b" + acute.repeated(4);
    // Each of these marks takes two UTF-16 units, so a limit counted in units would keep two marks
    // instead of four.
    QTest::newRow("marks outside the basic plane")
        << QStringLiteral("a") + QString(QStringLiteral("\U0001D167")).repeated(9)
        << QStringLiteral("a") + QString(QStringLiteral("\U0001D167")).repeated(4);
    QTest::newRow("emoji stay whole")
        << QStringLiteral("\U0001F600 手机") << QStringLiteral("\U0001F600 手机");
    // Half a surrogate pair passes through unchanged, and the letter after it is not swallowed.
    QTest::newRow("a lone surrogate stays") << QString(QChar(0xD83D)) + "x" << QString(QChar(0xD83D)) + "x";
  }
  void untrustedTexts() {
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(untrustedText(text), shown);
  }
};

QTEST_GUILESS_MAIN(DisplayFormatTest)
#include "display_format_test.moc"
