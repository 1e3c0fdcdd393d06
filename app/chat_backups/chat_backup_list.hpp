#pragma once
// The rows the chat backup screen lists: the model's filtered and sorted entries, keyed by id.

#include "app/chat_backups/chat_backup_records.hpp"

#include <QAbstractListModel>
#include <QSet>

#include <vector>

class ChatBackupList : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // Set while the pointer is over the list: the rows keep their places (see setRows).
  Q_PROPERTY(bool held READ held WRITE setHeld NOTIFY heldChanged)

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    KindRole,
    FirstLineRole,
    SecondLineRole,
    SizeTextRole,
    SavedTextRole,
    HasCopyRole,
    HasChatRole,
    SelectedRole,
    GoneRole,
  };

  explicit ChatBackupList(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  // The rows shown, in their order.
  const std::vector<ostrane::chat::ArchiveItem>& rows() const { return rows_; }
  Q_INVOKABLE int indexOf(const QString& id) const;
  // The first line of the row with this id ("" when it is not listed).
  Q_INVOKABLE QString firstLineOf(const QString& id) const;

  // Replaces the rows. Rows are kept by id (no reset), so the view keeps its focused row and its
  // place; a new layout (the person changed the filters or the order) lists them anew. While held
  // with the same layout, the rows keep their places: their data changes in place, a row that went
  // stays (gone, its controls off) and new rows wait until the hold ends, so a click never lands
  // on another row than the one under the pointer. byPerson (the person's own deletion) shows the
  // rows at once, held or not.
  void setRows(std::vector<ostrane::chat::ArchiveItem> rows, QSet<QString> selected,
               std::function<bool(const ostrane::chat::ArchiveItem&)> hasCopy, const QString& layout = {},
               bool byPerson = false);

  bool held() const { return held_; }
  void setHeld(bool on);

 signals:
  void countChanged();
  void heldChanged();

 private:
  // Shows the latest rows, kept by id.
  void showLive();

  std::vector<ostrane::chat::ArchiveItem> rows_;
  std::vector<ostrane::chat::ArchiveItem> live_;
  QSet<QString> gone_;
  QString layout_;
  bool held_ = false;
  QSet<QString> selected_;
  std::function<bool(const ostrane::chat::ArchiveItem&)> hasCopy_;
};
