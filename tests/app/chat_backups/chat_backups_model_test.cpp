// The chat backup model: start and the periodic backup, notices, sources, filter reactions,
// locate, deletion, copy paths and preview.

#include "app/chat_backups/chat_backups.hpp"
#include "chat_store_fixtures.hpp"
#include "platform/file_manager.hpp"
#include "tests/support/await_task.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <qcoro/qcorosignal.h>

using namespace ostrane::chat;
using namespace fixtures;
using namespace std::chrono_literals;

// Runs ChatBackups against real files in a temporary directory and against QSettings. A test
// typically seeds the settings and source folders, builds a model through makeModel, drives it
// with start(), backup() or add(), and checks its notice, counts and stored settings. Settings
// have to be written before start(), which reads the source list. The pause between periodic
// passes goes through FakeSleeper, so a new entry in its calls marks the end of a pass and
// release() lets the next one begin.
Q_DECLARE_METATYPE(std::shared_ptr<std::exception>)

namespace {

// A sleeper that only the test ends.
class FakeSleeper : public QObject {
  Q_OBJECT
 public:
  // One entry per sleep, in order. Tests wait for this list to grow to know that a pass has ended.
  QList<std::chrono::milliseconds> calls;
  // What working() said as each sleep began, at the same index as in calls.
  QList<bool> workingAtCall;
  // Not owned. makeModel points it at the model it has just built.
  const ChatBackups* model = nullptr;

  // The returned function keeps a pointer to this object, so the sleeper has to outlive every
  // model it is given to. Here it is a member of the test class, while the models are locals of
  // the tests.
  ChatBackups::Sleeper function() {
    return [this](std::chrono::milliseconds d) { return sleep(this, d); };
  }
  // Wakes only a sleep that is already waiting, because a signal emitted earlier is not
  // remembered. Tests therefore wait for calls to grow before they release.
  void release() { emit released(); }

 signals:
  void released();

 private:
  // A static coroutine taking the sleeper as a parameter: parameters are copied into the
  // coroutine's frame, whereas a lambda's captures would live only as long as the lambda object.
  // The body runs at once up to the co_await, so both lists are filled before the caller goes on.
  static QCoro::Task<void> sleep(FakeSleeper* self, std::chrono::milliseconds d) {
    self->calls.append(d);
    self->workingAtCall.append(self->model && self->model->working());
    co_await qCoro(self, &FakeSleeper::released);
  }
};

// Records the items it is asked to show.
class RecordingFiles : public ostrane::platform::FileManager {
 public:
  QStringList items;
  QCoro::Task<void> showFolder(QString) override { return done(); }
  // Not a coroutine itself, so the path is recorded during the call, before anything awaits the
  // task.
  QCoro::Task<void> showItem(QString path) override {
    items.append(path);
    return done();
  }
  QCoro::Task<void> refreshWindows(QString) override { return done(); }

 private:
  static QCoro::Task<void> done() { co_return; }
};

// Builds the value kept under "chatBackupSources", with every folder as an attachment source. It
// serves both to seed the settings and as the expected value after a removal, where the bytes are
// compared, so the compact form matters.
QByteArray sourcesJson(const QStringList& folders) {
  QJsonArray array;
  for (const QString& folder : folders)
    array.append(
        BackupSource{QUrl::fromLocalFile(folder), ArchiveSource::attachments, std::nullopt}.toJson());
  return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

}  // namespace

class ChatBackupsModelTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> box;
  // Shared by all tests; init() empties its lists so that each test counts sleeps from zero.
  FakeSleeper sleeper;
  QString path(const QString& p) const { return box->filePath(p); }

