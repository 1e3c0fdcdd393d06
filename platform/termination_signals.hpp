// SIGTERM (what a session's logout sends), SIGINT (Ctrl-C in a terminal) and SIGHUP (the terminal it
// was started from closed) as requests to quit, answered on the main thread's event loop like any
// other request to close the application.
#pragma once

#include <QObject>

#include <functional>

namespace ostrane::platform {

// From this call on none of them ends the process: its handler only writes to a pipe, which waits
// for onTerminationSignal. The signal mask is left alone, so the programs started from here (the
// engine, adb, the installer) still react to them. False when the pipe or a handler could not be
// set up.
bool catchTerminationSignals();

// Calls `handler` on this thread's event loop, while `context` lives, once for every batch of
// caught signals, those caught before this call included.
void onTerminationSignal(QObject* context, std::function<void()> handler);

}  // namespace ostrane::platform
