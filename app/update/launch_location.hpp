#pragma once

#include <QString>

#include <functional>

// One running copy of the application per user: the first holds a lock on "<data>/Ostrane/ui.lock";
// a later one asks the running one to come to the front and ends.
class LaunchLocation {
 public:
  // Returns with this process holding the lock, or ends the process with status 0 after activating
  // the running instance. Does nothing for a program that does not run from its bundle.
  static void prepare();
  // Once the main window shows: answers "activate" from later instances of this user by calling
  // `activate`. Listens on "<runtime>/ostrane/app-<pid>.sock".
  static void listen(std::function<void()> activate);
  // Sends "activate" to every running instance; true when one took it.
  static bool activateRunning();
  static QString lockPath();
};