  // Builds a model whose store lies in the temporary directory. Without a file manager from the
  // caller it gets a recorder of its own, so no test opens a real window. The model is not
  // started, which leaves a test free to call start() when its settings are ready.
  std::unique_ptr<ChatBackups> makeModel(ostrane::chat::StoreHooks hooks = {},
                                         std::shared_ptr<ostrane::platform::FileManager> files = {}) {
    ChatBackups::Dependencies deps;
    deps.storeRoot = path("store");
    deps.hooks = std::move(hooks);
    deps.sleep = sleeper.function();
    deps.fileManager = files ? files : std::make_shared<RecordingFiles>();
    auto model = std::make_unique<ChatBackups>(std::move(deps));
    sleeper.model = model.get();
    return model;
  }

  // Writes two files into a month folder and returns the msg/file folder above it. Later counts
  // build on these two: one more file gives 3 items, three chat messages give 5.
  QString attachmentFolder(const QString& account = "wxid_a") {
    const QString folder = path("xwechat_files/" + account + "/msg/file");
    writeFile(folder + "/2024-05/a.pdf", "a of " + account.toUtf8());
    writeFile(folder + "/2024-05/b.jpg", "b of " + account.toUtf8());
    return folder;
  }

 private slots:
  // QSettings without arguments finds its storage by these two names, so they are set before the
  // first test uses it.
  void initTestCase() {
    QCoreApplication::setOrganizationName("Ostrane");
    QCoreApplication::setApplicationName("Ostrane");
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  }

  // Runs before every test and every data row. Replacing the QTemporaryDir deletes the previous
  // directory, and clearing the settings keeps one test's sources from being loaded by the next.
  void init() {
    box = std::make_unique<QTemporaryDir>();
    QSettings().clear();
    sleeper.calls.clear();
    sleeper.workingAtCall.clear();
  }

  // With the periodic backup on but no sources, a pass still ends in a sleep, yet it leaves no
  // notice. Contrast runWithoutSourcesReportsZero, where an explicit backup() does report.
  void startWithoutSourcesOnlyLoads() {
    QSettings().setValue("chatContinuous", true);
    auto model = makeModel();
    QVERIFY(model->continuous());
    model->start();
    QTRY_COMPARE(sleeper.calls.size(), 1);
    QVERIFY(model->sources().empty());
    QVERIFY(model->notice().isEmpty());  // no run happened
    model->start();                      // once only
    sleeper.release();
    QTRY_COMPARE(sleeper.calls.size(), 2);
    // Exactly two sleeps: one after loading and one after the release. A second loop begun by the
    // second start() would add sleeps of its own.
    QCOMPARE(sleeper.calls, (QList<std::chrono::milliseconds>{60s, 60s}));
  }

