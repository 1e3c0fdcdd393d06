// Filters, sort order, picker options and row texts of the chat backup screen.

#include "app/chat_backups/chat_backup_filters.hpp"

#include <QRegularExpression>
#include <QTest>

using namespace ostrane::chat;

namespace {

// UTC keeps the small second counts used below independent of the machine's time zone.
QDateTime at(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC); }

// Fields not passed keep their defaults, so two calls with the same arguments give equal items.
// The ordering test relies on that for the two a6 entries.
ArchiveItem item(QString id, QString name, qint64 size, std::optional<qint64> sent, qint64 saved) {
  ArchiveItem i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.size = size;
  if (sent) i.sent = at(*sent);
  i.saved = at(saved);
  return i;
}

// Case variants, numbered names, equal sizes, absent and equal send times, an exact duplicate.
std::vector<ArchiveItem> sortTable() {
  return {
      item("a1", "file10", 5, std::nullopt, 100),
      item("a2", "file2", 5, 50, 100),
      item("a3", "File2", 7, 50, 200),
      item("a4", "FILE2", 1, std::nullopt, 200),
      item("a5", "报告", 9, 40, 100),
      item("a6", "file2", 5, 60, 300),
      item("a6", "file2", 5, 60, 300),
  };
}

// Keeps order and duplicates, so a sort that dropped or merged one of the a6 entries would show up
// as a shorter list.
QStringList ids(const std::vector<ArchiveItem>& items) {
  QStringList out;
  for (const auto& i : items) out.append(i.id);
  return out;
}

}  // namespace

