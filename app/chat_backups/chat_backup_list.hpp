#pragma once
// The rows the chat backup screen lists: the model's filtered and sorted entries, keyed by id.

#include "app/chat_backups/chat_backup_records.hpp"

#include <QAbstractListModel>
#include <QSet>

#include <vector>

class ChatBackupList : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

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
  };

  explicit ChatBackupList(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(rows_.size()); }
  const std::vector<ostrane::chat::ArchiveItem>& rows() const { return rows_; }
  Q_INVOKABLE int indexOf(const QString& id) const;
  // The first line of the row with this id ("" when it is not listed).
  Q_INVOKABLE QString firstLineOf(const QString& id) const;

  // Replaces the rows: the same ids in the same order only refresh their data, so the view keeps
  // its place; anything else resets the list.
  void setRows(std::vector<ostrane::chat::ArchiveItem> rows, QSet<QString> selected,
               std::function<bool(const ostrane::chat::ArchiveItem&)> hasCopy);

 signals:
  void countChanged();

 private:
  std::vector<ostrane::chat::ArchiveItem> rows_;
  QSet<QString> selected_;
  std::function<bool(const ostrane::chat::ArchiveItem&)> hasCopy_;
};
