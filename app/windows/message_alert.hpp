#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QMessageBox;

// An alert for the views, shown as Qt's widget message box: wholly Chinese and titled, which Qt
// Quick's own message dialog in Qt 6.4 is not. It is application-modal over the window it belongs to
// (its parent) and has one button, "确定".
class MessageAlert : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title MEMBER title_ NOTIFY changed)
  Q_PROPERTY(QString text MEMBER text_ NOTIFY changed)
  Q_PROPERTY(QString informativeText MEMBER informativeText_ NOTIFY changed)
  Q_PROPERTY(bool visible READ visible NOTIFY visibleChanged)

 public:
  using QObject::QObject;
  ~MessageAlert() override;

  bool visible() const { return !box_.isNull(); }
  Q_INVOKABLE void open();
  Q_INVOKABLE void close();

 signals:
  void changed();
  void visibleChanged();

 private:
  QString title_, text_, informativeText_;
  QPointer<QMessageBox> box_;
};
