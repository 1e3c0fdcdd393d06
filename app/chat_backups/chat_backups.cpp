#include "app/chat_backups/chat_backups.hpp"

#include <QSettings>

ChatBackups::ChatBackups(QObject* parent) : QObject(parent) {
  continuous_ = QSettings().value(QStringLiteral("chatContinuous"), false).toBool();
}

// SEAM: the periodic backup lands here; until then start() only marks the model started.
void ChatBackups::start() {
  if (started_) return;
  started_ = true;
  emit startedChanged();
}
