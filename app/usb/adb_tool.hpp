#pragma once
// Finding the adb program and counting the phones that offer USB debugging.

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <optional>

// The result of one adb run.
struct ADBRun {
  int status = 0;
  // Standard output and error together, decoded as UTF-8 (invalid bytes become U+FFFD).
  QString output;
};

// Where adb may live, in the order it is looked for: the Android SDK named by the environment, the
// usual SDK and package-manager places, Debian's package, then the folders of PATH.
QStringList adbCandidates(const QProcessEnvironment& environment, const QString& home);

// The first candidate that is an executable file. None found: records "adb" "executable-missing"
// and throws OstraneError "Mac 尚未安装 Android Platform-Tools".
QString locateADB(const QStringList& candidates);
QString locateADB();

struct USBHardware {
  // The number of USB debugging interfaces attached, or none when the USB devices cannot be read.
  static std::optional<int> adbInterfaceCount();
  // Tests point this at a folder laid out like the kernel's USB device list.
  static void setDevicesRoot(const QString& root);
};
