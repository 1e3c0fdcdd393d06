#pragma once

#include "app/engine_link/engine.hpp"
#include "app/engine_link/presentation.hpp"

#include <QAbstractListModel>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QVariantList>

// The phone rows of the sidebar, one per current phone with the stale phones of its name folded
// under it. Rows are keyed by device id and updated in place (inserted, removed, moved, changed),
// never reset, so a row's selection, disclosure and open menu survive each poll.
class SidebarRows : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(Engine* engine READ engine WRITE setEngine NOTIFY engineChanged)
  Q_PROPERTY(int count READ rowCountForView NOTIFY countChanged)

 public:
  enum Role {
    DeviceIdRole = Qt::UserRole + 1,
    NameRole,
    LabelRole,
    OnlineRole,
    WiredRole,
    TitleRole,
    CanOpenRole,
    OpeningRole,
    MountedRole,
    RunningRole,
    OlderRole,
  };

  explicit SidebarRows(QObject* parent = nullptr);

  Engine* engine() const { return engine_; }
  void setEngine(Engine* engine);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // The row's values as a map (also the form of each folded row).
  QVariantMap rowAt(int row) const { return rows_.value(row); }

  // How a folded stale phone's last-seen time is written after "上次连接 ".
  static QString lastSeenText(const QDateTime& when);

 signals:
  void engineChanged();
  void countChanged();

 private:
  void update();
  QVariantMap describe(const Device& device, const QString& label) const;
  int rowCountForView() const { return static_cast<int>(rows_.size()); }

  QPointer<Engine> engine_;
  QList<QVariantMap> rows_;
};

// Makes the window's models known to QML under the module "Ostrane.Models".
void registerWindowTypes();
