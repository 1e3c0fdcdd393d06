/*
 * Feeds parseProcessId a table of texts and compares each result with the expected process id, an
 * empty result counting as 0.
 */
#include "installer/installer.hpp"

#include <QTest>

using ostrane::installer::parseProcessId;

class InstallerArgumentsTest : public QObject {
  Q_OBJECT
 private slots:
  void processId_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pid");  // 0: refused
    QTest::newRow("plain") << "4242" << 4242;
    QTest::newRow("smallest") << "2" << 2;
    QTest::newRow("plus sign") << "+17" << 17;
    QTest::newRow("leading zeros") << "0007" << 7;
    QTest::newRow("largest") << "2147483647" << 2147483647;
    // A well-formed number is still refused below 2, so 1 and 0 fail on range, not on syntax.
    QTest::newRow("one") << "1" << 0;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("negative") << "-7" << 0;
    // One above the largest 32-bit signed value, 2147483647, so it must be refused rather than
    // wrap to a negative id.
    QTest::newRow("beyond 32 bits") << "2147483648" << 0;
    QTest::newRow("far beyond") << "99999999999999999999" << 0;
    QTest::newRow("letters") << "12a" << 0;
    QTest::newRow("blank") << " 12" << 0;
    QTest::newRow("sign alone") << "+" << 0;
    QTest::newRow("two signs") << "+-5" << 0;
    QTest::newRow("empty") << "" << 0;
    // Arabic-Indic digits for 12: Unicode counts them as digits, but only ASCII ones may pass.
    QTest::newRow("other digits") << QString::fromUtf8("١٢") << 0;
  }
  void processId() {
    QFETCH(QString, text);
    QFETCH(int, pid);
    const auto parsed = parseProcessId(text);
    QCOMPARE(parsed.value_or(0), pid);
  }
};

QTEST_GUILESS_MAIN(InstallerArgumentsTest)
#include "installer_arguments_test.moc"