  void storedSourcesThatDoNotDecodeGiveNone_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("not json") << QByteArray("nonsense");
    // A valid source, but not wrapped in an array.
    QTest::newRow("not an array") << QByteArray("{\"url\":\"file:///a\",\"mode\":\"attachments\"}");
    // The array is sound, but its element's mode is not one the model knows.
    QTest::newRow("bad element") << QByteArray("[{\"url\":\"file:///a\",\"mode\":\"photos\"}]");
  }
  void storedSourcesThatDoNotDecodeGiveNone() {
    QFETCH(QByteArray, stored);
    QSettings().setValue("chatBackupSources", stored);
    auto model = makeModel();
    model->start();
    QVERIFY(model->sources().empty());
    // Loading leaves the undecodable value as it was instead of overwriting it with an empty list.
    QCOMPARE(QSettings().value("chatBackupSources").toByteArray(), stored);
  }

  void periodicRunsAfterLoadThenSixtySecondsAfterEachRun() {
    const QString folder = attachmentFolder();
    QSettings().setValue("chatBackupSources", sourcesJson({folder}));
    QSettings().setValue("chatContinuous", true);
    auto model = makeModel();
    QSignalSpy working(model.get(), &ChatBackups::workingChanged);
    model->start();
    // Checked without waiting: the sources are there as soon as start() returns.
    QCOMPARE(model->sources().size(), 1u);
    QTRY_COMPARE(sleeper.calls.size(), 1);
    QCOMPARE(sleeper.workingAtCall, QList<bool>{false});  // the sleep starts after the run ended
    // One change to working and one back for the single run.
    QCOMPARE(working.size(), 2);
    QCOMPARE(model->itemCount(), 2);
    // The anchored pattern has to match the whole notice, and the dot does not match a line break,
    // so an added failure line would fail here too.
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern("上次备份 .+ · 新增 2 项"))
                 .match(model->notice())
                 .hasMatch(),
             qPrintable(model->notice()));

    // The second pass meets three files, two of them already stored. The total becomes 3, while
    // the notice counts only the new one.
    writeFile(folder + "/c.txt", "c");
    sleeper.release();
    QTRY_COMPARE(sleeper.calls.size(), 2);
    QCOMPARE(model->itemCount(), 3);
    QVERIFY(model->notice().endsWith(" · 新增 1 项"));

    // Switched off: the next pass only sleeps.
    model->setContinuous(false);
    QCOMPARE(QSettings().value("chatContinuous").toBool(), false);
    sleeper.release();
    QTRY_COMPARE(sleeper.calls.size(), 3);
    // Two changes for each of the two runs; the third pass added none.
    QCOMPARE(working.size(), 4);
  }

  // The missing folder comes first in the list, which shows that a failure does not stop the
  // sources after it. The notice then holds the failure alone, led by the folder's last name,
  // without the usual time and count.
  void failingSourceIsTheOnlyLine() {
    const QString good = attachmentFolder();
    const QString gone = path("elsewhere/msg/file");
    QSettings().setValue("chatBackupSources", sourcesJson({gone, good}));
    auto model = makeModel();
    model->start();
    awaitTask(model->backup());
    QCOMPARE(model->notice(), QStringLiteral("file · 无法读取所选来源目录"));
    QCOMPARE(model->itemCount(), 2);  // the good source went through and the list was reloaded
  }

  // A store that cannot be opened (its folder is a file): the notice says in Chinese what failed
  // before the system's words, for the list at start and for a run.
  void systemFailuresAreNoticedBehindASentence() {
    // With a plain file where the store's folder belongs, anything below it fails with ENOTDIR.
    writeFile(path("store"), "not a folder");
    QSettings().setValue("chatBackupSources", sourcesJson({attachmentFolder()}));
    auto model = makeModel();
    model->start();
    QTRY_COMPARE(sleeper.calls.size(), 1);
    // Taken from the same error category rather than written out, so the expectation follows the
    // system's wording.
    const QString system = QString::fromLocal8Bit(std::generic_category().message(ENOTDIR));
    QCOMPARE(model->notice(), QStringLiteral("无法读取聊天备份。") + system);
    awaitTask(model->backup());
    // Two lines, because two things fail: the source's backup, and then the reading of the list
    // after the run.
    QCOMPARE(model->notice(), QStringLiteral("file · 备份未完成。") + system +
                                  QStringLiteral("\n无法读取聊天备份。") + system);
  }

  // The store's own texts are sentences already; anything else gets the request's sentence.
  void failureDescriptions_data() {
    // Held by shared pointer to the base, so a row can carry any exception without slicing it. The
    // metatype declaration at the top lets QTest store this type.
    QTest::addColumn<std::shared_ptr<std::exception>>("error");
    QTest::addColumn<QString>("shown");
    QTest::newRow("the store's text")
        << std::shared_ptr<std::exception>(std::make_shared<OstraneError>(QStringLiteral("无法打开备份索引")))
        << QStringLiteral("无法打开备份索引");
    QTest::newRow("no room") << std::shared_ptr<std::exception>(
                                    std::make_shared<OutOfRoom>(QStringLiteral("无法创建备份副本")))
                             << QStringLiteral("无法创建备份副本");
    QTest::newRow("system error") << std::shared_ptr<std::exception>(
                                         std::make_shared<std::system_error>(EACCES, std::generic_category()))
                                  << QStringLiteral("备份未完成。") +
                                         QString::fromLocal8Bit(std::generic_category().message(EACCES));
    QTest::newRow("out of memory") << std::shared_ptr<std::exception>(std::make_shared<std::bad_alloc>())
                                   << QStringLiteral("备份未完成。std::bad_alloc");
  }
  void failureDescriptions() {
    QFETCH(std::shared_ptr<std::exception>, error);
    QFETCH(QString, shown);
    // The error arrives as a std::exception reference, so its dynamic type has to decide whether
    // the sentence is put in front.
    QCOMPARE(describeFailure(*error, QStringLiteral("备份未完成。")), shown);
  }

  void runWithoutSourcesReportsZero() {
    auto model = makeModel();
    awaitTask(model->backup());
    QVERIFY(model->notice().startsWith("上次备份 "));
    QVERIFY(model->notice().endsWith(" · 新增 0 项"));
  }

  // Before the second run there are 2 items, and after the deletion 0. A plain difference would be
  // 0 - 2 = -2, but the notice has to say 0.
  void deletionDuringARunNeverCountsBelowZero() {
    const QString folder = attachmentFolder();
    QSettings().setValue("chatBackupSources", sourcesJson({folder}));
    auto model = makeModel();
    model->start();
    awaitTask(model->backup());
    QCOMPARE(model->itemCount(), 2);
    QSet<QString> all;
    for (const auto& item : model->items()) all.insert(item.id);
    // The task is kept rather than awaited, so the deletion is requested while this run is still
    // outstanding.
    auto run = model->backup();
    awaitTask(model->deleteCopies(all));
    awaitTask(std::move(run));
    QCOMPARE(model->itemCount(), 0);
    QVERIFY2(model->notice().endsWith(" · 新增 0 项"), qPrintable(model->notice()));
  }

  // Mode 0 adds attachments and mode 1 chat exports. The hint column marks the one choice that is
  // refused: an account's msg folder taken for attachments. The same folder is accepted for chat
  // exports.
  void addingSources_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("hint");
    QTest::newRow("account msg folder") << 0 << "xwechat_files/wxid_a/msg" << true;
    QTest::newRow("month folder") << 0 << "xwechat_files/wxid_a/msg/file/2024-05" << false;
    QTest::newRow("outside the client folder") << 0 << "exports/attachments" << false;
    QTest::newRow("chat exports anywhere") << 1 << "xwechat_files/wxid_a/msg" << false;
  }
  void addingSources() {
    QFETCH(int, mode);
    QFETCH(QString, folder);
    QFETCH(bool, hint);
    attachmentFolder();
    QDir().mkpath(path(folder));
    auto model = makeModel();
    model->addFolder(mode, path(folder));
    // A refused folder changes nothing but the notice: no source, no periodic backup, no run.
    if (hint) {
      QCOMPARE(model->notice(), QStringLiteral("请选择账号目录下的 msg/file 或其中的年月文件夹。"));
      QVERIFY(model->sources().empty());
      QVERIFY(!model->continuous());
      QVERIFY(!model->working());
      return;
    }
    QCOMPARE(model->sources().size(), 1u);
    QVERIFY(model->continuous());
    QVERIFY(model->working());  // the first run started at once
    // Lets the run finish before the model goes out of scope.
    QTRY_VERIFY(!model->working());
    QCOMPARE(QSettings().value("chatContinuous").toBool(), true);
    const auto stored = QJsonDocument::fromJson(QSettings().value("chatBackupSources").toByteArray()).array();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].toObject().value("mode").toString(),
             mode ? QString("transcript") : QString("attachments"));
    QVERIFY(!stored[0].toObject().contains("bookmark"));
  }

  void duplicateAddStillSwitchesOnAndRuns() {
    const QString folder = attachmentFolder();
    QSettings().setValue("chatBackupSources", sourcesJson({folder}));
    auto model = makeModel();
    model->start();
    // Waits for the pass begun by start() to end, so that working() below can only come from
    // add().
    QTRY_COMPARE(sleeper.calls.size(), 1);
    // The trailing slash makes a different URL for the same folder, which must still count as the
    // stored source.
    model->add(ArchiveSource::attachments, QUrl::fromLocalFile(folder + "/"));
    QCOMPARE(model->sources().size(), 1u);
    QVERIFY(model->continuous());
    QVERIFY(model->working());
    QTRY_VERIFY(!model->working());
    model->add(ArchiveSource::transcript, QUrl::fromLocalFile(folder));  // another mode is another source
    QCOMPARE(model->sources().size(), 2u);
  }

  void removeSourceStoresTheList() {
    const QString folder = attachmentFolder();
    QSettings().setValue("chatBackupSources", sourcesJson({folder, path("other")}));
    auto model = makeModel();
    model->start();
    // A source's id is its mode, a bar and its path. An unknown id leaves the list alone.
    model->removeSource("attachments|/not/there");
    QCOMPARE(model->sources().size(), 2u);
    model->removeSource("attachments|" + folder);
    QCOMPARE(model->sources().size(), 1u);
    // The remaining folder was never created; a source stays listed whether or not its folder
    // exists.
    QCOMPARE(QSettings().value("chatBackupSources").toByteArray(), sourcesJson({path("other")}));
  }

  // Three items span the cases: chat c1 belongs to accounts a and b, while c2 belongs only to the
  // item with an empty account. Each step then changes one filter and checks which of the others
  // survive.
  void filterReactions() {
    auto model = makeModel();
    std::vector<ArchiveItem> items(3);
    items[0].id = "1", items[0].account = "a", items[0].chatID = "c1", items[0].senderID = "s";
    items[1].id = "2", items[1].account = "b", items[1].chatID = "c1";
    items[2].id = "3", items[2].account = "", items[2].chatID = "c2";
    // Loaded through the store to keep the model's own path: write them as rows.
    QDir().mkpath(path("store/Files"));
    {
      // Reading the rows once makes the store create its index, so the inserts below find the
      // table. The scope closes this archive before the file is written directly.
      ChatArchive archive(path("store"));
      QVERIFY(awaitTask(archive.rows()).has_value());
    }
    for (const auto& item : items)
      exec(path("store/index.sqlite"),
           QString("INSERT INTO entries VALUES ('%1','%2','','','','','','','',0,1,0,'%3','%4')")
               .arg(item.id, item.account, item.senderID, item.chatID));
    model->start();
    QTRY_COMPARE(model->itemCount(), 3);

    model->setChat("c1");
    model->setSender("s");
    model->setAccount("b");  // b carries c1: the chat stays, the sender goes
    QCOMPARE(model->chat(), QStringLiteral("c1"));
    QCOMPARE(model->sender(), QString());
    model->setSender("s");
    model->setChat("c1");  // unchanged: no reaction
    QCOMPARE(model->sender(), QStringLiteral("s"));
    model->setAccount("");  // no empty-account item carries c1
    QCOMPARE(model->chat(), QString());
    model->setChat("c2");
    // Account a has c1 only, so the chosen c2 is dropped.
    model->setAccount("a");
    QCOMPARE(model->chat(), QString());
    model->setAccount("");
    model->setChat("c2");
    model->setAccount("b");
    // Account b has already cleared c2, and going back to the empty account does not bring it
    // back.
    model->setAccount("");
    QCOMPARE(model->chat(), QString());
    QCOMPARE(model->chatChoices().size(), 3);  // 全部, c1, c2 over every account
    model->setAccount("a");
    // Only 全部 and c1 are left for account a.
    QCOMPARE(model->chatChoices().size(), 2);
  }

  void locateAndDelete() {
    const QString folder = attachmentFolder();
    writeFile(path("chat/e.json"), exportJson());
    QSettings().setValue("chatBackupSources", sourcesJson({folder}));
    auto model = makeModel();
    model->start();
    QTRY_COMPARE(sleeper.calls.size(), 0);
    awaitTask(model->backup());
    model->add(ArchiveSource::transcript, QUrl::fromLocalFile(path("chat")));
    QTRY_VERIFY(!model->working());
    QCOMPARE(model->itemCount(), 5);

    // Copied out of the list, because later reloads replace the model's items.
    const auto message = *std::find_if(model->items().begin(), model->items().end(),
                                       [](const ArchiveItem& i) { return i.text == "second"; });
    // Each of these three filters could hide the message, so locate() has to reset them all before
    // the row can be shown.
    model->setQuery("zzz");
    model->setKind("图片");
    model->setDateMode(backupDate);
    QSignalSpy located(model.get(), &ChatBackups::locateIDChanged);
    model->locate(message.id);
    QCOMPARE(model->account(), message.account);
    QCOMPARE(model->chat(), message.chatID);
    QCOMPARE(model->query(), QString());
    QCOMPARE(model->kind(), QStringLiteral("全部"));
    QCOMPARE(model->dateMode(), QStringLiteral("不限日期"));
    QCOMPARE(model->order(), QStringLiteral("发送时间"));
    QVERIFY(!model->descending());
    QCOMPARE(model->selected(), QStringList{message.id});
    QCOMPARE(model->locateID(), message.id);
    QCOMPARE(model->list()->count(), 3);
    // By sending time, ascending, the chat reads first (1), second (2), third (3), although the
    // export lists them the other way round. That puts the message at index 1.
    QCOMPARE(model->list()->indexOf(message.id), 1);
    QCOMPARE(model->detailText(), QStringLiteral("second"));

    // Deleting two of three selected keeps the third selected; the dialog closes first.
    QStringList three;
    // Only the three messages have a chat; the two attachments have an empty chatID.
    for (const auto& item : model->items())
      if (!item.chatID.isEmpty()) three.append(item.id);
    model->setSelected(three);
    // A request only fills pendingDelete, and for a row it takes that row alone, although three
    // are selected. Cancelling leaves every item in place.
    model->requestDeleteRow(three[0]);
    QCOMPARE(model->pendingDelete().size(), 1);
    model->cancelDelete();
    QVERIFY(model->pendingDelete().isEmpty());
    QCOMPARE(model->itemCount(), 5);
    awaitTask(model->deleteCopies({three[0], three[1]}));
    QVERIFY(model->pendingDelete().isEmpty());
    QCOMPARE(model->selected(), QStringList{three[2]});
    QCOMPARE(model->itemCount(), 3);

    // An empty set still reloads.
    exec(path("store/index.sqlite"), "DELETE FROM entries WHERE chatID = ''");
    // The two attachment rows were removed behind the model's back, so only a reload can bring its
    // count from 3 to 1.
    awaitTask(model->deleteCopies({}));
    QCOMPARE(model->itemCount(), 1);
  }

  void deleteCommandsCountOnlyVisibleSelection() {
    const QString folder = attachmentFolder();
    writeFile(folder + "/c.zip", "zip");
    QSettings().setValue("chatBackupSources", sourcesJson({folder}));
    auto model = makeModel();
    model->start();
    awaitTask(model->backup());
    QStringList all;
    for (const auto& item : model->items()) all.append(item.id);
    model->setSelected(all);
    model->setKind("文件");  // hides the jpg and the zip
    // All three items stay selected, but only the pdf is of the shown kind, and the deletion
    // request covers just that one.
    QCOMPARE(model->selectedVisibleCount(), 1);
    model->requestDeleteSelected();
    QCOMPARE(model->pendingDelete().size(), 1);
    model->cancelDelete();
    model->setKind("视频");
    QCOMPARE(model->selectedVisibleCount(), 0);
    // With no visible selection there is nothing to confirm, so nothing becomes pending.
    model->requestDeleteSelected();
    QVERIFY(model->pendingDelete().isEmpty());
    QCOMPARE(model->emptyText(), QStringLiteral("没有符合条件的备份。"));
    model->setKind("全部");
    // Goes by the filter, not the selection: with every kind shown, all three items are pending.
    model->requestDeleteFiltered();
    QCOMPARE(model->pendingDelete().size(), 3);
    model->confirmDelete();
    // The pending set is emptied at once, while the deletion itself finishes later, hence the wait
    // below.
    QVERIFY(model->pendingDelete().isEmpty());
    QTRY_COMPARE(model->itemCount(), 0);
    QVERIFY(filesListing(path("store")).isEmpty());
  }

  // file() judges the name alone: no such copy exists on disk, yet a well-formed name gives a path
  // below Files. An empty name gives none.
  void copyPathsAreCheckedBeforeUse() {
    auto model = makeModel();
    ArchiveItem item;
    QVERIFY(!model->file(item));
    item.asset = QString(64, u'a') + ".jpg";
    QCOMPARE(model->file(item), std::optional(path("store") + "/Files/" + item.asset));
    // Near misses of the accepted form: a path leading out of the folder, the same after 64 good
    // characters, upper-case letters, a further path part after the extension, and an upper-case
    // extension.
    for (const QString& bad : {QString("../../../etc/passwd"), QString(64, u'a') + "/../x", QString(64, u'A'),
                               QString(64, u'a') + ".jpg/..", QString(64, u'a') + ".JPG"}) {
      item.asset = bad;
      QVERIFY2(!model->file(item), qPrintable(bad));
    }
  }

  void previewAndReveal() {
    const QString folder = path("src");
    writeFile(folder + "/notes.txt", "<b>plain</b>");
    writeFile(folder + "/run.desktop", "[Desktop Entry]");
    auto files = std::make_shared<RecordingFiles>();
    QSettings().setValue("chatBackupSources", sourcesJson({folder}));
    auto model = makeModel({}, files);
    model->start();
    awaitTask(model->backup());
    QVERIFY(!model->previewSelected());  // nothing selected
    // Sorting by name, ascending, fixes the order: row 0 is notes.txt and row 1 is run.desktop.
    model->setOrder(byName);
    model->setDescending(false);
    const auto rows = model->list()->rows();
    QCOMPARE(rows[0].name, QStringLiteral("notes.txt"));
    // With two rows selected, the preview shows the first, the text file.
    model->setSelected({rows[0].id, rows[1].id});
    QVERIFY(model->previewSelected());
    QCOMPARE(model->previewKind(), QStringLiteral("text"));
    // The text arrives some time after previewSelected() returns, and its tags come through as
    // plain characters.
    QTRY_COMPARE(model->previewText(), QStringLiteral("<b>plain</b>"));
    model->closePreview();
    QVERIFY(model->preview().isEmpty());
    // Anything but pictures and text is shown in the file manager, never opened nor shown in the
    // app by its copy's hash name.
    model->setSelected({rows[1].id});
    QVERIFY(model->previewSelected());
    QTRY_COMPARE(files->items.size(), 1);
    // The path handed over is that of the store's copy, not of the source file.
    QCOMPARE(files->items[0], *model->file(rows[1]));
    QVERIFY(model->preview().isEmpty());
    QVERIFY(model->previewKind().isEmpty());

    // Takes the row's id, with no preview involved, and ends in the same call to the file manager.
    model->reveal(rows[1].id);
    QTRY_COMPARE(files->items.size(), 2);
    QCOMPARE(files->items[1], *model->file(rows[1]));
  }

 private:
  // One chat of three messages, listed newest first, so that a test can tell sorting by time from
  // the export's order.
  static QByteArray exportJson() {
    return QByteArray(
        "{\"chatlab\":{},\"meta\":{\"name\":\"家人群\",\"platform\":\"wechat\",\"ownerId\":\"o\"},"
        "\"messages\":[{\"sender\":\"s1\",\"timestamp\":3,\"type\":0,\"content\":\"third\"},"
        "{\"sender\":\"s2\",\"timestamp\":2,\"type\":0,\"content\":\"second\"},"
        "{\"sender\":\"s1\",\"timestamp\":1,\"type\":0,\"content\":\"first\"}]}");
  }
};

// Starts a QCoreApplication without a window system; its event loop is enough for the coroutines
// and signals used here.
QTEST_GUILESS_MAIN(ChatBackupsModelTest)
#include "chat_backups_model_test.moc"
