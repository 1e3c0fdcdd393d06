// Backups of ChatLab JSON export folders: recognition, entries and ids, media copies and the
// re-import when a media file appears or changes.

#include "app/chat_backups/chat_archive_store.hpp"
#include "chat_store_fixtures.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

using namespace ostrane::chat;
using namespace fixtures;

namespace {

BackupSource transcriptAt(const QString& path) {
  return BackupSource{QUrl::fromLocalFile(path), ArchiveSource::transcript, std::nullopt};
}

QByteArray json(const char* text) { return QByteArray(text).replace('\'', '"'); }

// The order of these ten messages matters, since the test finds them by index. 0 and 1 are
// identical twins, 2 and 3 have media on disk, 4 to 6 name media outside the folder or on the web,
// 7 names a file that is absent at first, 8 has a link, and 9 has a type that falls under the
// catch-all kind.
const char* familyExport = R"JSON(
{'chatlab':{'version':'0.0.1'},
 'meta':{'name':'家人群','platform':'WeChat','type':'group','groupId':'12345@chatroom','ownerId':'wxid_owner'},
 'members':[{'platformId':'wxid_b'},{'platformId':'wxid_a'}],
 'messages':[
  {'sender':'wxid_a','accountName':'阿A','timestamp':1715000000,'type':0,'content':'你好'},
  {'sender':'wxid_a','accountName':'阿A','timestamp':1715000000,'type':0,'content':'你好'},
  {'sender':'wxid_b','timestamp':1715000001.5,'type':1,'content':'[图片]','filePath':'media/p1.jpg','platformMessageId':'m-1'},
  {'sender':'wxid_b','timestamp':1715000002,'type':4,'content':'a.zip','filePath':'media/a.zip'},
  {'sender':'wxid_b','timestamp':1715000003,'type':1,'filePath':'../outside.jpg'},
  {'sender':'wxid_b','timestamp':1715000004,'type':3,'filePath':'/etc/hostname'},
  {'sender':'wxid_b','timestamp':1715000005,'type':2,'filePath':'https://x/y.amr'},
  {'sender':'wxid_b','timestamp':1715000006,'type':1,'filePath':'media/missing.jpg'},
  {'sender':'wxid_b','timestamp':1715000007,'type':7,'content':'https://example.org'},
  {'sender':'wxid_b','timestamp':1715000008,'type':49,'content':'?'}]}
)JSON";

// Written out instead of computed with digest(), so a change in how chat ids are derived fails the
// test even if digest() changes along with it.
const QString chatID = "78c3b6aa6c7af5c82a518b7b1a3b44b1007741043cd60d8817c338401571297d";

// Pastes the parts in verbatim, so single-quoted parts need a replace on the result. Because extra
// lands behind the messages, it must bring its own leading comma: ",'members':[]" gives
// {"chatlab":{},"meta":…,"messages":…,'members':[]} before the quotes are swapped.
QByteArray exportWith(const QString& meta, const QString& messages, const QString& extra = {}) {
  return ("{\"chatlab\":{},\"meta\":" + meta + ",\"messages\":" + messages + extra + "}").toUtf8();
}

}  // namespace

// Each test writes an export folder into the box, runs a backup on it, and then checks the outcome
// from two sides: through the store's own rows() and through direct SQL on index.sqlite, which
// also shows the bookkeeping tables seen and media that rows() does not return.
class ChatTranscriptImportTest : public QObject {
  Q_OBJECT

  QTemporaryDir box;
  QString root() const { return box.filePath("store"); }
  QString database() const { return root() + "/index.sqlite"; }

  std::map<QString, ArchiveItem> byText(ArchiveStore& store) {
    std::map<QString, ArchiveItem> items;
    for (const auto& item : store.rows())
      items.emplace(QString::number(item.sent ? item.sent->toMSecsSinceEpoch() : 0) + "/" + item.id, item);
    return items;
  }

 private slots:
  // Qt Test calls this before every test function and every data row. They all share one temporary
  // directory, so without the wipe a store or export left by one row would be found by the next.
  // remove_all deletes the directory itself too, hence the mkpath.
  void init() {
    std::filesystem::remove_all(QFile::encodeName(box.path()).toStdString());
    QDir().mkpath(box.path());
  }

