#pragma once

#include "app/chat_backups/chat_backups.hpp"
#include "app/engine_link/engine.hpp"
#include "app/engine_link/records.hpp"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <optional>

// The page the pairing sheet opens with. Its text form is the raw value.
enum class ConnectionEntry { pair, usb, download };
// The entry whose raw value is exactly `raw`; none for any other text.
std::optional<ConnectionEntry> connectionEntryFromRaw(const QString& raw);
QString rawValue(ConnectionEntry entry);

// The percentage of a transfer in the current locale, with at most one fraction digit ("42.5%").
QString progressPercent(qint64 done, qint64 bytes);

// What the error line shows of an error text (the engine's standard error can be long): one
// paragraph of at most `errorLineLimit` characters and an ellipsis, without the invisible controls
// that reorder text. The model keeps the whole text.
constexpr qsizetype errorLineLimit = 240;
QString errorLineText(const QString& text);

// The main window's view state, and the start task that the window runs while it exists: the chat
// backup starts, then the engine, then the state is polled, each poll about one second after the
// previous one ended. Destroying the object (with the window's content) ends the task.
class WorkbenchControls : public QObject {
  Q_OBJECT
  Q_PROPERTY(Engine* engine READ engine WRITE setEngine NOTIFY engineChanged)
  Q_PROPERTY(ChatBackups* backups READ backups WRITE setBackups NOTIFY backupsChanged)
  // "" while no pairing sheet is shown, else the entry's raw value.
  Q_PROPERTY(QString connection READ connectionForView WRITE setConnectionFromView NOTIFY connectionChanged)
  // The device awaiting the removal confirmation; undefined when none.
  Q_PROPERTY(QVariant forget READ forgetForView NOTIFY forgetChanged)
  Q_PROPERTY(bool showAll READ showAll WRITE setShowAll NOTIFY showAllChanged)
  Q_PROPERTY(bool chats READ chats WRITE setChats NOTIFY chatsChanged)
  // True while this window starts the engine.
  Q_PROPERTY(bool launching READ launching NOTIFY launchingChanged)
  // The engine is neither started nor starting: the window offers to start it again.
  Q_PROPERTY(bool canRestart READ canRestart NOTIFY canRestartChanged)
  // The engine's error as the error line shows it; "" when there is none.
  Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
  // What the main pane shows of the selected phone.
  Q_PROPERTY(QVariantMap pane READ pane NOTIFY paneChanged)
  Q_PROPERTY(int polls READ polls NOTIFY pollFinished)

 public:
  explicit WorkbenchControls(QObject* parent = nullptr);

  Engine* engine() const { return engine_; }
  void setEngine(Engine* engine);
  ChatBackups* backups() const { return backups_; }
  void setBackups(ChatBackups* backups);

  std::optional<ConnectionEntry> connection() const { return connection_; }
  void setConnection(std::optional<ConnectionEntry> entry);
  const std::optional<Device>& forget() const { return forget_; }
  bool showAll() const { return showAll_; }
  void setShowAll(bool value);
  bool chats() const { return chats_; }
  void setChats(bool value);
  bool launching() const { return launching_; }
  bool canRestart() const;
  QString errorText() const;
  QVariantMap pane() const;
  int polls() const { return polls_; }

  // The start task; a second call does nothing.
  Q_INVOKABLE void start();
  // Starts the engine again (the restart control).
  Q_INVOKABLE void restart();

  // The window's triggers.
  Q_INVOKABLE void showHistory();  // "访达记录"
  Q_INVOKABLE void showChats();    // "微信备份"
  Q_INVOKABLE void selectDevice(const QString& id);
  Q_INVOKABLE void paired(const QString& id);  // the pairing sheet paired a phone
  Q_INVOKABLE void askToForget(const QString& id);
  Q_INVOKABLE void dismissForget();
  // The confirmation's destructive action: asks the engine to forget the device held in `forget`.
  Q_INVOKABLE void confirmForget();
  Q_INVOKABLE void openPhoneVolume(const QString& id);
  Q_INVOKABLE void ejectPhoneVolume(const QString& id);

 signals:
  void engineChanged();
  void backupsChanged();
  void connectionChanged();
  void forgetChanged();
  void showAllChanged();
  void chatsChanged();
  void launchingChanged();
  void canRestartChanged();
  void errorTextChanged();
  void paneChanged();
  void pollStarted();
  void pollFinished();

 private:
  QCoro::Task<> run();
  QCoro::Task<> relaunch();
  QCoro::Task<> forgetDevice(QString id);
  void setLaunching(bool value);
  QString connectionForView() const;
  void setConnectionFromView(const QString& raw);
  QVariant forgetForView() const;
  std::optional<Device> device(const QString& id) const;

  QPointer<Engine> engine_;
  QPointer<ChatBackups> backups_;
  std::optional<ConnectionEntry> connection_;
  std::optional<Device> forget_;
  bool showAll_ = false;
  bool chats_ = false;
  bool launching_ = false;
  bool started_ = false;
  int polls_ = 0;
};
