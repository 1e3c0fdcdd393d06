// The application's file and folder choosers, driven as a person would: the folder chosen is the
// one the person is in or typed unless a subfolder was explicitly selected; every label is Chinese.
#include "app/windows/file_chooser.hpp"
#include "app/windows/qt_texts.hpp"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {

struct Outcome {
  QString chosen;
  bool done = false;
};

// The outcome is shared with the chooser's task, which may end after the case that started it.
QCoro::Task<> chooseFolderInto(std::shared_ptr<Outcome> outcome, QString start) {
  outcome->chosen = co_await FileChoosers::chooseFolder(nullptr, QStringLiteral("选择文件夹"),
                                                        QStringLiteral("选取来源"), start);
  outcome->done = true;
}

QCoro::Task<> chooseSaveFileInto(std::shared_ptr<Outcome> outcome, QString start, QString name) {
  outcome->chosen =
      co_await FileChoosers::chooseSaveFile(nullptr, QStringLiteral("存储「a.jpg」"), start, name);
  outcome->done = true;
}

QPushButton* button(QFileDialog* dialog, const QString& text) {
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == text && b->isVisible()) return b;
  return nullptr;
}

// The list's row showing `name` in the folder the dialog shows.
QModelIndex row(QListView* list, const QString& name) {
  const QAbstractItemModel* model = list->model();
  for (int r = 0; r < model->rowCount(list->rootIndex()); ++r) {
    const QModelIndex index = model->index(r, 0, list->rootIndex());
    if (index.data().toString() == name) return index;
  }
  return {};
}

}  // namespace

class FileChooserTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QPointer<QFileDialog> shown_;  // the chooser deletes itself once it is closed

  QString root() const { return QDir(dir_.path()).canonicalPath() + QStringLiteral("/msg"); }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    installQtTexts(*QCoreApplication::instance());
    // An account's attachment folder: month folders below "file", and two more folders beside it.
    for (const char* folder : {"msg/file/2026-11", "msg/file/2026-12", "msg/attach", "msg/video"})
      QVERIFY(QDir().mkpath(dir_.filePath(QString::fromLatin1(folder))));
    FileChoosers::setShownHook([this](QFileDialog* dialog) { shown_ = dialog; });
  }
  void cleanup() {
    // A failed case leaves its chooser open: close it so the next one starts alone.
    if (shown_ && shown_->isVisible()) shown_->reject();
    shown_ = nullptr;
  }

  void folderChosen_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("chosen");  // below root(); "-" for a cancel
    QTest::newRow("accepted at once: the folder it shows") << "accept"
                                                           << "";
    QTest::newRow("absolute path typed") << "type-absolute"
                                         << "/file";
    QTest::newRow("name typed") << "type-name"
                                << "/video";
    QTest::newRow("entered a subfolder, then accepted") << "enter"
                                                        << "/file";
    QTest::newRow("a subfolder explicitly selected") << "select"
                                                     << "/attach";
    QTest::newRow("cancelled") << "cancel"
                               << "-";
  }
  void folderChosen() {
    QFETCH(QString, action);
    QFETCH(QString, chosen);
    auto outcome = std::make_shared<Outcome>();
    auto task = chooseFolderInto(outcome, root());
    QTRY_VERIFY(shown_ && shown_->isVisible());
    QFileDialog* dialog = shown_;
    auto* list = dialog->findChild<QListView*>(QStringLiteral("listView"));
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(list && name);
    QTRY_VERIFY(row(list, QStringLiteral("video")).isValid());  // the folder has been read
    QPushButton* accept = button(dialog, QStringLiteral("选取来源"));
    QVERIFY(accept);
    // Opening a folder selects nothing in it.
    QVERIFY(list->selectionModel()->selectedRows().isEmpty());

    if (action == u"type-absolute" || action == u"type-name") {
      name->setFocus();
      QTest::keyClicks(name,
                       action == u"type-name" ? QStringLiteral("video") : root() + QStringLiteral("/file"));
      QTRY_VERIFY(accept->isEnabled());  // usable while the path is being typed
    } else if (action == u"enter" || action == u"select") {
      const QModelIndex index =
          row(list, action == u"enter" ? QStringLiteral("file") : QStringLiteral("attach"));
      QVERIFY(index.isValid());
      const QPoint at = list->visualRect(index).center();
      if (action == u"enter") {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QTRY_COMPARE(dialog->directory().absolutePath(), root() + QStringLiteral("/file"));
        QTRY_VERIFY(row(list, QStringLiteral("2026-11")).isValid());
        QVERIFY(list->selectionModel()->selectedRows().isEmpty());
      } else {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
      }
    }
    if (action == u"cancel") {
      QPushButton* cancel = button(dialog, QStringLiteral("取消"));
      QVERIFY(cancel);
      QTest::mouseClick(cancel, Qt::LeftButton);
    } else {
      QVERIFY(accept->isEnabled());
      QTest::mouseClick(accept, Qt::LeftButton);
    }
    QTRY_VERIFY(outcome->done);
    QCOMPARE(outcome->chosen, chosen == u"-" ? QString() : root() + chosen);
  }

  // Every text of the chooser a person reads is Chinese, and it is titled.
  void labelsAreChinese_data() {
    QTest::addColumn<bool>("save");
    QTest::newRow("folder") << false;
    QTest::newRow("save") << true;
  }
  void labelsAreChinese() {
    QFETCH(bool, save);
    auto outcome = std::make_shared<Outcome>();
    auto task = save ? chooseSaveFileInto(outcome, root(), QStringLiteral("a.jpg"))
                     : chooseFolderInto(outcome, root());
    QTRY_VERIFY(shown_ && shown_->isVisible());
    QFileDialog* dialog = shown_;
    QVERIFY(!dialog->windowTitle().isEmpty());
    if (save) {
      QVERIFY(button(dialog, QStringLiteral("存储")));
      QCOMPARE(dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text(),
               QStringLiteral("a.jpg"));
    }
    QStringList texts;
    for (auto* label : dialog->findChildren<QLabel*>())
      if (label->isVisible()) texts << label->text();
    for (auto* b : dialog->findChildren<QPushButton*>())
      if (b->isVisible()) texts << b->text();
    for (auto* b : dialog->findChildren<QToolButton*>())
      if (b->isVisible()) texts << b->toolTip();
    QVERIFY(!texts.isEmpty());
    static const QRegularExpression latinWord(QStringLiteral("[A-Za-z]{2,}"));
    for (const QString& text : texts) QVERIFY2(!latinWord.match(text).hasMatch(), qPrintable(text));
    const QString shots = qEnvironmentVariable("OSTRANE_SCREENSHOTS");
    if (!shots.isEmpty() && QDir().mkpath(shots)) {
      QTest::qWait(200);
      QVERIFY(dialog->grab().save(QDir(shots).filePath(save ? QStringLiteral("file_chooser_save.png")
                                                            : QStringLiteral("file_chooser_folder.png"))));
    }
    dialog->reject();
    QTRY_VERIFY(outcome->done);
    QCOMPARE(outcome->chosen, QString());
  }
};

QTEST_MAIN(FileChooserTest)
#include "file_chooser_test.moc"
