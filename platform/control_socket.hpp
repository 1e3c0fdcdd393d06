// The per-instance control socket of the desktop application: a Unix socket at
// "$XDG_RUNTIME_DIR/ostrane/app-<pid>.sock" (folder mode 0700; "/tmp/ostrane-<uid>" without a
// runtime folder) that accepts one-line commands ("activate", "terminate") from the same user
// only. An instance opens it once it has finished launching.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace ostrane::platform {

// The folder of the control sockets, created with mode 0700 when missing. Empty when it cannot be
// made or is not a private folder of the current user.
QString controlSocketFolder();
// The socket path of the instance with that process id (the folder is not created).
QString controlSocketPath(pid_t pid);
// True when the peer of a connected Unix socket runs as the current user.
bool peerIsCurrentUser(int socket);
// Connects to the instance's socket, checks that it belongs to the current user and sends line
// followed by a line feed. False when any step fails.
bool sendControlLine(pid_t pid, const QByteArray& line);
// True when the instance's socket accepts a connection from us.
bool controlSocketAccepts(pid_t pid);

}  // namespace ostrane::platform
