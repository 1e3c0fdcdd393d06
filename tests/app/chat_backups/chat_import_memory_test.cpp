// An export's import takes at most the export's size plus 64 MiB of memory, whatever the export
// holds: the peak of the backup program, run on a folder with one export of about 24 MB.

#include "chat_store_fixtures.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

using namespace fixtures;

namespace {

constexpr qint64 exportSize = 24'000'000;

// An export whose messages array repeats `message(i)` until the export is about exportSize bytes.
QByteArray exportOf(const std::function<QByteArray(int)>& message, const QByteArray& members = {}) {
  QByteArray text = R"({"chatlab":{},"meta":{"platform":"wechat","name":"chat","ownerId":"wxid_owner"},)";
  if (!members.isEmpty()) text += R"("members":)" + members + ",";
  text += R"("messages":[)";
  text.reserve(exportSize + 4096);
  for (int i = 0; text.size() < exportSize; ++i) {
    if (i > 0) text += ',';
    text += message(i);
  }
  text += "]}";
  return text;
}

// A JSON array of about `size` bytes of small objects.
QByteArray smallObjects(qsizetype size) {
  QByteArray text = "[";
  while (text.size() < size) text += R"({"a":0},)";
  text.back() = ']';
  return text;
}

QByteArray shortMessage(int i) {
  return R"({"sender":"s","timestamp":)" + QByteArray::number(1700000000 + i) + R"(,"type":0})";
}

}  // namespace

class ChatImportMemoryTest : public QObject {
  Q_OBJECT

  QTemporaryDir box;

  struct Run {
    int status = -1;
    long peakKiB = -1;
    QByteArray output;  // what it printed but its peak
  };

  // The backup program on the folder, in a process of its own: its exit status, output and peak
  // memory.
  Run backup(const QString& folder) {
    QProcess helper;
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(QCoreApplication::applicationDirPath() + "/chat_backup_run",
                 {"--peak", box.filePath("store"), "transcript", folder});
    Run run;
    if (!helper.waitForFinished(240000) || helper.exitStatus() != QProcess::NormalExit) return run;
    run.status = helper.exitCode();
    for (const QByteArray& line : helper.readAll().trimmed().split('\n')) {
      if (line.startsWith("peak=")) run.peakKiB = line.mid(5).toLong();
      else run.output += line;
    }
    return run;
  }

 private slots:
  void init() {
    QVERIFY(box.isValid());
    std::filesystem::remove_all(QFile::encodeName(box.filePath("store")).toStdString());
  }

  void peakStaysWithinTheExportsSize_data() {
    QTest::addColumn<QByteArray>("kind");
    QTest::addColumn<QByteArray>("outcome");
    // Empty messages: the count of messages says nothing about the room the import needs.
    QTest::newRow("empty messages") << QByteArray("empty") << QByteArray("聊天导出缺少发送者、日期或类型");
    // Short messages, each with a key of its own: as many keys as a valid export of this size holds.
    QTest::newRow("short distinct messages") << QByteArray("short") << QByteArray("entries=");
    // Parts read by Qt's parser ("members"; a message in a form the quick reader leaves to it) that
    // are 15 MB of small objects.
    QTest::newRow("members of small objects")
        << QByteArray("members") << QByteArray("聊天导出中的“members”结构过于复杂，无法导入");
    QTest::newRow("message of small objects, read by Qt")
        << QByteArray("message") << QByteArray("聊天导出中的一条消息结构过于复杂，无法导入");
    // "meta" and "members" each just within the 16 MiB a part may take, and a valid message.
    QTest::newRow("meta and members at their bound") << QByteArray("parts") << QByteArray("entries=1");
  }
  void peakStaysWithinTheExportsSize() {
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizers' own memory hides the import's");
#endif
    QFETCH(QByteArray, kind);
    QFETCH(QByteArray, outcome);
    const QString folder = box.filePath(QString::fromLatin1(kind));
    constexpr qsizetype partSize = 15'000'000;
    QByteArray text;
    if (kind == "empty") {
      text = exportOf([](int) { return QByteArray("{}"); });
    } else if (kind == "short") {
      text = exportOf(shortMessage);
    } else if (kind == "members") {
      text = exportOf(shortMessage, smallObjects(partSize));
    } else if (kind == "parts") {
      const qsizetype bound = 16 << 20;
      text = "{\"chatlab\":{},\"meta\":{\"platform\":\"wechat\",\"name\":\"chat\",\"x\":\"" +
             QByteArray(bound - 64, 'x') + "\"},\"members\":[\"" + QByteArray(bound - 8, 'y') +
             "\"],\"messages\":[{\"sender\":\"a\",\"timestamp\":1,\"type\":0}]}";
    } else {
      // A lone surrogate's escape is left to Qt's parser.
      text = exportOf([](int i) -> QByteArray {
        if (i > 0) return shortMessage(i);
        return R"({"sender":"\ud800","timestamp":1,"type":0,"extra":)" + smallObjects(partSize) + "}";
      });
    }
    writeFile(folder + "/export.json", text);

    const Run run = backup(folder);
    QVERIFY2(run.peakKiB > 0, run.output.constData());
    if (outcome.startsWith("entries=")) {
      QCOMPARE(run.status, 0);
      QCOMPARE(run.output,
               outcome == "entries=" ? "entries=" + QByteArray::number(text.count('{') - 3) : outcome);
    } else {
      QCOMPARE(run.status, 1);
      QVERIFY2(run.output.contains(outcome), run.output.constData());
    }
    const qint64 bound = (text.size() >> 10) + (64 << 10);
    QVERIFY2(run.peakKiB <= bound,
             qPrintable(QString("peak %1 KiB, bound %2 KiB").arg(run.peakKiB).arg(bound)));
    qInfo("%s: %lld bytes, peak %ld KiB", kind.constData(), static_cast<long long>(text.size()), run.peakKiB);
  }

  void cleanupTestCase() { std::filesystem::remove_all(QFile::encodeName(box.path()).toStdString()); }
};

QTEST_GUILESS_MAIN(ChatImportMemoryTest)
#include "chat_import_memory_test.moc"