  void familyExportEntries() {
    const QString folder = box.filePath("T/chat");
    writeFile(folder + "/export.json", json(familyExport));
    writeFile(folder + "/media/p1.jpg", "img");
    writeFile(folder + "/media/a.zip", "zip");
    // This file really exists at the place '../outside.jpg' points to from T/chat, so the empty
    // asset checked later shows that the path was refused, not that the file was missing.
    writeFile(box.filePath("T/outside.jpg"), "outside");
    int opens = 0;
    // The hook counts the opens that go through it and otherwise behaves like plain openat. The
    // counter is what later tells a skipped export from one that was read again without yielding
    // anything new.
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         ++opens;
                         return ::openat(dirfd, path, flags);
                       }});
    store.backup(transcriptAt(folder));

    const auto items = store.rows();
    QCOMPARE(items.size(), 10u);
    // Same run: ordered by send time.
    const ArchiveItem& first = items[0];
    const ArchiveItem& second = items[1];
    const QString key = "f73ccec54d5a058a0539272510c3382cae42457a18a261a4a4d5bc94f97c2d6d";
    // The twins have the same send time, so their relative order is not part of the expectation
    // and their ids are compared as a set. They still need two different ids, or the second
    // message would be lost as a duplicate.
    QCOMPARE(QSet<QString>({first.id, second.id}),
             QSet<QString>({"9f4ef8ee825d06ea4dcad6d1c3da44b8b21dc195b6003c634dc32b75a536d5a2",
                            "d012762db2fda8cf883d7e3b2e7e358483c869cddace595adcc6000dc95e1260"}));
    // Pins the text that goes into a message key: the timestamp is written with a decimal part, so
    // 1715000000 is hashed as "1715000000.0", next to the sender, the type and the content.
    QCOMPARE(digest({"wxid_a", "1715000000.0", "0", "你好"}), key);
    for (const auto& item : items) {
      QCOMPARE(item.account, QStringLiteral("wxid_owner"));
      QCOMPARE(item.chat, QStringLiteral("家人群"));
      QCOMPARE(item.chatID, chatID);
      QCOMPARE(item.month, QString());
      QVERIFY(item.sent);
    }
    QCOMPARE(first.sender, QStringLiteral("阿A"));
    QCOMPARE(first.senderID, QStringLiteral("wxid_a"));
    QCOMPARE(first.kind, QStringLiteral("文字"));
    QCOMPARE(first.text, QStringLiteral("你好"));

    const ArchiveItem& image = items[2];
    QCOMPARE(image.id, QStringLiteral("94ebd65e920cb7a5639a44a1615970df0373bad711cc5110f25fdcc42ab1fa17"));
    // The asset name is the SHA-256 of the copied bytes plus the extension of the original, while
    // name keeps the file name the export gave. The size is 3 because the fixture holds "img".
    QCOMPARE(image.asset,
             QStringLiteral("b29814cf5792e684cd75d6a7fce7a67a11887e312f87ca2ac2496d81f365ff72.jpg"));
    QCOMPARE(image.name, QStringLiteral("p1.jpg"));
    QCOMPARE(image.size, 3);
    // This message has no accountName, so the sender's id stands in for the display name.
    QCOMPARE(image.sender, QStringLiteral("wxid_b"));
    // Fractions of a second survive: 1715000001.5 s becomes 1715000001500 ms.
    QCOMPARE(image.sent->toMSecsSinceEpoch(), 1715000001500);
    QCOMPARE(items[3].kind, QStringLiteral("压缩包"));
    QCOMPARE(items[3].asset, sha256("zip") + ".zip");
    // Media that can't be taken does not cost the message its entry. The path leaving the folder,
    // the absolute path, the web address and the missing file each leave a row with no asset, size
    // 0 and no name.
    for (int i : {4, 5, 6, 7}) {
      QVERIFY2(items[i].asset.isEmpty(), qPrintable(QString::number(i)));
      QCOMPARE(items[i].size, 0);
      QCOMPARE(items[i].name, QString());
    }
    // The kind follows the message type, not the file, so a message whose picture was refused is
    // still listed as a picture.
    QCOMPARE(items[4].kind, QStringLiteral("图片"));
    QCOMPARE(items[8].kind, QStringLiteral("链接"));
    QCOMPARE(items[9].kind, QStringLiteral("其他"));

    const QString base = realPath(folder);
    const auto media = query(database(), "SELECT path, stamp = '' FROM media ORDER BY path");
    // Only paths inside the folder are tracked, which leaves three of the seven filePath values.
    // The absent file is tracked as well, with an empty stamp; that row is how its later
    // appearance can be noticed.
    QCOMPARE(media, (std::vector<QStringList>{{base + "/media/a.zip", "0"},
                                              {base + "/media/missing.jpg", "1"},
                                              {base + "/media/p1.jpg", "0"}}));
    QCOMPARE(query(database(), "SELECT DISTINCT source FROM media")[0][0],
             "transcript|" + base + "/export.json");
    QCOMPARE(filesListing(root()).size(), 2);

    // Unchanged export and media: nothing opened, nothing added.
    opens = 0;
    store.backup(transcriptAt(folder));
    // Zero opens means the second run decided from file metadata and the index alone that neither
    // the export nor its media had changed.
    QCOMPARE(opens, 0);
    QCOMPARE(store.rows(), items);

    // The missing image appears: the export is read again and the message gains a second entry.
    writeFile(folder + "/media/missing.jpg", "late");
    store.backup(transcriptAt(folder));
    const auto after = store.rows();
    // The old entry without a picture stays as it was and a new one with the picture joins it, so
    // 10 rows become 11. The new one comes first although its send time is later than that of six
    // others, because a later run's entries are listed ahead of an earlier run's.
    QCOMPARE(after.size(), 11u);
    QCOMPARE(after[0].asset, sha256("late") + ".jpg");
    QCOMPARE(after[0].text, QString());
    QVERIFY(std::find(after.begin(), after.end(), items[7]) != after.end());
    // Once the late file has been copied its row carries a stamp too, so no tracked file counts as
    // absent any more.
    QCOMPARE(query(database(), "SELECT count(*) FROM media WHERE stamp = ''")[0][0], QStringLiteral("0"));
    QCOMPARE(indexAgreesWithFiles(root()), QString());
  }

  // Each row breaks one condition for being recognised as an export: the chatlab key, the
  // platform, a textual name, messages that are objects, or an object at the top level. Such a
  // file is passed over as foreign JSON, unlike a recognised export with a faulty message, which
  // is reported by name.
  void folderWithoutExportFailsEveryRun_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("other json") << json("{'foo':1}");
    QTest::newRow("other platform") << exportWith("{'name':'x','platform':'QQ'}", "[]").replace('\'', '"');
    QTest::newRow("no chatlab key") << json("{'meta':{'name':'x','platform':'wx'},'messages':[]}");
    QTest::newRow("name not text") << exportWith("{'name':1,'platform':'wx'}", "[]").replace('\'', '"');
    QTest::newRow("message not object")
        << exportWith("{'name':'x','platform':'wx'}", "[1]").replace('\'', '"');
    QTest::newRow("top level array") << json("[{'chatlab':1}]");
  }
  void folderWithoutExportFailsEveryRun() {
    QFETCH(QByteArray, content);
    const QString folder = box.filePath("chat");
    writeFile(folder + "/export.JSON", content);
    writeFile(folder + "/picture.jpg", "img");
    ArchiveStore store(root());
    // The second run must fail just like the first. That holds only if an unrecognised file is not
    // recorded as seen, which the empty seen table confirms below.
    for (int run = 0; run < 2; ++run)
      QCOMPARE(failureOf([&] { store.backup(transcriptAt(folder)); }),
               QStringLiteral("未发现支持的微信 ChatLab JSON 聊天导出。"));
    QVERIFY(store.rows().empty());
    QVERIFY(query(database(), "SELECT * FROM seen").empty());
    QVERIFY(query(database(), "SELECT * FROM media").empty());
  }

  void platformCaseAndEmptyMessagesAreAccepted() {
    const QString folder = box.filePath("chat");
    writeFile(folder + "/a.json", exportWith("{'name':'x','platform':'WeiXin'}", "[]").replace('\'', '"'));
    writeFile(folder + "/b.json", exportWith("{'name':'y','platform':'WX'}", "[]").replace('\'', '"'));
    ArchiveStore store(root());
    store.backup(transcriptAt(folder));
    // Both exports are skipped as unchanged here, and neither ever gave a row. If only freshly
    // read exports or imported messages counted as found, this call would throw the "no export
    // found" failure.
    store.backup(transcriptAt(folder));  // unchanged exports still count as found
    QVERIFY(store.rows().empty());
    QCOMPARE(query(database(), "SELECT count(*) FROM seen")[0][0], QStringLiteral("2"));
  }

  // Every row is a JSON object with one required field absent or of the wrong type, so the file is
  // still recognised and the fault surfaces as a failed import. Numbers in quotes, booleans and
  // fractional types are not converted.
  void messageLackingRequiredFieldFailsItsWholeFile_data() {
    QTest::addColumn<QString>("message");
    QTest::newRow("no sender") << "{'timestamp':5,'type':0}";
    QTest::newRow("sender not text") << "{'sender':7,'timestamp':5,'type':0}";
    QTest::newRow("no timestamp") << "{'sender':'a','type':0}";
    QTest::newRow("timestamp zero") << "{'sender':'a','timestamp':0,'type':0}";
    QTest::newRow("timestamp text") << "{'sender':'a','timestamp':'5','type':0}";
    QTest::newRow("type fraction") << "{'sender':'a','timestamp':5,'type':1.5}";
    QTest::newRow("type boolean") << "{'sender':'a','timestamp':5,'type':true}";
  }
  void messageLackingRequiredFieldFailsItsWholeFile() {
    QFETCH(QString, message);
    const QString folder = box.filePath("chat");
    // The valid message with a picture stands before the faulty one on purpose: by the time the
    // fault is met there may already be an entry, a media row and a copy to undo. The checks on
    // media and Files below expect none of them to remain.
    writeFile(folder + "/bad.json",
              exportWith("{'name':'bad','platform':'wechat'}",
                         "[{'sender':'a','timestamp':1,'type':1,'filePath':'p.jpg'}," + message + "]")
                  .replace('\'', '"'));
    writeFile(folder + "/good.json",
              exportWith("{'name':'good','platform':'wechat'}", "[{'sender':'a','timestamp':1,'type':0}]")
                  .replace('\'', '"'));
    writeFile(folder + "/p.jpg", "img");
    ArchiveStore store(root());
    // The failure is raised only after the other export has been imported, so one faulty file
    // neither blocks its neighbours nor goes unreported. Only good.json ends up in seen, which
    // leaves bad.json to be tried again.
    QCOMPARE(failureOf([&] { store.backup(transcriptAt(folder)); }),
             QStringLiteral("有 1 项读取失败，将在下次重试。bad.json · 聊天导出缺少发送者、日期或类型"));
    const auto items = store.rows();
    QCOMPARE(items.size(), 1u);
    QCOMPARE(items[0].chat, QStringLiteral("good"));
    QVERIFY(query(database(), "SELECT * FROM media").empty());
    QVERIFY(filesListing(root()).isEmpty());
    QCOMPARE(query(database(), "SELECT count(*) FROM seen")[0][0], QStringLiteral("1"));
  }

  void unparsableExportIsAFailureOfThatFile() {
    const QString folder = box.filePath("chat");
    writeFile(folder + "/broken.json", "{\"chatlab\":");
    ArchiveStore store(root());
    const QString text = failureOf([&] { store.backup(transcriptAt(folder)); });
    // Only the start is compared, because the rest is the reason given for the parse error. Text
    // that does not parse is blamed on its file, whereas JSON that parses but is no chat export
    // leads to the general "nothing found" failure.
    QVERIFY2(text.startsWith(QStringLiteral("有 1 项读取失败，将在下次重试。broken.json · ")),
             qPrintable(text));
  }

  // A chat id hashes the owner together with a chat key. The key is a digest of the sorted member
  // ids for a private chat, the groupId where there is one, and otherwise the name. The first two
  // cases differ only in name and must agree, so renaming a contact does not split the chat.
  void chatIdentity() {
    const QString members = ",'members':[{'platformId':'wxid_b'},{'platformId':'wxid_a'},{'name':'no id'}]";
    const QString one = "[{'sender':'wxid_a','timestamp':1,'type':0}]";
    struct Case {
      QString folder, meta;
      QString expectedChatID;
    };
    const QString privateKey = "5ba95a0321140c55e3bd77fddb2a76fec186bc631d669cadb50cdf64d075e8e5";
    // The export lists wxid_b before wxid_a, yet the key is built from the sorted ids, and the
    // member without a platformId is left out.
    QCOMPARE(digest({"wxid_a", "wxid_b"}), privateKey);
    const std::vector<Case> cases{
        {"p1", "{'name':'甲','platform':'wechat','type':'private','ownerId':'wxid_owner'}",
         "ab07c32f9dc55b1b41d9b7b4fbbdd9c0a288361baf293d03329ab16ea4035cfc"},
        {"p2", "{'name':'乙','platform':'wechat','type':'private','ownerId':'wxid_owner'}",
         "ab07c32f9dc55b1b41d9b7b4fbbdd9c0a288361baf293d03329ab16ea4035cfc"},
        {"g", "{'name':'群','platform':'wechat','groupId':'g@chatroom','ownerId':'o'}",
         digest({"o", "g@chatroom"})},
        {"n", "{'name':'name','platform':'wechat','ownerId':'o'}", digest({"o", "name"})},
    };
    for (const Case& c : cases) {
      const QString folder = box.filePath(c.folder);
      writeFile(folder + "/e.json", exportWith(c.meta, one, members).replace('\'', '"'));
      // A store of its own for every case makes row 0 that case's message.
      ArchiveStore store(box.filePath("store-" + c.folder));
      store.backup(transcriptAt(folder));
      QCOMPARE(store.rows().at(0).chatID, c.expectedChatID);
    }

    // Without an owner, the folder is the owner: the same export in two folders is two chats.
    ArchiveStore store(root());
    for (const QString name : {"x", "y"}) {
      writeFile(box.filePath(name + "/e.json"),
                exportWith("{'name':'n','platform':'wechat'}", one).replace('\'', '"'));
      store.backup(transcriptAt(box.filePath(name)));
    }
    const auto items = store.rows();
    QCOMPARE(items.size(), 2u);
    QVERIFY(items[0].chatID != items[1].chatID);
    // The canonical folder path replaces the owner in the digest, while the account shown is just
    // the folder's name. The order of the two rows is not assumed, so the chat id is used to work
    // out which folder a row came from.
    QCOMPARE(items[0].account, items[0].chatID == digest({realPath(box.filePath("x")), "n"}) ? "x" : "y");
  }

  // A private chat's id hashes its member ids as they are, ordered by their composed form and then
  // by their bytes; members that are not all objects give no ids, so the chat's name is used.
  void privateChatMemberIds_data() {
    QTest::addColumn<QJsonArray>("members");
    QTest::addColumn<QString>("chatKey");
    const QString decomposed = QString::fromUtf8("e\xcc\x81");  // e + combining acute
    const QString composed = QString::fromUtf8("\xc3\xa9");
    const auto ids = [](const QStringList& list) {
      QJsonArray array;
      for (const QString& id : list) array.append(QJsonObject{{"platformId", id}});
      return array;
    };
    // Composed, the accented letter is U+00E9 and sorts after "f" (U+0066). Sorted by its raw
    // bytes it would begin with "e" (0x65) and land before "f", giving another digest.
    QTest::newRow("decomposed id hashed as it is")
        << ids({"f", decomposed, "a"}) << digest({"a", "f", decomposed});
    // Both ids compose to the same letter, so the bytes decide: 0x65 of the decomposed form comes
    // before 0xC3 of the composed one.
    QTest::newRow("ids equal when composed") << ids({composed, decomposed}) << digest({decomposed, composed});
    QTest::newRow("a member that is not an object")
        << QJsonArray{QJsonObject{{"platformId", "a"}}, "b"} << QStringLiteral("甲");
  }
  void privateChatMemberIds() {
    QFETCH(QJsonArray, members);
    QFETCH(QString, chatKey);
    const QJsonObject document{
        {"chatlab", QJsonObject{}},
        {"meta", QJsonObject{{"name", "甲"}, {"platform", "wechat"}, {"type", "private"}, {"ownerId", "o"}}},
        {"members", members},
        {"messages", QJsonArray{QJsonObject{{"sender", "a"}, {"timestamp", 1}, {"type", 0}}}}};
    writeFile(box.filePath("chat/e.json"), QJsonDocument(document).toJson());
    ArchiveStore store(root());
    store.backup(transcriptAt(box.filePath("chat")));
    QCOMPARE(store.rows().at(0).chatID, digest({"o", chatKey}));
  }

  // A form a strict reader would refuse outside the messages (here a long exponent) changes nothing
  // in the rows: both exports are read streamed, as Qt's parser reads them.
  void streamedAndWholeReadsStoreTheSameRows() {
    // Each message carries its own trap: identical twins full of escapes; a key spelled with an
    // escape and a "]}" inside a string, which must not end the message; repeated keys, where the
    // last one wins; a content that is a number and counts as empty; and a timestamp with an
    // exponent, 17150000040e-1, meaning 1715000004.
    const QByteArray messages = json(
        "[{'sender':'wxid_a','timestamp':1715000000,'type':0,"
        "'content':'q\\' \\\\ \\/ \\n\\t \\u4e2d\\u0000 \\ud83d\\ude00 😀'},"
        "{'sender':'wxid_a','timestamp':1715000000,'type':0,"
        "'content':'q\\' \\\\ \\/ \\n\\t \\u4e2d\\u0000 \\ud83d\\ude00 😀'},"
        "{'sen\\u0064er':'wxid_b','timestamp':1.7150000015e9,'type':1,'content':'media/p1.jpg',"
        "'extra':{'a':[1,']}']}},"
        "{'sender':'x','sender':'wxid_c','timestamp':'1','timestamp':1715000002.25,'type':4.0,"
        "'filePath':'media/a.zip','platformMessageId':'m-1','accountName':null},"
        "{'sender':'wxid_c','timestamp':1715000003,'type':7,'content':5,'accountName':'阿C','filePath':'x'},"
        "{'sender':'wxid_d','timestamp':17150000040e-1,'type':-3,'content':'','platformMessageId':7}]");
    const QString meta = "{'name':'家\\u4eba','platform':'wx','ownerId':'o'}";
    QMap<QString, QList<ArchiveItem>> rows;
    for (const QString form : {"streamed", "whole"}) {
      const QString folder = box.filePath(form);
      // The added number sits at the top level beside meta, where the import has no use for it, so
      // the two exports differ in nothing that should reach a row.
      const QString extra = form == "whole" ? ",'x':1e100" : "";
      writeFile(folder + "/e.json",
                QString("{'chatlab':{},'meta':" + meta + extra + ",'messages':").replace('\'', '"').toUtf8() +
                    messages + "}");
      writeFile(folder + "/media/p1.jpg", "img");
      writeFile(folder + "/media/a.zip", "zip");
      ArchiveStore store(box.filePath("store-" + form));
      store.backup(transcriptAt(folder));
      for (ArchiveItem item : store.rows()) {
        // The two backups run at different moments, so the time of saving is cleared before the
        // rows are compared.
        item.saved = {};
        rows[form].append(item);
      }
      // Empty texts are stored as empty texts, never as NULL.
      QCOMPARE(query(box.filePath("store-" + form + "/index.sqlite"),
                     "SELECT count(*) FROM entries WHERE name IS NULL OR body IS NULL OR asset IS NULL "
                     "OR month IS NULL OR sender IS NULL")[0][0],
               QStringLiteral("0"));
    }
    QCOMPARE(rows["streamed"].size(), 6);
    QCOMPARE(rows["streamed"], rows["whole"]);
    const QString cid = digest({"o", "家人"});
    // The NUL is appended as a QChar because fromUtf8 on a C string would stop at it and drop the
    // rest of the text.
    const QString content = QString::fromUtf8("q\" \\ / \n\t 中") + QChar(0) + QString::fromUtf8(" 😀 😀");
    const QString key = digest({"wxid_a", "1715000000.0", "0", content});
    const QList<ArchiveItem>& items = rows["streamed"];
    // The twins share one key, and a running number tells them apart: key-1 and key-2 go into the
    // id along with the key itself.
    QCOMPARE(
        QSet<QString>({items[0].id, items[1].id}),
        QSet<QString>({digest({"o", cid, key + "-1", key, ""}), digest({"o", cid, key + "-2", key, ""})}));
    QCOMPARE(items[0].text, content);
    QCOMPARE(items[0].chat, QStringLiteral("家人"));
    QCOMPARE(items[2].senderID, QStringLiteral("wxid_b"));
    QCOMPARE(items[2].asset, sha256("img") + ".jpg");
    QCOMPARE(items[3].senderID, QStringLiteral("wxid_c"));
    QCOMPARE(items[3].sender, QStringLiteral("wxid_c"));
    QCOMPARE(items[3].kind, QStringLiteral("压缩包"));
    QCOMPARE(items[3].sent->toMSecsSinceEpoch(), 1715000002250);
    QCOMPARE(items[4].text, QString());
    QCOMPARE(items[4].sender, QStringLiteral("阿C"));
    QCOMPARE(items[5].kind, QStringLiteral("其他"));
    QCOMPARE(items[5].sent->toMSecsSinceEpoch(), 1715000004000);
  }

  // Forms only Qt's parser reads (lone surrogates, escapes of any character, control characters,
  // numbers such as "1." and ".5e1", repeated keys, a byte order mark) give the rows of the same
  // export written out plainly by Qt's writer.
  void formsOnlyQtsParserReadsGiveItsRows() {
    // The first meta names a foreign platform and the first messages array lacks required fields,
    // so using either one would fail the import. Success therefore shows that the last of the
    // repeated keys is taken. An escape without a meaning of its own yields the bare character:
    // \\q is "q".
    const QByteArray original = json(
        "\xEF\xBB\xBF{'chatlab':1,'meta':{'name':'old','platform':'qq'},'messages':[{'sender':'z'}],"
        "'meta':{'name':'\\n\\a\\m\\e','platform':'wx','ownerId':'o','type':'private'},"
        "'members':[{'platformId':'a\\ud800'},{'platformId':'\\q'}],"
        "'messages':[{'sender':'a\\ud800','timestamp':1.,'type':0,'content':'x\\udc00y\\ud83d\\ude00\\ud83d'}"
        ","
        "{'sender':'\\b\\x','timestamp':.5e1,'type':1.,'content':'\x01\x1f\\'','accountName':'\\u00e9\\z'},"
        "{'sender':'a','timestamp':17150000040e-1,'type':4,'filePath':'media/\\a.zip','sender':'b'}]}");
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(original, &parseError);
    // If Qt's parser refused the text, the document would be empty and the "plain" export written
    // from it would be no reference at all.
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QMap<QString, QList<ArchiveItem>> rows;
    for (const QString form : {"original", "plain"}) {
      const QString folder = box.filePath(form);
      writeFile(folder + "/e.json", form == "original" ? original : document.toJson());
      writeFile(folder + "/media/a.zip", "zip");
      ArchiveStore store(box.filePath("store-" + form));
      store.backup(transcriptAt(folder));
      for (ArchiveItem item : store.rows()) {
        item.saved = {};
        rows[form].append(item);
      }
    }
    QCOMPARE(rows["original"].size(), 3);
    QCOMPARE(rows["original"], rows["plain"]);
    // The C++ literal is a line feed followed by "ame", which is what \\n\\a\\m\\e in the export
    // decodes to.
    QCOMPARE(rows["original"][0].chat, QStringLiteral("\name"));
    QCOMPARE(rows["original"][0].chatID, digest({"o", digest({QStringLiteral("a") + QChar(0xD800), "q"})}));
    QVERIFY(std::any_of(rows["original"].begin(), rows["original"].end(),
                        [](const ArchiveItem& item) { return item.kind == QStringLiteral("压缩包"); }));
  }

  // Quitting during a large export's import: the stop request is honoured while the export is read,
  // in the pass that checks it and in the pass that imports its messages. The export's rows and
  // media rows are rolled back and not recorded as seen, and the next run imports it whole.
  void stopRequestEndsTheImport_data() {
    QTest::addColumn<QByteArray>("stopAt");
    // Stopping while checking, the export has no media: a copy would see the request by itself.
    QTest::newRow("checking") << QByteArray("e.json");
    QTest::newRow("importing") << QByteArray("empty.jpg");
  }
  void stopRequestEndsTheImport() {
    QFETCH(QByteArray, stopAt);
    const QString folder = box.filePath("chat");
    // About 12 MiB, three of the reads the import makes. Stopping while importing: an empty media
    // file first, whose copy has no piece between which a stop could be seen.
    constexpr int count = 3000;
    const bool media = stopAt != "e.json";
    QByteArray messages = media ? json("[{'sender':'a','timestamp':1,'type':1,'filePath':'media/empty.jpg'},")
                                : QByteArray("[");
    const QByteArray filler(4096, 'x');
    // Timestamps start at 2, leaving 1 to the media message, so that message also has the earliest
    // send time. At a little over 4 KiB each, 3000 messages give the size named above.
    for (int i = 0; i < count; ++i)
      messages += QByteArray(i ? "," : "") + "{\"sender\":\"b\",\"timestamp\":" + QByteArray::number(i + 2) +
                  ",\"type\":0,\"content\":\"" + filler + "\"}";
    writeFile(folder + "/e.json",
              exportWith("{\"name\":\"n\",\"platform\":\"wx\"}", QString::fromLatin1(messages + "]")));
    writeFile(folder + "/media/empty.jpg", "");
    // The hook has to call stop() on the very store it is handed to, which does not exist yet when
    // the lambda is made. The pointer is set right after construction and before the backup, the
    // first moment a matching file is opened.
    ArchiveStore* self = nullptr;
    ArchiveStore store(root(), StoreHooks{[&](int dirfd, const char* path, int flags) {
                         const QByteArray name(path);
                         if (name == stopAt || name.endsWith("/" + stopAt)) self->stop();
                         return ::openat(dirfd, path, flags);
                       }});
    self = &store;
    QVERIFY_THROWS_EXCEPTION(StoreStopped, store.backup(transcriptAt(folder)));
    QVERIFY(store.rows().empty());
    for (const char* table : {"seen", "media"})
      QCOMPARE(query(database(), QString("SELECT count(*) FROM %1").arg(table))[0][0], QStringLiteral("0"));
    QVERIFY(QDir(root() + "/Files").entryList({".copy-*"}, QDir::Files | QDir::Hidden).isEmpty());

    // A new store on the same root stands for the next start of the program. Reaching the full
    // count shows that the interrupted run left nothing behind that makes the export look
    // finished.
    ArchiveStore next(root());
    next.backup(transcriptAt(folder));
    QCOMPARE(next.rows().size(), std::size_t(count + (media ? 1 : 0)));
    QCOMPARE(indexAgreesWithFiles(root()), QString());
  }

  // The import holds one message, "meta" and "members" at a time, each up to a bound: a longer one
  // fails its export with a text naming the bound, whatever else the export holds (a lone surrogate
  // once made the import read the whole file), and leaves the other exports and the index alone. A
  // value the import does not read is never held, whatever its length.
  void partLongerThanItsBoundFailsItsExport_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("failure");
    // The bound is 16 << 20 = 16777216 bytes. One character more plus the two quotes makes
    // 16777219, so any part containing this string is over it.
    const QByteArray huge = "\"" + QByteArray((16 << 20) + 1, 'x') + "\"";
    const QByteArray meta = json("{'name':'big','platform':'wx'}");
    const QByteArray one = json("{'sender':'a','timestamp':1,'type':0}");
    // Here extra goes in front of the messages, unlike in exportWith, so the oversized members or
    // unread value is met before any message.
    const auto exportOf = [](const QByteArray& meta, const QByteArray& messages,
                             const QByteArray& extra = {}) {
      return "{\"chatlab\":1,\"meta\":" + meta + extra + ",\"messages\":" + messages + "}";
    };
    const QString failed = QStringLiteral("有 1 项读取失败，将在下次重试。big.json · 聊天导出中的");
    const QString bound = QStringLiteral("超过 16 MiB 的上限，无法导入");
    QTest::newRow("a message")
        << exportOf(meta,
                    "[" + one + ",{\"sender\":\"a\",\"timestamp\":2,\"type\":0,\"content\":" + huge + "}]")
        << failed + QStringLiteral("一条消息") + bound;
    QTest::newRow("a message, with a lone surrogate")
        << exportOf(meta, "[{\"sender\":\"\\ud800\",\"timestamp\":2,\"type\":0,\"content\":" + huge + "}]")
        << failed + QStringLiteral("一条消息") + bound;
    QTest::newRow("meta") << exportOf(json("{'name':'big','platform':'wx','x':") + huge + "}",
                                      "[" + one + "]")
                          << failed + QStringLiteral("“meta”") + bound;
    QTest::newRow("members") << exportOf(meta, "[" + one + "]", ",\"members\":[" + huge + "]")
                             << failed + QStringLiteral("“members”") + bound;
    QTest::newRow("a value not read") << exportOf(meta, "[" + one + "]", ",\"extra\":" + huge) << QString();
  }
  void partLongerThanItsBoundFailsItsExport() {
    QFETCH(QByteArray, text);
    QFETCH(QString, failure);
    const QString folder = box.filePath("chat");
    writeFile(folder + "/big.json", text);
    writeFile(folder + "/good.json",
              exportWith("{'name':'good','platform':'wechat'}", "[{'sender':'a','timestamp':1,'type':0}]")
                  .replace('\'', '"'));
    ArchiveStore store(root());
    // An empty failure marks the row that must succeed: the long value belongs to a key the import
    // skips, so both exports give their one message.
    if (failure.isEmpty()) {
      store.backup(transcriptAt(folder));
      QCOMPARE(store.rows().size(), 2u);
      return;
    }
    QCOMPARE(failureOf([&] { store.backup(transcriptAt(folder)); }), failure);
    const auto items = store.rows();
    QCOMPARE(items.size(), 1u);
    QCOMPARE(items[0].chat, QStringLiteral("good"));
    QCOMPARE(query(database(), "SELECT count(*) FROM seen")[0][0], QStringLiteral("1"));
  }

  // Ids must not depend on a message's position in the file, otherwise every new export of a
  // growing chat would store its old messages again.
  void messageIdsStayStable() {
    const QString folder = box.filePath("chat");
    const QString meta = "{'name':'n','platform':'wechat','ownerId':'o'}";
    const QString twin = "{'sender':'a','timestamp':3,'type':0,'content':'hi'}";
    const QString named = "{'sender':'b','timestamp':4,'type':0,'content':'x','platformMessageId':'p-9'}";
    writeFile(folder + "/e.json",
              exportWith(meta, "[" + twin + "," + twin + "," + named + "]").replace('\'', '"'));
    ArchiveStore store(root());
    store.backup(transcriptAt(folder));
    const QString cid = digest({"o", "n"});
    const QString key = digest({"a", "3.0", "0", "hi"});
    QSet<QString> ids;
    for (const auto& item : store.rows()) ids.insert(item.id);
    // With a platformMessageId, that id takes the place of the numbered key, so no counting is
    // involved.
    const QString namedId = digest({"o", cid, "p-9", digest({"b", "4.0", "0", "x"}), ""});
    QCOMPARE(ids, QSet<QString>({digest({"o", cid, key + "-1", key, ""}),
                                 digest({"o", cid, key + "-2", key, ""}), namedId}));

    // A message added in front shifts nothing that has a platform id, and re-import adds only it.
    const QString early = "{'sender':'c','timestamp':1,'type':0,'content':'first'}";
    writeFile(folder + "/e.json",
              exportWith(meta, "[" + early + "," + twin + "," + twin + "," + named + "]").replace('\'', '"'));
    store.backup(transcriptAt(folder));
    QSet<QString> after;
    for (const auto& item : store.rows()) after.insert(item.id);
    // Three old ids plus the new message make four. The twins keep -1 and -2 because the count
    // runs per key, and the message in front has another key.
    QCOMPARE(after.size(), 4);
    QVERIFY(after.contains(ids));
  }
};

// Runs the tests under a core application, without a display. The .moc include has to follow
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(ChatTranscriptImportTest)
#include "chat_transcript_import_test.moc"
