// Reveal and open-folder requests through org.freedesktop.FileManager1 on a private session bus,
// and the default-handler fallback when no file manager owns that name.
#include "platform/file_manager.hpp"

#include <QCoroTask>
#include <QtTest>

#include "tests/support/await_task.hpp"
#include "tests/support/fake_file_manager.hpp"
#include "tests/support/private_bus.hpp"

using ostrane::platform::DesktopFileManager;
using ostrane::platform::PlatformError;

// Every test gets its DesktopFileManager from manager(), whose opener only records URLs in opened
// and answers openerResult. That shows which route a request took: calls in the fake mean the bus
// was used, and an entry in opened means the fallback was.
class FileManagerTest : public QObject {
  Q_OBJECT
  PrivateBus bus;
  QList<QUrl> opened;
  // What the recording opener answers; false plays a default handler that refuses.
  bool openerResult = true;

  // The opener captures this, so the manager must not outlive the test object.
  DesktopFileManager manager() {
    return DesktopFileManager([this](const QUrl& url) {
      opened.append(url);
      return openerResult;
    });
  }
  // Puts both requests behind one task type, so that a data row can choose between them. The path
  // is taken by value, so the coroutine keeps its own copy while suspended; fm is a reference and
  // must live until awaitTask returns.
  static QCoro::Task<void> run(DesktopFileManager& fm, bool item, QString path) {
    if (item) co_await fm.showItem(path);
    else co_await fm.showFolder(path);
  }

 private slots:
  void initTestCase() { QVERIFY(bus.start()); }
  // QtTest runs all rows on one object, and the fallback test leaves openerResult false at the end
  // of each row. Without this reset its next row would fail at its first request.
  void init() {
    opened.clear();
    openerResult = true;
  }

  void callsTheFileManager_data() {
    QTest::addColumn<bool>("item");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("uri");
    // The "%2F" here is literal text in the folder's name, not an escape, so its percent sign is
    // itself encoded: "%2FPixel" becomes "%252FPixel". A folder's URI also gains a closing slash.
    QTest::newRow("folder")
        << false << "/run/user/0/gvfs/dav:host=127.0.0.1,port=5,ssl=false,prefix=%2FPixel"
        << "ShowFolders"
        << "file:///run/user/0/gvfs/dav:host=127.0.0.1,port=5,ssl=false,prefix=%252FPixel/";
    QTest::newRow("folder with a trailing slash") << false << "/tmp/a b/"
                                                  << "ShowFolders"
                                                  << "file:///tmp/a%20b/";
    QTest::newRow("folder named in Chinese") << false << "/tmp/小米 手机"
                                             << "ShowFolders"
                                             << "file:///tmp/%E5%B0%8F%E7%B1%B3%20%E6%89%8B%E6%9C%BA/";
    QTest::newRow("item") << true << "/tmp/DCIM/a b.jpg"
                          << "ShowItems"
                          << "file:///tmp/DCIM/a%20b.jpg";
    // Dot components are resolved in the text alone: "x/.." cancels out and "./" drops, though the
    // test creates none of these folders.
    QTest::newRow("item with dot components") << true << "/tmp/x/../DCIM/./a.jpg"
                                              << "ShowItems"
                                              << "file:///tmp/DCIM/a.jpg";
  }
  void callsTheFileManager() {
    QFETCH(bool, item);
    QFETCH(QString, path);
    QFETCH(QString, method);
    QFETCH(QString, uri);
    FakeFileManager fake;
    QVERIFY(fake.start());
    auto fm = manager();
    awaitTask(run(fm, item, path));
    const auto calls = fake.calls();
    QCOMPARE(calls.size(), 1);
    QCOMPARE(calls[0].method, method);
    QCOMPARE(calls[0].uris, QStringList{uri});
    QCOMPARE(calls[0].startupId, QString());
    // The request must take one route, not both.
    QVERIFY(opened.isEmpty());
  }

  // A file manager that answers with an error: its text reaches the caller after a sentence of what
  // failed, and the default handler is not tried behind its back.
  void refusalIsThrownWithItsText() {
    FakeFileManager fake;
    QVERIFY(fake.start());
    fake.refuseWith(QStringLiteral("The folder is not accessible"));
    auto fm = manager();
    try {
      awaitTask(run(fm, false, QStringLiteral("/tmp")));
      QFAIL("no error");
    } catch (const PlatformError& e) {
      QCOMPARE(e.message(), QStringLiteral("文件管理器无法显示「/tmp」。The folder is not accessible"));
    }
    QVERIFY(opened.isEmpty());
  }

  void withoutFileManagerTheFolderOpensWithTheDefaultHandler_data() {
    QTest::addColumn<bool>("item");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QUrl>("folder");
    QTest::addColumn<QString>("shown");
    // The trailing slash is dropped from the opened URL and from the path shown in the error.
    QTest::newRow("folder") << false << "/tmp/a b/" << QUrl::fromLocalFile("/tmp/a b") << "/tmp/a b";
    // The opener gets the parent folder, /tmp/DCIM, while the error still names the item that was
    // asked for.
    QTest::newRow("item: its folder")
        << true << "/tmp/DCIM/a.jpg" << QUrl::fromLocalFile("/tmp/DCIM") << "/tmp/DCIM/a.jpg";
  }
  void withoutFileManagerTheFolderOpensWithTheDefaultHandler() {
    QFETCH(bool, item);
    QFETCH(QString, path);
    QFETCH(QUrl, folder);
    QFETCH(QString, shown);
    auto fm = manager();
    awaitTask(run(fm, item, path));
    QCOMPARE(opened, QList<QUrl>{folder});

    // The default handler refusing too is an error: what failed in Chinese, then what the bus said
    // (the private bus has no FileManager1 service).
    openerResult = false;
    try {
      awaitTask(run(fm, item, path));
      QFAIL("no error");
    } catch (const PlatformError& e) {
      const QString lead = QStringLiteral("没有可用的文件管理器来显示「%1」。").arg(shown);
      QVERIFY2(e.message().startsWith(lead), qPrintable(e.message()));
      // The search starts after the Chinese sentence, so the service name has to come from the
      // appended description.
      QVERIFY2(e.message().mid(lead.size()).contains(QLatin1String("org.freedesktop.FileManager1")),
               qPrintable(e.message()));
    }
  }
};

QTEST_GUILESS_MAIN(FileManagerTest)
#include "file_manager_test.moc"
