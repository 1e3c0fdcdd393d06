#include "app/windows/message_alert.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

MessageAlert::~MessageAlert() { delete box_; }

void MessageAlert::open() {
  close();
  auto* box = new QMessageBox(QMessageBox::Warning, title_, text_);
  box->setInformativeText(informativeText_);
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
