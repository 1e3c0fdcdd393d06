#pragma once

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

class QFileDialog;
class QWindow;

// Every file and folder chooser of the application goes through here. They are Qt's widget file
// dialogs, wholly in Chinese: Qt Quick's dialogs in Qt 6.4 never fall back to them, and their own
// folder chooser returns the first subfolder it highlights instead of the folder the user is in.
// Each chooser is application-modal, placed over `parent` when one is given, and the task ends when
// it is closed: with the chosen absolute path, or the empty text when it was cancelled.
namespace FileChoosers {

// A chooser whose `owner` goes away goes with it, and its task then never ends: nothing is answered
// to a view that no longer exists.

// A folder: the one the user is in or typed, unless a subfolder was explicitly selected.
QCoro::Task<QString> chooseFolder(QWindow* parent, QString title, QString acceptLabel, QString startFolder,
                                  QObject* owner = nullptr);
// An existing file to read.
QCoro::Task<QString> chooseOpenFile(QWindow* parent, QString title, QString startFolder,
                                    QObject* owner = nullptr);
// A place to write a file, proposed as `fileName` in `startFolder`; `filters` as in QFileDialog
// ("文本文件 (*.txt)"). A file that exists is replaced only after the dialog asked.
QCoro::Task<QString> chooseSaveFile(QWindow* parent, QString title, QString startFolder, QString fileName,
                                    QStringList filters = {}, QObject* owner = nullptr);

// Called with each chooser once it is shown (tests answer it as a user would); none by default.
void setShownHook(std::function<void(QFileDialog*)> hook);

}  // namespace FileChoosers

// The same choosers for the views, which name the window they belong to (`Window.window`). Each
// returns a task whose value is the chosen path, or the empty text when the chooser was cancelled.
class FileChooser : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE QCoro::QmlTask chooseFolder(QObject* window, const QString& title, const QString& acceptLabel,
                                          const QString& startFolder);
  Q_INVOKABLE QCoro::QmlTask chooseOpenFile(QObject* window, const QString& title,
                                            const QString& startFolder);
  Q_INVOKABLE QCoro::QmlTask chooseSaveFile(QObject* window, const QString& title, const QString& startFolder,
                                            const QString& fileName, const QStringList& filters);
};
