/*
 * Builds Qt widget dialogs and runs each as a coroutine that yields a path. FileChooser casts the
 * view's window, names itself as owner and forwards to the FileChoosers functions; these set up a
 * dialog from makeDialog and await run, which shows it, waits for `finished` and reads the
 * selection. The dialog has no parent object: run schedules its deletion once it is answered, and
 * an owner destroyed earlier deletes it.
 */
#include "app/windows/file_chooser.hpp"

#include <QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QPointer>
#include <QTreeView>
#include <QWindow>

#include <optional>

namespace FileChoosers {

namespace {

// The file list's size, type and date columns in Chinese whatever the process locale is: Qt
// writes them in the system locale ("16 bytes", "Folder", "17 Dec 2026").
class ChineseColumns : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    // Only the display text of columns 1 to 3 is rewritten; names, icons and other roles pass
    // through unchanged.
    if (role != Qt::DisplayRole || !files || index.column() < 1 || index.column() > 3)
      return QIdentityProxyModel::data(index, role);
    const QFileInfo info = files->fileInfo(mapToSource(index));
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    switch (index.column()) {
      case 1: return info.isDir() ? QString() : chinese.formattedDataSize(info.size());
      case 2:
        if (info.isDir()) return QStringLiteral("文件夹");
        // The suffix is what follows the last dot: "a.tar.gz" shows "gz 文件", while "README" has
        // none and shows "文件".
        return info.suffix().isEmpty() ? QStringLiteral("文件") : info.suffix() + QStringLiteral(" 文件");
      default: return chinese.toString(info.lastModified(), QStringLiteral("yyyy年M月d日 HH:mm"));
    }
  }
};

// Returned by reference so that setShownHook can replace it; run tests it before calling, as it
// starts out empty.
std::function<void(QFileDialog*)>& shownHook() {
  static std::function<void(QFileDialog*)> hook;
  return hook;
}

QFileDialog* makeDialog(QWindow* parent, const QString& title, const QString& startFolder, QObject* owner) {
  // A start folder that is empty, gone or not a directory falls back to the home folder.
  const QString folder =
      !startFolder.isEmpty() && QFileInfo(startFolder).isDir() ? startFolder : QDir::homePath();
  auto* dialog = new QFileDialog(nullptr, title, folder);
  // The platform's own dialog may be one Qt cannot label in Chinese, or one that chooses a
  // highlighted subfolder: always the widget dialog.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("位置："));
  dialog->setLabelText(QFileDialog::FileType, QStringLiteral("类型："));
  dialog->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
  dialog->setProxyModel(new ChineseColumns(dialog));
  // Room for the whole Chinese date beside the names.
  dialog->resize(760, 480);
  // The view is found by the name Qt's dialog gives it internally; if there is none, only the
  // width of the date column is lost.
  if (auto* details = dialog->findChild<QTreeView*>(QStringLiteral("treeView")))
    details->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  // With the dialog as context, the connection ends when the dialog is deleted first, so the owner
  // cannot delete it a second time.
  if (owner) QObject::connect(owner, &QObject::destroyed, dialog, [dialog] { delete dialog; });
  if (parent) {
    // Forces the native window into being; before that windowHandle() is null and there would be
    // nothing to place over the parent.
    dialog->winId();
    if (QWindow* own = dialog->windowHandle()) own->setTransientParent(parent);
  }
  return dialog;
}

QCoro::Task<QString> run(QFileDialog* dialog) {
  QPointer<QFileDialog> guard(dialog);
  std::optional<int> result;
  // Connected before the dialog opens, so that even an answer given at once is caught.
  QObject::connect(dialog, &QDialog::finished, dialog, [&result](int code) { result = code; });
  dialog->open();
  if (shownHook()) shownHook()(dialog);
  // The hook may already have closed the dialog. Its `finished` signal is then past, and awaiting
  // it would never end.
  if (!result) co_await qCoro(dialog, &QDialog::finished);
  // A dialog deleted in the meantime must not be touched; the answer is then the empty path.
  if (!guard) co_return QString();
  QString chosen;
  if (result == QDialog::Accepted) {
    const QStringList files = dialog->selectedFiles();
    if (!files.isEmpty()) chosen = QDir::cleanPath(files.first());
  }
  // Deferred, because the task may be resumed from within the dialog's own `finished` signal.
  dialog->deleteLater();
  co_return chosen;
}

}  // namespace

QCoro::Task<QString> chooseFolder(QWindow* parent, QString title, QString acceptLabel, QString startFolder,
                                  QObject* owner) {
  QFileDialog* dialog = makeDialog(parent, title, startFolder, owner);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setLabelText(QFileDialog::FileName, QStringLiteral("文件夹："));
  dialog->setLabelText(QFileDialog::Accept, acceptLabel);
  co_return co_await run(dialog);
}

QCoro::Task<QString> chooseOpenFile(QWindow* parent, QString title, QString startFolder, QObject* owner) {
  QFileDialog* dialog = makeDialog(parent, title, startFolder, owner);
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setLabelText(QFileDialog::FileName, QStringLiteral("文件名："));
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("打开"));
  co_return co_await run(dialog);
}

QCoro::Task<QString> chooseSaveFile(QWindow* parent, QString title, QString startFolder, QString fileName,
                                    QStringList filters, QObject* owner) {
  QFileDialog* dialog = makeDialog(parent, title, startFolder, owner);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // Without filters the dialog keeps Qt's own default.
  if (!filters.isEmpty()) dialog->setNameFilters(filters);
  dialog->setLabelText(QFileDialog::FileName, QStringLiteral("存储为："));
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("存储"));
  if (!fileName.isEmpty()) dialog->selectFile(fileName);
  co_return co_await run(dialog);
}

void setShownHook(std::function<void(QFileDialog*)> hook) { shownHook() = std::move(hook); }

}  // namespace FileChoosers

QCoro::QmlTask FileChooser::chooseFolder(QObject* window, const QString& title, const QString& acceptLabel,
                                         const QString& startFolder) {
  // The cast gives null for anything that is not a QWindow; the chooser then opens without a
  // window to sit over.
  return FileChoosers::chooseFolder(qobject_cast<QWindow*>(window), title, acceptLabel, startFolder, this);
}

QCoro::QmlTask FileChooser::chooseOpenFile(QObject* window, const QString& title,
                                           const QString& startFolder) {
  return FileChoosers::chooseOpenFile(qobject_cast<QWindow*>(window), title, startFolder, this);
}

QCoro::QmlTask FileChooser::chooseSaveFile(QObject* window, const QString& title, const QString& startFolder,
                                           const QString& fileName, const QStringList& filters) {
  return FileChoosers::chooseSaveFile(qobject_cast<QWindow*>(window), title, startFolder, fileName, filters,
                                      this);
}
