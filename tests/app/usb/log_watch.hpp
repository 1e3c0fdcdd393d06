#pragma once
// Reads the lines that the USB link wrote to the diagnostics log since a mark, as "event detail".
// The log drops a repeat of an event's last detail within a minute; the mark first gives each
// watched event a detail of its own, so a case sees its lines even when an earlier case wrote the
// same ones a moment ago.

#include <QStringList>

#include "app/usb/usb_diagnostics.hpp"

class LogWatch {
 public:
  LogWatch() { mark(); }

  void mark() {
    static int counter = 0;
    const QString tag = QStringLiteral("mark-") + QString::number(++counter);
    for (const char* event : {"adb-command", "hardware", "adb", "reverse", "link", "invitation", "finder"})
      USBDiagnostics::shared().record(QLatin1String(event), tag);
    marker_ = QStringLiteral("finder ") + tag;
  }

  QStringList lines() const {
    const QStringList history = USBDiagnostics::shared().history();
    QStringList out;
    bool after = false;
    for (const QString& line : history) {
      // "<time> [<session>] <event> <detail>"
      const QString text = line.section(QLatin1Char(' '), 2);
      if (after) out << text;
      if (text == marker_) after = true;
    }
    return out;
  }

 private:
  QString marker_;
};
