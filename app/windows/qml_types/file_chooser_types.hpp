#pragma once

#include "app/windows/file_chooser.hpp"

#include <QtQml/qqmlregistration.h>

// The file and folder choosers, made by name in the views.
class FileChooserElement : public FileChooser {
  Q_OBJECT
  QML_NAMED_ELEMENT(FileChooser)

 public:
  using FileChooser::FileChooser;
};

#include "app/windows/message_alert.hpp"

// Alerts as widget message boxes, made by name in the views.
class MessageAlertElement : public MessageAlert {
  Q_OBJECT
  QML_NAMED_ELEMENT(MessageAlert)

 public:
  using MessageAlert::MessageAlert;
};
