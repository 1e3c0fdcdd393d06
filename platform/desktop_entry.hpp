#pragma once
// The desktop's application menu: the bundle carries a desktop entry and icons named after its
// identifier (Contents/Resources/applications, Contents/Resources/icons/hicolor); a copy installed
// in an applications folder makes the menu show it by writing the per-user entry and icons.
#include <QString>

#include <optional>

namespace ostrane::platform {

// Writes <dataHome>/applications/<identifier>.desktop from the bundle's entry, with the program
// line pointing at the bundle's executable, and copies the bundle's icons below
// <dataHome>/icons/hicolor. Writes nothing outside `home`: a data folder outside it, or one that a
// link leads out of it, is refused. Files are replaced whole, never written through a link.
// Returns the reason when something could not be written.
std::optional<QString> installDesktopEntry(const QString& bundlePath, const QString& identifier,
                                           const QString& executablePath, const QString& dataHome,
                                           const QString& home);

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
QString userDataHome();

}  // namespace ostrane::platform
