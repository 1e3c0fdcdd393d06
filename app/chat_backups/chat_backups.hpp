#pragma once
// The chat backup model: one per run, on the main thread. The main window hands it to the chat
// backup screen and calls start() before it starts the engine. It keeps the chosen source folders,
// runs their backups through the store (off the main thread), holds the entries and the screen's
// filters, selection, pending deletion and preview.

#include "app/chat_backups/chat_archive.hpp"
#include "app/chat_backups/chat_backup_filters.hpp"
#include "app/chat_backups/chat_backup_list.hpp"
#include "app/chat_backups/chat_backup_records.hpp"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QUrl>
#include <QVariantList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ostrane::platform {
class FileManager;
}

class ChatBackups : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool continuous READ continuous WRITE setContinuous NOTIFY continuousChanged)
  Q_PROPERTY(bool started READ started NOTIFY startedChanged)
  Q_PROPERTY(bool working READ working NOTIFY workingChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
  Q_PROPERTY(QVariantList sources READ sourceList NOTIFY sourcesChanged)
  Q_PROPERTY(int itemCount READ itemCount NOTIFY itemsChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filtersChanged)
  Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY filtersChanged)
  Q_PROPERTY(QString account READ account WRITE setAccount NOTIFY filtersChanged)
  Q_PROPERTY(QString chat READ chat WRITE setChat NOTIFY filtersChanged)
  Q_PROPERTY(QString sender READ sender WRITE setSender NOTIFY filtersChanged)
  Q_PROPERTY(QDateTime day READ day WRITE setDay NOTIFY filtersChanged)
  Q_PROPERTY(QString dateMode READ dateMode WRITE setDateMode NOTIFY filtersChanged)
  Q_PROPERTY(QString order READ order WRITE setOrder NOTIFY filtersChanged)
  Q_PROPERTY(bool descending READ descending WRITE setDescending NOTIFY filtersChanged)
  Q_PROPERTY(QStringList selected READ selected WRITE setSelected NOTIFY selectionChanged)
  Q_PROPERTY(QStringList pendingDelete READ pendingDelete NOTIFY pendingDeleteChanged)
  Q_PROPERTY(QUrl preview READ preview NOTIFY previewChanged)
  Q_PROPERTY(QString previewKind READ previewKind NOTIFY previewChanged)
  Q_PROPERTY(QString previewText READ previewText NOTIFY previewChanged)
  Q_PROPERTY(QString previewName READ previewName NOTIFY previewChanged)
  Q_PROPERTY(QString locateID READ locateID WRITE setLocateID NOTIFY locateIDChanged)
  // What the screen shows, derived from the above.
  Q_PROPERTY(ChatBackupList* list READ list CONSTANT)
  Q_PROPERTY(QVariantList accountChoices READ accountChoices NOTIFY choicesChanged)
  Q_PROPERTY(QVariantList chatChoices READ chatChoices NOTIFY choicesChanged)
  Q_PROPERTY(QVariantList senderChoices READ senderChoices NOTIFY choicesChanged)
  Q_PROPERTY(QStringList kindOptions READ kindOptions CONSTANT)
  Q_PROPERTY(QStringList dateModeOptions READ dateModeOptions CONSTANT)
  Q_PROPERTY(QStringList orderOptions READ orderOptions CONSTANT)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY listChanged)
  Q_PROPERTY(int selectedVisibleCount READ selectedVisibleCount NOTIFY listChanged)
  Q_PROPERTY(QString detailText READ detailText NOTIFY listChanged)

 public:
  using Sleeper = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

  struct Dependencies {
    QString storeRoot = ostrane::chat::ChatArchive::standardRoot();
    ostrane::chat::StoreHooks hooks;
    Sleeper sleep;                                                // default: a timer that counts suspend time
    std::shared_ptr<ostrane::platform::FileManager> fileManager;  // default: the desktop's
  };

  // Reads the "chatContinuous" setting; starts no backup and no timer.
  explicit ChatBackups(QObject* parent = nullptr);
  ChatBackups(Dependencies dependencies, QObject* parent = nullptr);
  ~ChatBackups() override;

  bool continuous() const { return continuous_; }
  void setContinuous(bool on);
  bool started() const { return started_; }
  bool working() const { return working_; }
  const QString& notice() const { return notice_; }
  const std::vector<ostrane::chat::BackupSource>& sources() const { return sources_; }
  QVariantList sourceList() const;
  const std::vector<ostrane::chat::ArchiveItem>& items() const { return items_; }
  int itemCount() const { return static_cast<int>(items_.size()); }

  QString query() const { return filters_.query; }
  void setQuery(const QString& value);
  QString kind() const { return filters_.kind; }
  void setKind(const QString& value);
  QString account() const { return filters_.account; }
  void setAccount(const QString& value);
  QString chat() const { return filters_.chat; }
  void setChat(const QString& value);
  QString sender() const { return filters_.sender; }
  void setSender(const QString& value);
  QDateTime day() const { return filters_.day; }
  void setDay(const QDateTime& value);
  QString dateMode() const { return filters_.dateMode; }
  void setDateMode(const QString& value);
  QString order() const { return filters_.order; }
  void setOrder(const QString& value);
  bool descending() const { return filters_.descending; }
  void setDescending(bool value);

  QStringList selected() const;
  void setSelected(const QStringList& ids);
  QStringList pendingDelete() const;
  QUrl preview() const { return preview_; }
  QString previewKind() const { return previewKind_; }
  QString previewText() const { return previewText_; }
  // The previewed entry's own name (its stored copy is named by its content).
  QString previewName() const { return previewName_; }
  QString locateID() const { return locateID_; }
  void setLocateID(const QString& id);

  ChatBackupList* list() { return &list_; }
  std::vector<ostrane::chat::ArchiveItem> filtered() const;
  QVariantList accountChoices() const;
  QVariantList chatChoices() const;
  QVariantList senderChoices() const;
  QStringList kindOptions() const { return ostrane::chat::kindOptions(); }
  QStringList dateModeOptions() const { return ostrane::chat::dateModeOptions(); }
  QStringList orderOptions() const { return ostrane::chat::orderOptions(); }
  QString emptyText() const;
  int selectedVisibleCount() const;
  QString detailText() const;

  // Loads the sources and starts the periodic backup once; a second call does nothing.
  Q_INVOKABLE void start();
  // One backup run of every source; returns at once when a run is in progress.
  QCoro::Task<void> backup();
  Q_INVOKABLE void backupNow();

  // The folder chooser of each source kind (mode: 0 attachments, 1 chat exports).
  Q_INVOKABLE QString chooserTitle(int mode) const;
  // Where the chooser starts; empty for the chooser's own default.
  Q_INVOKABLE QString chooserFolder(int mode) const;
  // The folder the person chose (an absolute path): may add it as a source, then turns continuous
  // backup on and starts a run. The empty text (a cancelled chooser) does nothing.
  Q_INVOKABLE void addFolder(int mode, const QString& folder);
  void add(ostrane::chat::ArchiveSource mode, const QUrl& folder);
  Q_INVOKABLE void removeSource(const QString& id);

  // The stored copy of an entry, or none (no copy, or a name the store would never give one).
  std::optional<QString> file(const ostrane::chat::ArchiveItem& item) const;
  Q_INVOKABLE void locate(const QString& id);
  QCoro::Task<void> deleteCopies(const QSet<QString>& ids);

  // Screen commands.
  Q_INVOKABLE void select(const QString& id, bool toggle);
  Q_INVOKABLE void requestDeleteRow(const QString& id);
  Q_INVOKABLE void requestDeleteSelected();
  Q_INVOKABLE void requestDeleteFiltered();
  Q_INVOKABLE void cancelDelete();
  Q_INVOKABLE void confirmDelete();
  Q_INVOKABLE void reveal(const QString& id);
  // Space key: previews the first selected entry in list order; false when there is nothing to show.
  Q_INVOKABLE bool previewSelected();
  Q_INVOKABLE void closePreview();
  Q_INVOKABLE void dismissNotice() { setNotice({}); }

 signals:
  void continuousChanged();
  void startedChanged();
  void workingChanged();
  void noticeChanged();
  void sourcesChanged();
  void itemsChanged();
  void filtersChanged();
  void selectionChanged();
  void pendingDeleteChanged();
  void previewChanged();
  void locateIDChanged();
  void choicesChanged();
  void listChanged();

 private:
  QCoro::Task<void> periodic();
  void setNotice(const QString& text);
  void setWorking(bool on);
  // byPerson: the person's own change (a deletion), shown at once even under the pointer.
  void setItems(std::vector<ostrane::chat::ArchiveItem> items, bool byPerson = false);
  void setPendingDelete(QSet<QString> ids);
  void saveSources();
  void refreshList(bool byPerson = false);
  const ostrane::chat::ArchiveItem* visibleItem(const QString& id) const;
  const ostrane::chat::ArchiveItem* anyItem(const QString& id) const;
  QCoro::Task<void> showPreview(const QString& path, const QString& name);
  // A filter that only narrows the list: store it, tell the view, list again.
  template <typename T>
  void setFilter(T ostrane::chat::FilterSettings::*field, const T& value);
  QCoro::Task<void> revealFile(const QString& path);

  Dependencies deps_;
  std::unique_ptr<ostrane::chat::ChatArchive> archive_;
  bool started_ = false;
  bool continuous_ = false;
  bool working_ = false;
  QString notice_;
  std::vector<ostrane::chat::BackupSource> sources_;
  std::vector<ostrane::chat::ArchiveItem> items_;
  ostrane::chat::FilterSettings filters_;
  QSet<QString> selected_;
  QSet<QString> pendingDelete_;
  QUrl preview_;
  QString previewKind_;
  QString previewText_;
  QString previewName_;
  QString locateID_;
  ChatBackupList list_;
  std::vector<ostrane::chat::ArchiveItem> visible_;
  std::optional<QCoro::Task<void>> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
