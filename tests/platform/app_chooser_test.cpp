// Choosing the application that opens a file, on a private session bus where no desktop portal
// runs: the failure says in Chinese what failed, then what the bus or the system said.
#include "platform/app_chooser.hpp"

#include <QCoroTask>
#include <QTemporaryDir>
#include <QtTest>

#include "tests/support/await_task.hpp"
#include "tests/support/private_bus.hpp"

class AppChooserTest : public QObject {
  Q_OBJECT
  PrivateBus bus;

 private slots:
  void initTestCase() { QVERIFY(bus.start()); }

  void failuresAreExplained_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("lead");
    QTest::addColumn<QString>("detail");
    QTest::newRow("no portal on the bus") << true << "无法选择打开「%1」的应用。"
                                          << "org.freedesktop.portal.Desktop";
    QTest::newRow("file gone") << false << "无法读取「%1」。" << QString::fromLocal8Bit(strerror(ENOENT));
  }
  void failuresAreExplained() {
    QFETCH(bool, exists);
    QFETCH(QString, lead);
    QFETCH(QString, detail);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a b.txt"));
    if (exists) {
      QFile file(path);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const std::optional<QString> failure = awaitTask(ostrane::platform::openWithChosenApplication(path));
    QVERIFY(failure);
    QVERIFY2(failure->startsWith(lead.arg(path)), qPrintable(*failure));
    QVERIFY2(failure->mid(lead.arg(path).size()).contains(detail), qPrintable(*failure));
  }
};

QTEST_GUILESS_MAIN(AppChooserTest)
#include "app_chooser_test.moc"
