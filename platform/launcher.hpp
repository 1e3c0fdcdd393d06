// Starting programs. A detached program runs in a session of its own and outlives its starter
// (never a child object that kills it when destroyed); tools run to completion.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <expected>

namespace ostrane::platform {

struct SpawnOptions {
  // -1: the null device. Otherwise this descriptor becomes the child's standard stream (0, 1 or 2
  // in its own place means the caller's stream is inherited).
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  // Empty: the caller's current folder.
  QString workingFolder;
  // A new session, away from the starter's terminal and process group.
  bool newSession = true;
};

// Starts program (an absolute path) with arguments, without waiting. No descriptor other than the
// three standard streams reaches the child. The error is the system's description.
std::expected<pid_t, QString> spawn(const QString& program, const QStringList& arguments,
                                    const SpawnOptions& options = {});

// Runs a tool to its end with its output and errors sent to the null device and the caller's
// standard input; the result is its exit status (-1 when a signal ended it).
std::expected<int, QString> runTool(const QString& program, const QStringList& arguments);

// Starts a helper detached (a session of its own, the caller's standard input, errors to the null
// device) and blocks until its first output line: up to the first line feed (not kept) or the end
// of its output, at most maxBytes bytes (a byte that arrives when maxBytes are held ends the line
// and is dropped). The helper is never stopped; it is collected in the background once it ends.
// The error is the system's description of a failed start or read.
std::expected<QByteArray, QString> spawnForFirstLine(const QString& program, const QStringList& arguments,
                                                     qsizetype maxBytes);

// Opens the application bundle: when an instance of that bundle has finished launching it is
// brought to the front; otherwise the bundle's main executable starts detached, with its standard
// streams on the null device and the home folder as its current folder. The result is the
// instance's process id.
std::expected<pid_t, QString> openApplication(const QString& bundlePath);

}  // namespace ostrane::platform
