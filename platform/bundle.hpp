// Application bundles: "<name>.app/Contents/Info.json" describes the bundle and Contents/bin holds
// its programs (the main executable and its auxiliary executables side by side).
#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace ostrane::platform {

class Bundle {
 public:
  // The bundle at path, when its Contents/Info.json holds a JSON object. Never throws.
  static std::optional<Bundle> open(const QString& path);
  // The bundle that holds the running program, when it runs from one.
  static std::optional<Bundle> main();
  // The bundle folder of a program inside Contents/bin: its path without the last three
  // components, lexically.
  static QString bundlePathOf(const QString& executablePath);

  QString path() const { return m_path; }
  const QJsonObject& info() const { return m_info; }
  // A value of Info.json when it is text.
  std::optional<QString> string(const QString& key) const;
  std::optional<QString> identifier() const;      // CFBundleIdentifier
  std::optional<QString> shortVersion() const;    // CFBundleShortVersionString
  std::optional<QString> executableName() const;  // CFBundleExecutable
  // Contents/bin/<CFBundleExecutable>, when named.
  std::optional<QString> executablePath() const;
  // Contents/bin/<name>, when it is an executable file.
  std::optional<QString> auxiliaryExecutable(const QString& name) const;

 private:
  QString m_path;
  QJsonObject m_info;
};

// Where applications are installed for everyone and for the current user.
QString systemApplicationsFolder();
QString userApplicationsFolder();

}  // namespace ostrane::platform
