#pragma once
// The one failure type of the platform layer: its what() is the text the user sees (UTF-8).
#include <QString>
#include <stdexcept>

namespace ostrane::platform {

class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(const QString& message) : std::runtime_error(message.toStdString()) {}
  QString message() const { return QString::fromUtf8(what()); }
};

}  // namespace ostrane::platform
