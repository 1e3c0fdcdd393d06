#pragma once

#include "app/display_format.hpp"

#include <QtQml/qqmlregistration.h>
#include <QObject>

// Texts from outside as the views show them (names and errors from phones and programs), for the
// views that take them straight from a model object, and wrapping paragraphs.
class DisplayTextSingleton : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(DisplayText)
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE static QString shown(const QString& text) { return ostrane::display::untrustedText(text); }
  // A wrapping Chinese paragraph that never leaves one character alone on its last line.
  Q_INVOKABLE static QString prose(const QString& text) { return ostrane::display::prose(text); }
};
