/*
 * Turns the engine's device list into list-model rows and keeps them in step with it. The engine
 * signals connected in setEngine lead to update, which builds the full target list through
 * describe and then edits rows_ towards it. Rows are maps keyed by role name, so data finds a
 * value by looking up the role's name. describe reads engine_ without a check and may run only
 * while an engine is set.
 */
#include "app/windows/sidebar_rows.hpp"

#include "app/chat_backups/chat_backups.hpp"
#include "app/display_format.hpp"
#include "app/engine_link/engine.hpp"
#include "app/windows/workbench_controls.hpp"

#include <QQmlEngine>

SidebarRows::SidebarRows(QObject* parent) : QAbstractListModel(parent) {}

void SidebarRows::setEngine(Engine* engine) {
  if (engine_ == engine) return;
  if (engine_) disconnect(engine_, nullptr, this, nullptr);
  engine_ = engine;
  if (engine) {
    for (auto signal : {&Engine::devicesChanged, &Engine::startupChanged, &Engine::usbStatusChanged,
                        &Engine::usbReadyChanged, &Engine::driveAvailableChanged, &Engine::driveRootsChanged,
                        &Engine::mountingDevicesChanged})
      connect(engine, signal, this, &SidebarRows::update);
  }
  emit engineChanged();
  update();
}

QVariantMap SidebarRows::describe(const Device& device, const QString& label) const {
  const bool online = engine_->online(device);
  bool wired = false;
  // Wired means that the id is in the engine's USB list, whatever connection the title names.
  for (const Device& d : engine_->usbDevices()) wired = wired || d.id == device.id;
  return {
      {QStringLiteral("deviceId"), device.id},
      {QStringLiteral("name"), ostrane::display::untrustedText(device.name)},
      {QStringLiteral("label"), ostrane::display::untrustedText(label.isEmpty() ? device.name : label)},
      {QStringLiteral("online"), online},
      {QStringLiteral("wired"), wired},
      {QStringLiteral("title"), connectionTitle(engine_->connection(device))},
      {QStringLiteral("canOpen"), online && engine_->driveAvailable().contains(device.id)},
      {QStringLiteral("opening"), engine_->mountingDevices().contains(device.id)},
      {QStringLiteral("mounted"), engine_->driveRoots().contains(device.id)},
      {QStringLiteral("running"), engine_->hasStartup()},
  };
}

QString SidebarRows::lastSeenText(const QDateTime& when) {
  return ostrane::display::dateTime(when, ostrane::display::DateStyle::abbreviated,
                                    ostrane::display::TimeStyle::shortened);
}

void SidebarRows::update() {
  // Without an engine the target stays empty, so clearing the engine removes every row.
  QList<QVariantMap> target;
  if (engine_) {
    for (const SidebarDevice& row : SidebarDevice::rows(engine_->devices(), engine_->now())) {
      QVariantMap values = describe(row.device, row.label);
      QVariantList older;
      for (const Device& o : row.older)
        older.append(describe(o, QStringLiteral("上次连接 ") + lastSeenText(o.lastSeen)));
      values[QStringLiteral("older")] = older;
      target.append(values);
    }
  }
  const auto idOf = [](const QVariantMap& row) { return row.value(QStringLiteral("deviceId")).toString(); };
  const int before = static_cast<int>(rows_.size());

  // Rows whose device went away.
  QSet<QString> wanted;
  for (const QVariantMap& row : target) wanted.insert(idOf(row));
  // Walks backwards so that a removal does not shift the rows still to be checked.
  for (int i = static_cast<int>(rows_.size()) - 1; i >= 0; --i) {
    if (wanted.contains(idOf(rows_[i]))) continue;
    beginRemoveRows({}, i, i);
    rows_.removeAt(i);
    endRemoveRows();
  }
  // Then each place in turn: keep, move in from further down, or insert.
  for (int i = 0; i < target.size(); ++i) {
    const QString id = idOf(target[i]);
    int found = -1;
    // Places before i are already final, so the search starts at i. With rows A, B, C and target
    // C, A, the pass above removes B, C is then found at 1 and moved to 0, and A is already in
    // place at 1.
    for (int j = i; j < rows_.size(); ++j)
      if (idOf(rows_[j]) == id) {
        found = j;
        break;
      }
    if (found < 0) {
      beginInsertRows({}, i, i);
      rows_.insert(i, target[i]);
      endInsertRows();
      continue;
    }
    if (found != i) {
      // Rows only move up here (found > i), where beginMoveRows and QList::move take the same
      // destination index. A move down would need a destination one higher in beginMoveRows.
      beginMoveRows({}, found, found, {}, i);
      rows_.move(found, i);
      endMoveRows();
    }
    // The whole maps are compared, folded rows included, so a poll that changed nothing signals
    // nothing.
    if (rows_[i] != target[i]) {
      rows_[i] = target[i];
      emit dataChanged(index(i), index(i));
    }
  }
  if (rows_.size() != before) emit countChanged();
}

int SidebarRows::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant SidebarRows::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  // A role without a name gives an empty key and therefore an invalid value.
  const QByteArray name = roleNames().value(role);
  return rows_[index.row()].value(QString::fromLatin1(name));
}

// These names must equal the keys that describe and update write, or the role reads as undefined
// in the views.
QHash<int, QByteArray> SidebarRows::roleNames() const {
  return {{DeviceIdRole, "deviceId"}, {NameRole, "name"},       {LabelRole, "label"},
          {OnlineRole, "online"},     {WiredRole, "wired"},     {TitleRole, "title"},
          {CanOpenRole, "canOpen"},   {OpeningRole, "opening"}, {MountedRole, "mounted"},
          {RunningRole, "running"},   {OlderRole, "older"}};
}

void registerWindowTypes() {
  qmlRegisterType<SidebarRows>("Ostrane.Models", 1, 0, "SidebarRows");
  qmlRegisterType<WorkbenchControls>("Ostrane.Models", 1, 0, "WorkbenchControls");
  qmlRegisterUncreatableType<Engine>("Ostrane.Models", 1, 0, "Engine", QStringLiteral("one per run"));
  qmlRegisterUncreatableType<ChatBackups>("Ostrane.Models", 1, 0, "ChatBackups",
                                          QStringLiteral("one per run"));
}
