#pragma once

#include <QObject>

// The chat backup model: one per run, on the main thread. The main window hands it to the chat
// backup screen and calls start() before it starts the engine.
class ChatBackups : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool continuous READ continuous NOTIFY continuousChanged)
  Q_PROPERTY(bool started READ started NOTIFY startedChanged)

 public:
  // Reads the "chatContinuous" setting; starts no backup and no timer.
  explicit ChatBackups(QObject* parent = nullptr);

  bool continuous() const { return continuous_; }
  bool started() const { return started_; }

  // Starts the periodic backup once; a second call does nothing. Returns at once.
  Q_INVOKABLE void start();

 signals:
  void continuousChanged();
  void startedChanged();

 private:
  bool continuous_ = false;
  bool started_ = false;
};
