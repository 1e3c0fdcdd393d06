#include "app/windows/message_alert.hpp"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

MessageAlert::~MessageAlert() { delete box_; }

void MessageAlert::open() {
  close();
  auto* box = new QMessageBox(QMessageBox::Warning, title_, text_);
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(informativeText_);
  // The details name folders and quote the system: shown as typed, never read as markup (the
  // message box takes its informative text as rich text when it looks like markup).
  if (auto* details = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    details->setTextFormat(Qt::PlainText);
  box->setDefaultButton(box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole));
  box->setWindowModality(Qt::ApplicationModal);
  box->setAttribute(Qt::WA_DeleteOnClose);
  if (auto* window = qobject_cast<QWindow*>(parent())) {
    box->winId();
    if (QWindow* own = box->windowHandle()) own->setTransientParent(window);
  }
  connect(box, &QObject::destroyed, this, &MessageAlert::visibleChanged);
  box_ = box;
  box->open();
  emit visibleChanged();
}

void MessageAlert::close() {
  if (box_) box_->close();
}
