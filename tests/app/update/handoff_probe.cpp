// A minimal application around the updater, for the hand-off tests. Started from a test bundle, it
// runs the start-up checks (and so holds "ui.lock"), installs the release in the JSON file named by
// its first argument, and prints "quit" when the application was asked to quit, or
// "notice:<text>" when the install ended with a notice.
#include "app/update/launch_location.hpp"
#include "app/update/mac_updater.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  LaunchLocation::prepare();
  if (argc < 2) return 2;
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) return 2;
  MacUpdater updater(QStringLiteral("1.0.0"), nullptr);
  updater.setRelease(QJsonDocument::fromJson(file.readAll()).toVariant());
  QObject::connect(&updater, &MacUpdater::phaseChanged, &app, [&] {
    if (updater.phase() == MacUpdater::Phase::idle && !updater.notice().isEmpty()) {
      std::printf("notice:%s", updater.notice().toUtf8().constData());
      app.exit(3);
    }
  });
  QTimer::singleShot(0, &updater, &MacUpdater::install);
  const int status = app.exec();
  if (status == 0) std::printf("quit");
  return status;
}
