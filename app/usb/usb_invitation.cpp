// Telling the phone app over adb that the engine is there: the quick restore of its storage
// connection, and the invitation that carries a one-time USB ticket.

#include "app/engine_link/engine.hpp"
#include "app/usb/usb_diagnostics.hpp"

namespace {

// Exactly 64 lowercase hexadecimal digits. These texts end up in a command line that the phone's
// shell runs, so nothing else may pass (not even a trailing line feed).
bool isHex64(const QString& text) {
  if (text.size() != 64) return false;
  for (const QChar c : text) {
    if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
          (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
      return false;
  }
  return true;
}

// A decimal number that fits 32 unsigned bits, with an optional leading plus sign.
std::optional<quint32> androidUser(const QString& answer) {
  QString text = answer.trimmed();
  if (text.startsWith(QLatin1Char('+'))) text.remove(0, 1);
  if (text.isEmpty()) return std::nullopt;
  for (const QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  bool ok = false;
  const qulonglong value = text.toULongLong(&ok);
  if (!ok || value > 0xffffffffULL) return std::nullopt;
  return static_cast<quint32>(value);
}

}  // namespace

bool Engine::restoreUSBStorage(const Startup& startup, const USBTarget& target) {
  if (!isHex64(startup.pin) || startup.port < 1024 || startup.port > 65535) return false;
  try {
    const ADBRun user =
        runADB(target.adb, target.arguments + QStringList{QStringLiteral("shell"), QStringLiteral("am"),
                                                          QStringLiteral("get-current-user")});
    if (user.status != 0) return false;
    const std::optional<quint32> number = androidUser(user.output);
    if (!number) return false;
    const ADBRun call =
        runADB(target.adb,
               target.arguments + QStringList{QStringLiteral("shell"), QStringLiteral("content"),
                                              QStringLiteral("call"), QStringLiteral("--user"),
                                              QString::number(*number), QStringLiteral("--uri"),
                                              QStringLiteral("content://com.kestrova.ostrane.usb-finder"),
                                              QStringLiteral("--method"), QStringLiteral("connect"),
                                              QStringLiteral("--arg"), startup.pin, QStringLiteral("--extra"),
                                              QStringLiteral("port:i:") + QString::number(startup.port)});
    if (call.status != 0 || !call.output.contains(QLatin1String("connected=true"))) return false;
  } catch (const OstraneError&) {
    // The runner has logged why adb could not start.
    return false;
  }
  USBDiagnostics::shared().record(QStringLiteral("finder"), QStringLiteral("usb-session-confirmed"));
  return true;
}

void Engine::sendUSBOffer(const USBTicket& ticket, const Startup& settings, const USBTarget& target) {
  if (!isHex64(ticket.ticket) || !isHex64(settings.pin)) return;
  // The ticket is a secret: it reaches the phone's shell on standard input, never as an argument
  // that the process list would show.
  const QString line =
      QStringLiteral(
          "am broadcast --receiver-foreground --user current -a com.kestrova.ostrane.USB_CONNECT"
          " -p com.kestrova.ostrane ") +
      QStringLiteral("--ei port ") + QString::number(settings.port) + QStringLiteral(" --es pin ") +
      settings.pin + QStringLiteral(" --es ticket ") + ticket.ticket + QStringLiteral(" --es trace ") +
      USBDiagnostics::shared().session() + QLatin1Char('\n');
  ADBRun run;
  try {
    run = runADB(
        target.adb,
        target.arguments + QStringList{QStringLiteral("shell"), QStringLiteral("-T"), QStringLiteral("sh")},
        line);
  } catch (const OstraneError&) {
    USBDiagnostics::shared().record(QStringLiteral("invitation"), QStringLiteral("adb-launch-failed"));
    return;
  }
  if (run.output.contains(QLatin1String("result=204")))
    USBDiagnostics::shared().record(QStringLiteral("invitation"), QStringLiteral("android-received"));
  else if (run.status == 0 && run.output.contains(QLatin1String("Broadcast completed")))
    USBDiagnostics::shared().record(QStringLiteral("invitation"), QStringLiteral("sent-unconfirmed"));
  else
    USBDiagnostics::shared().record(QStringLiteral("invitation"),
                                    QStringLiteral("shell-failed exit=") + QString::number(run.status));
}
