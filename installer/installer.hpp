// ostrane-update: replaces the application bundle with a verified new version, relaunches it,
// confirms that the new version runs, and rolls back when it does not. It speaks to the
// application only through its first output line ("ready" or the failure text) and its exit status.
#pragma once

#include "app/update/update_model.hpp"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <optional>

namespace ostrane::installer {

// Writes one line (text and a line feed) to standard output at once.
void report(const QString& text);

// The whole installation for the command line (program path and four arguments); throws on
// failure (UpdateFailure, or another error whose description is shown).
void install(const QStringList& arguments);

// The process id argument: a signed 32-bit decimal integer of at least 2.
std::optional<pid_t> parseProcessId(const QString& text);

// Where to install: the current application itself when its folder is writable, else
// "Ostrane.app" in the system applications folder. Throws UpdateFailure.
QString installTarget(const QString& current, const MacRelease& release);

// Whether a folder can be written: not on a read-only volume, and the user may write it.
bool writable(const QString& folder);

// The entry point: runs install, reports a failure, and returns the exit status.
int runMain(int argc, char** argv);

}  // namespace ostrane::installer
