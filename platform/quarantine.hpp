// Quarantine properties of a downloaded file: where it came from and who fetched it. Nothing on
// this system enforces them; they travel with the file so the installer can carry them on.
#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>
#include <system_error>

namespace ostrane::platform {

// Stores the properties on the file (not following a link). A file system that keeps no user
// attributes is no error: the file just carries none.
std::error_code setQuarantineProperties(const QString& path, const QJsonObject& properties);

// The stored properties; none when there are none or they cannot be read.
std::optional<QJsonObject> quarantineProperties(const QString& path);

}  // namespace ostrane::platform
