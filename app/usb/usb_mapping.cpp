// The USB probe: find adb, list the attached devices and make sure each USB device maps the phone's
// loopback port onto the engine's USB listener.

#include <QRegularExpression>
#include <array>

#include "app/engine_link/engine.hpp"
#include "app/usb/adb_tool.hpp"
#include "app/usb/usb_diagnostics.hpp"

namespace {

void note(const QString& event, const QString& detail) { USBDiagnostics::shared().record(event, detail); }

// Non-empty lines, each split at runs of white space (carriage returns included).
QList<QStringList> fieldLines(const QString& output) {
  // Compiled once and kept for later calls; a trailing carriage return counts as white space, so
  // it never sticks to the last field.
  static const QRegularExpression space(QStringLiteral("\\s+"));
  QList<QStringList> lines;
  for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    lines << line.split(space, Qt::SkipEmptyParts);
  return lines;
}

// Condenses the `adb devices -l` listing for the diagnostics into text such as "device=1 offline=0
// unauthorized=1 …", without serial numbers or models. The state is a line's second field. The
// heading "List of devices attached" has "of" there, so it adds to no count, and neither does a
// state outside this list.
QString stateCounts(const QString& listing) {
  static const std::array<QString, 7> states = {QStringLiteral("device"),       QStringLiteral("offline"),
                                                QStringLiteral("unauthorized"), QStringLiteral("recovery"),
                                                QStringLiteral("sideload"),     QStringLiteral("bootloader"),
                                                QStringLiteral("connecting")};
  const QList<QStringList> lines = fieldLines(listing);
  QStringList pairs;
  for (const QString& state : states) {
    qsizetype count = 0;
    for (const QStringList& fields : lines) {
      if (fields.size() >= 2 && fields[1] == state) ++count;
    }
    pairs << state + QLatin1Char('=') + QString::number(count);
  }
  return pairs.join(QLatin1Char(' '));
}

// Devices attached over USB, in listing order; "-d" (the only USB device) when none is named.
QList<QStringList> targetArguments(const QString& listing) {
  static const QRegularExpression space(QStringLiteral("\\s+"));
  QList<QStringList> targets;
  for (const QString& line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    // Devices reached over the network carry no " usb:" field and are passed over. The state is
    // not looked at: an unauthorized phone stays a target, so that its failure can choose the
    // message shown.
    if (!line.contains(QLatin1String(" usb:"))) continue;
    const QStringList fields = line.split(space, Qt::SkipEmptyParts);
    if (!fields.isEmpty()) targets << QStringList{QStringLiteral("-s"), fields.first()};
  }
  // The fallback keeps the list from being empty, so the caller runs adb at least once and learns
  // the reason from its reply.
  if (targets.isEmpty()) targets << QStringList{QStringLiteral("-d")};
  return targets;
}

bool listsMapping(const QString& listing, const QString& phoneSide, const QString& macSide) {
  for (const QStringList& fields : fieldLines(listing)) {
    // Compared from the end, so whatever leads the line does not matter: "x tcp:1 tcp:2" matches
    // phone side tcp:1 and Mac side tcp:2. Both must agree; the same phone port leading to another
    // Mac port is no match.
    if (fields.size() >= 2 && fields[fields.size() - 2] == phoneSide && fields.last() == macSide) return true;
  }
  return false;
}

}  // namespace

// Returns the devices whose mapping is in place, found or newly made. It throws when the inventory
// fails or when no device could be mapped.
QList<USBTarget> Engine::installUSBMapping(const Startup& startup) {
  const std::optional<int> interfaces = USBHardware::adbInterfaceCount();
  note(QStringLiteral("hardware"),
       QStringLiteral("adb-interfaces=") +
           (interfaces ? QString::number(*interfaces) : QStringLiteral("unknown")));

  const QString adb = locateADB();

  const ADBRun inventory = runADB(adb, {QStringLiteral("devices"), QStringLiteral("-l")});
  if (inventory.status != 0) {
    note(QStringLiteral("adb"), QStringLiteral("inventory-failed exit=") + QString::number(inventory.status));
    throw OstraneError(QStringLiteral("Mac 无法启动 ADB 服务。请检查 Android Platform-Tools 后重新检测。"));
  }
  note(QStringLiteral("adb"), stateCounts(inventory.output));

  // The message for the case that no device is mapped, until a failure below gives a more exact
  // one. An unknown interface count gets the same cable advice as a count of 0.
  QString message = interfaces && *interfaces >= 1
                        ? QStringLiteral(
                              "Mac 已识别 USB 调试接口，ADB 未能打开。请检查手机授权，并退出其他占用 Android "
                              "USB 的软件后重试。")
                        : QStringLiteral("ADB 尚未识别手机。请使用支持数据的线，解锁手机并开启 USB 调试。");

  const QString phoneSide = QStringLiteral("tcp:") + QString::number(startup.port);
  const QString macSide = QStringLiteral("tcp:") + QString::number(startup.usbPort);
  QList<USBTarget> mapped;
  for (const QStringList& selection : targetArguments(inventory.output)) {
    const USBTarget target{adb, selection};

    // Looks before creating, so a mapping already in place is left alone. A failed listing is not
    // an error: the creation is tried all the same.
    const ADBRun listing =
        runADB(adb, selection + QStringList{QStringLiteral("reverse"), QStringLiteral("--list")});
    if (listing.status == 0 && listsMapping(listing.output, phoneSide, macSide)) {
      note(QStringLiteral("reverse"), QStringLiteral("mapping-ready"));
      mapped << target;
      continue;
    }

    const ADBRun made = runADB(adb, selection + QStringList{QStringLiteral("reverse"), phoneSide, macSide});
    if (made.status == 0) {
      note(QStringLiteral("reverse"), QStringLiteral("mapping-created"));
      mapped << target;
      continue;
    }

    const QString& out = made.output;
    // Failures are told apart by adb's wording, and the first match wins. They only set the
    // message and the loop goes on, so with several failing devices the last one that sets a
    // message decides.
    if (out.contains(QLatin1String("unauthorized"))) {
      note(QStringLiteral("reverse"), QStringLiteral("authorization-pending"));
      message = QStringLiteral("请解锁 Android，并在 USB 调试授权提示中点击「允许」。");
    } else if (out.contains(QLatin1String("offline"))) {
      note(QStringLiteral("reverse"), QStringLiteral("device-offline"));
      message = QStringLiteral("Android 尚未就绪，请解锁手机并重新插拔数据线。");
    } else if (out.contains(QLatin1String("more than one"))) {
      note(QStringLiteral("reverse"), QStringLiteral("ambiguous-target"));
      message = QStringLiteral("ADB 同时发现多个 USB 设备。请暂时仅保留要连接的手机。");
    } else if (out.contains(QLatin1String("no devices")) || out.contains(QLatin1String("no device")) ||
               out.contains(QLatin1String("not found"))) {
      // Leaves the message as it stands, since the hardware count already chose the fitting
      // advice.
      note(QStringLiteral("reverse"), QStringLiteral("no-usb-target"));
    } else {
      note(QStringLiteral("reverse"), QStringLiteral("failed exit=") + QString::number(made.status));
      message = QStringLiteral("ADB 无法建立 USB 端口转发。请重新检测并在设置中导出 USB 诊断日志。");
    }
  }

  // One mapped phone is enough: if a second one is unauthorized, its message is dropped and only
  // the diagnostic note remains.
  if (mapped.isEmpty()) throw OstraneError(message);
  return mapped;
}
