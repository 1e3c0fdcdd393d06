// The per-instance control socket of the desktop application: a Unix socket at
// "$XDG_RUNTIME_DIR/ostrane/app-<pid>.sock" (folder mode 0700; without XDG_RUNTIME_DIR the folder is
// "/run/user/<uid>/ostrane" when /run/user/<uid> is the user's private folder, else
// "<user caches>/com.kestrova.ostrane.mac/run") that accepts one-line commands ("activate", "terminate") from
// the same user only. An instance opens it once it has finished launching.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

#include <optional>

namespace ostrane::platform {

// The folder of the control sockets, created with mode 0700 when missing. Empty when it cannot be
// made or is not a private folder of the current user.
QString controlSocketFolder();
// The folder for a runtime folder setting (XDG_RUNTIME_DIR, used when absolute), the system's
// per-user runtime folder (used when it is this user's, mode 0700, not a link) and the user's
// cache folder. Nothing is created.
QString controlSocketFolderFor(const QByteArray& runtime, const QString& systemRuntime,
                               const QString& caches);
// The socket path of the instance with that process id (the folder is not created).
QString controlSocketPath(pid_t pid);
// Why the socket of that instance cannot exist (its path does not fit a Unix socket address), as a
// sentence naming the path; none when it can.
std::optional<QString> controlSocketPathProblem(pid_t pid);
// Why no control socket can exist for the instance with that process id (its folder cannot be made
// private, or its path is too long), for the user: a Chinese sentence, then the system's
// description. None when one can; the folder is made when missing.
std::optional<QString> controlSocketProblem(pid_t pid);
// True when the peer of a connected Unix socket runs as the current user.
bool peerIsCurrentUser(int socket);
// Connects to the instance's socket, checks that it belongs to the current user and sends line
// followed by a line feed. False when any step fails.
bool sendControlLine(pid_t pid, const QByteArray& line);
// True when the instance's socket accepts a connection from us.
bool controlSocketAccepts(pid_t pid);

}  // namespace ostrane::platform
