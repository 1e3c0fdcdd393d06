#pragma once
// The desktop's file manager: open a folder in a window, select an item in its folder, and nudge
// open windows on a folder to read it again.
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <functional>

#include "platform/platform_error.hpp"

namespace ostrane::platform {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // Opens a window on the folder. Throws PlatformError: a Chinese sentence of what failed, then the
  // file manager's or the system's own description.
  virtual QCoro::Task<void> showFolder(QString path) = 0;
  // Opens a window on the item's folder with the item selected. Throws like showFolder.
  virtual QCoro::Task<void> showItem(QString path) = 0;
  // Asks windows that show the folder or anything below it to read it again. Never throws.
  virtual QCoro::Task<void> refreshWindows(QString path) = 0;
};

// org.freedesktop.FileManager1 on the session bus (ShowFolders, ShowItems). When no file manager
// owns that name (or there is no session bus), the folder opens with the desktop's default
// handler instead; only a refusal of that handler is an error then.
class DesktopFileManager final : public FileManager {
 public:
  // Opens a folder URL with the default handler; true when it was handed over.
  using Opener = std::function<bool(const QUrl&)>;
  // The default opener is QDesktopServices::openUrl, which needs a QGuiApplication.
  explicit DesktopFileManager(Opener fallback = {});

  QCoro::Task<void> showFolder(QString path) override;
  QCoro::Task<void> showItem(QString path) override;
  // There is no refresh request in FileManager1, and GVfs keeps no cache an outside caller
  // could drop: nothing to do.
  QCoro::Task<void> refreshWindows(QString path) override;

 private:
  QCoro::Task<void> call(QString method, QString uri, QString fallbackFolder, QString shown);
  Opener fallback_;
};

}  // namespace ostrane::platform