// Runs on items built in memory, with no store involved. The larger checks are table-driven: a
// _data method supplies the rows, and the method of the same name runs once for each.
class ChatBackupFiltersTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Numeric collation needs a real locale; the C locale ignores it.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  }

  void sortOrders_data() {
    QTest::addColumn<QString>("order");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<QStringList>("expected");
    // Saved 300 gives both a6, 200 gives a4 and a3, 100 gives a5, a2 and a1. Descending reverses
    // the id tie-break too, so the result is the exact mirror of the ascending row.
    QTest::newRow("saved, newest first, then id descending")
        << bySaved << true << QStringList{"a6", "a6", "a4", "a3", "a5", "a2", "a1"};
    QTest::newRow("saved ascending") << bySaved << false
                                     << QStringList{"a1", "a2", "a5", "a3", "a4", "a6", "a6"};
    // Sizes come out as 1, 5, 5, 5, 5, 7, 9; the four fives are a1, a2 and both a6, ordered by id.
    QTest::newRow("size ascending, ties by id")
        << bySize << false << QStringList{"a4", "a1", "a2", "a6", "a6", "a3", "a5"};
    QTest::newRow("size descending") << bySize << true
                                     << QStringList{"a5", "a3", "a6", "a6", "a2", "a1", "a4"};
    // a1 and a4 have no send time and lead, then 40 (a5), 50 (a2 and a3, tied) and 60 (both a6).
    QTest::newRow("sent ascending, absent first")
        << bySent << false << QStringList{"a1", "a4", "a5", "a2", "a3", "a6", "a6"};
    // Digits compare as numbers, so file10 comes last although '1' sorts before '2'. file2, File2
    // and FILE2 count as the same name, which leaves a2, a3, a4, a6, a6 to their ids.
    QTest::newRow("name: file2 before file10, case variants by id")
        << byName << false
        << QStringList{"a5", "a2", "a3", "a4", "a6", "a6", "a1"};  // Chinese collation: Han first
    QTest::newRow("name descending") << byName << true
                                     << QStringList{"a1", "a6", "a6", "a4", "a3", "a2", "a5"};
    // An order name that matches none of the options falls back to the id alone, so the result
    // stays deterministic.
    QTest::newRow("unknown order: id")
        << "x" << false << QStringList{"a1", "a2", "a3", "a4", "a5", "a6", "a6"};
  }
  void sortOrders() {
    QFETCH(QString, order);
    QFETCH(bool, descending);
    QFETCH(QStringList, expected);
    // The remaining settings keep their defaults, which filter nothing out: all seven entries must
    // come back.
    FilterSettings settings;
    settings.order = order;
    settings.descending = descending;
    QCOMPARE(ids(filterAndSort(sortTable(), settings)), expected);
  }

  // std::sort has undefined behaviour when its comparison is not a strict weak ordering, so the
  // rules are checked directly on all 343 triples of the table, for each order and both
  // directions.
  void orderIsStrictOverEveryTriple() {
    const auto table = sortTable();
    for (const QString& order : orderOptions() + QStringList{"x"}) {
      for (bool descending : {false, true}) {
        const ItemOrder less(order, descending);
        // Two items are equivalent when neither goes before the other, which is how the standard
        // algorithms define a tie.
        const auto equivalent = [&](const ArchiveItem& a, const ArchiveItem& b) {
          return !less(a, b) && !less(b, a);
        };
        for (const auto& a : table) {
          QVERIFY2(!less(a, a), qPrintable(order + " " + a.id));
          for (const auto& b : table) {
            // At most one of two items may go first; an order that said yes both ways would have
            // no valid result.
            QVERIFY(!(less(a, b) && less(b, a)));
            // Only identical entries are equivalent.
            QCOMPARE(equivalent(a, b), a == b);
            for (const auto& c : table) {
              // Transitivity: a before b and b before c must put a before c. A tie-break applied
              // in only some of the comparisons would typically fail here.
              if (less(a, b) && less(b, c))
                QVERIFY2(less(a, c), qPrintable(order + " " + a.id + b.id + c.id));
              if (equivalent(a, b) && equivalent(b, c)) QVERIFY(equivalent(a, c));
            }
          }
        }
      }
    }
  }

  // Each row sets a single settings field to one value and lists the ids that must remain, in
  // ascending order.
  void filters_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("month through query") << "query"
                                         << "2024-05" << QStringList{"att1"};
    QTest::newRow("case-insensitive name") << "query"
                                           << "REPORT" << QStringList{"att1"};
    // The word occurs only in the relative path kept in att1's text, not in its name.
    QTest::newRow("subfolder through text") << "query"
                                            << "projects" << QStringList{"att1"};
    QTest::newRow("chat name through query") << "query"
                                             << "家人" << QStringList{"msg1", "msg2"};
    // The leading space is part of the search, and no item has a space in front of "report", so
    // nothing matches.
    QTest::newRow("query kept untrimmed") << "query"
                                          << " report" << QStringList{};
    // The lower-case a still finds 阿A, while msg2 from 阿B stays out.
    QTest::newRow("sender display name") << "query"
                                         << "阿a" << QStringList{"msg1"};
    QTest::newRow("account") << "account"
                             << "wxid_b" << QStringList{"att2"};
    // This filter compares the chat's id, not its display name; the name is reached through the
    // query instead.
    QTest::newRow("chat id") << "chat"
                             << "c1" << QStringList{"msg1", "msg2"};
    QTest::newRow("sender id") << "sender"
                               << "s2" << QStringList{"msg2"};
    QTest::newRow("kind") << "kind"
                          << "图片" << QStringList{"msg2"};
    // msg1 was sent on the chosen day and msg2 two days before it. Attachments carry no send time,
    // so they cannot match any chat date.
    QTest::newRow("chat date hides attachments") << "dateMode" << chatDate << QStringList{"msg1"};
    // Only att1 drops out, as it was saved the day before; msg2 stays despite its older send time.
    QTest::newRow("backup date") << "dateMode" << backupDate << QStringList{"att2", "msg1", "msg2"};
    // A value that no item has yields an empty list, not the unfiltered one.
    QTest::newRow("unknown chat") << "chat"
                                  << "gone" << QStringList{};
  }
  void filters() {
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QStringList, expected);
    // Noon leaves room on both sides: the hour added for msg1 gives 13:00 on the same date.
    const QDateTime day = QDateTime(QDate(2024, 5, 6), QTime(12, 0));
    auto make = [&](QString id, QString account, QString chat, QString chatID, QString sender,
                    QString senderID, QString kind, QString name, QString text, QString month,
                    std::optional<QDateTime> sent, QDateTime saved) {
      ArchiveItem i;
      i.id = id, i.account = account, i.chat = chat, i.chatID = chatID, i.sender = sender;
      i.senderID = senderID, i.kind = kind, i.name = name, i.text = text, i.month = month;
      i.sent = sent, i.saved = saved;
      return i;
    };
    const std::vector<ArchiveItem> items{
        make("att1", "wxid_a", "", "", "", "", "文件", "Report.pdf", "projects/2024-05/Report.pdf", "2024-05",
             std::nullopt, day.addDays(-1)),
        make("att2", "wxid_b", "", "", "", "", "文件", "x.zip", "x.zip", "", std::nullopt, day),
        make("msg1", "wxid_a", "家人群", "c1", "阿A", "s1", "文字", "", "你好", "", day.addSecs(3600), day),
        make("msg2", "wxid_a", "家人群", "c1", "阿B", "s2", "图片", "p.jpg", "[图片]", "", day.addDays(-2),
             day),
    };
    FilterSettings settings;
    // The day is set for every row but counts only once dateMode is chosen: the query rows still
    // find att1, which was saved a day earlier.
    settings.day = day;
    settings.order = bySaved;
    settings.descending = false;
    // The field column picks the setting by its name. A misspelt name in the table would match no
    // branch and leave the items unfiltered.
    if (field == "query") settings.query = value;
    if (field == "account") settings.account = value;
    if (field == "chat") settings.chat = value;
    if (field == "sender") settings.sender = value;
    if (field == "kind") settings.kind = value;
    if (field == "dateMode") settings.dateMode = value;
    QStringList got = ids(filterAndSort(items, settings));
    // Sorting by id keeps the expected lists independent of the display order, which sortOrders
    // covers.
    got.sort();
    QCOMPARE(got, expected);
  }

  // The repeated wxid_b appears once and the blank account gets no entry. The leading 全部 choice
  // carries an empty value, which the row helpers take as no restriction.
  void accountPicker() {
    std::vector<ArchiveItem> items(4);
    items[0].account = "wxid_b";
    items[1].account = "";
    items[2].account = "Wxid_a";
    items[3].account = "wxid_b";
    QCOMPARE(accountChoices(items),
             (std::vector<Choice>{{"全部", ""}, {"Wxid_a", "Wxid_a"}, {"wxid_b", "wxid_b"}}));
  }

  // Two ids share the name Family, so both labels gain the last eight characters of their
  // 64-character id; Work is unique and stays plain. The row without a chat id adds no choice.
  void chatPickerLabels() {
    const QString small = QString(56, u'0') + "11111111";
    const QString large = QString(56, u'f') + "22222222";
    std::vector<ArchiveItem> rows(5);
    rows[0].chatID = large, rows[0].chat = "Family";
    rows[1].chatID = "", rows[1].chat = "attachment";
    rows[2].chatID = "w", rows[2].chat = "Work";
    rows[3].chatID = small, rows[3].chat = "Family";
    rows[4].chatID = large, rows[4].chat = "Renamed later";  // the first row decides
    QCOMPARE(identityChoices(rows, Identity::chat),
             (std::vector<Choice>{
                 {"全部", ""}, {"Family · 11111111", small}, {"Family · 22222222", large}, {"Work", "w"}}));
    // A sender with an id but no display name still gets a choice, with an empty label. The other
    // rows have no sender id and are skipped.
    rows[2].senderID = "s", rows[2].sender = "";
    QCOMPARE(identityChoices(rows, Identity::sender), (std::vector<Choice>{{"全部", ""}, {"", "s"}}));
  }

  // The two helpers chain, account first and then chat, and keep the input order. Item 2 is also
  // in chat c but belongs to account b, so the chained call returns just item 1.
  void pickerRows() {
    std::vector<ArchiveItem> items(3);
    items[0].id = "1", items[0].account = "a", items[0].chatID = "c";
    items[1].id = "2", items[1].account = "b", items[1].chatID = "c";
    items[2].id = "3", items[2].account = "a", items[2].chatID = "d";
    QCOMPARE(ids(rowsOfAccount(items, "a")), QStringList({"1", "3"}));
    QCOMPARE(ids(rowsOfAccount(items, "")), QStringList({"1", "2", "3"}));
    QCOMPARE(ids(rowsOfChat(rowsOfAccount(items, "a"), "c")), QStringList({"1"}));
    QCOMPARE(ids(rowsOfChat(items, "")), QStringList({"1", "2", "3"}));
  }

  // The hint is for folders inside xwechat_files that are not yet at msg/file or below it. Paths
  // outside that tree get none.
  void attachmentHint_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("hint");
    QTest::newRow("account msg folder") << "/home/u/Documents/xwechat_files/wxid_a/msg" << true;
    QTest::newRow("account folder") << "/home/u/xwechat_files/wxid_a" << true;
    QTest::newRow("msg/file") << "/home/u/xwechat_files/wxid_a/msg/file" << false;
    QTest::newRow("month folder") << "/home/u/xwechat_files/wxid_a/msg/file/2024-05" << false;
    QTest::newRow("elsewhere") << "/home/u/backup/chats" << false;
    // Guards against matching on a prefix: a folder called files must not pass for file.
    QTest::newRow("files is not file") << "/home/u/xwechat_files/wxid_a/files" << true;
  }
  void attachmentHint() {
    QFETCH(QString, path);
    QFETCH(bool, hint);
    QCOMPARE(needsAttachmentHint(path), hint);
  }

  // An item without chat details shows its archive month on the second line, or a text for an
  // unknown date when the month is empty too. The first line prefers the name and uses the message
  // text when there is no name.
  void rowTexts() {
    ArchiveItem attachment;
    attachment.month = "2024-05";
    QCOMPARE(secondLine(attachment), QStringLiteral("归档月 2024-05"));
    attachment.month.clear();
    QCOMPARE(secondLine(attachment), QStringLiteral("发送日期未知"));
    attachment.name = "a.pdf";
    attachment.text = "x/a.pdf";
    QCOMPARE(firstLine(attachment), QStringLiteral("a.pdf"));
    // No size was set on this item, so the text is empty rather than a zero.
    QCOMPARE(sizeText(attachment), QString());

    ArchiveItem message;
    message.chat = "家人群";
    message.sender = "阿A";
    message.text = "你好";
    message.sent = QDateTime(QDate(2024, 5, 6), QTime(9, 5, 30));
    // The 50 seconds are cut off, not rounded: the expected text says 19:55, not 19:56.
    message.saved = QDateTime(QDate(2026, 12, 17), QTime(19, 55, 50));
    message.size = 16;
    // Chinese forms whatever the process locale is (the test runs under LANG=C.UTF-8).
    QCOMPARE(secondLine(message), QStringLiteral("家人群 · 阿A · 2024/5/6 09:05"));
    QCOMPARE(savedText(message), QStringLiteral("2026年12月17日 19:55"));
    QCOMPARE(firstLine(message), QStringLiteral("你好"));
    QCOMPARE(sizeText(message), QStringLiteral("16 字节"));
    // Units are decimal: 307200 / 1000 = 307.2, shown as 307 KB. Dividing by 1024 would give 300.
    message.size = 307200;
    QCOMPARE(sizeText(message), QStringLiteral("307 KB"));
  }

  // Unlike the row texts, the notice keeps the seconds. A negative count is shown as 0, so -3
  // reads the same as no new items.
  void notices() {
    const QDateTime now(QDate(2024, 5, 6), QTime(13, 4, 5));
    QCOMPARE(successNotice(now, 0), QStringLiteral("上次备份 2024年5月6日 13:04:05 · 新增 0 项"));
    QVERIFY(successNotice(now, -3).endsWith(QStringLiteral(" · 新增 0 项")));
    QVERIFY(successNotice(now, 12).endsWith(QStringLiteral(" · 新增 12 项")));
  }
};

QTEST_GUILESS_MAIN(ChatBackupFiltersTest)
#include "chat_backup_filters_test.moc"
