/*
 * Keeps the state the windows show about the engine and its devices, and hands it to QML. A setter
 * replaces a whole value, then emits its signal and those of the values computed from it, without
 * comparing old and new. Derived values such as the selected device or the USB title are not
 * stored but worked out on every call. The ForView methods copy state into variants, and the Async
 * methods pass coroutines through forView(), which turns results and exceptions into maps.
 */
#include "app/engine_link/engine.hpp"

#include "app/display_format.hpp"

#include "platform/app_folders.hpp"

#include <QDir>

// The first match wins when a header is repeated. A header that is present with an empty value
// gives an empty array, and only an absent one gives nullopt.
std::optional<QByteArray> AdminResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers)
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  return std::nullopt;
}

// The start value of lastFinderSummary_ is a valid moment far before any current one, where a
// default QDateTime would be invalid. For inbox_ only the path is put together here; the folder is
// not created.
Engine::Engine(QObject* parent)
    : QObject(parent),
      clock_([] { return QDateTime::currentDateTimeUtc(); }),
      lastFinderSummary_(QDateTime::fromMSecsSinceEpoch(-62135596800000LL, Qt::UTC)),
      usbMessage_(QStringLiteral("连接数据线后会自动检测")),
      inbox_(QDir(ostrane::platform::downloadsFolder()).filePath(QStringLiteral("Ostrane"))) {}

// Runs while the members still exist, so stopping the process can use them.
Engine::~Engine() { stopEngineProcess(); }

// --- Setters: every assignment is announced ----------------------------------------------------------

void Engine::setSelection(std::optional<QString> selection) {
  selection_ = std::move(selection);
  emit selectionChanged();
  // selectedDevice() is looked up through selection_, so its bindings would go stale without this
  // second signal. The signals follow the assignment so that a slot reads the new value.
  emit selectedDeviceChanged();
}

void Engine::setError(std::optional<QString> error) {
  error_ = std::move(error);
  emit errorChanged();
}

void Engine::setStartup(std::optional<Startup> startup) {
  startup_ = std::move(startup);
  emit startupChanged();
}

void Engine::setDevices(QList<Device> devices) {
  devices_ = std::move(devices);
  emit devicesChanged();
  // The selected device, the list of wired devices and the USB title are all read from devices_,
  // so a new list can change them even though selection_ and the USB flags stay the same.
  emit selectedDeviceChanged();
  emit usbStatusChanged();
}

void Engine::setLastPairing(std::optional<PairingReceipt> receipt) {
  lastPairing_ = std::move(receipt);
  emit lastPairingChanged();
}

void Engine::setTasks(QList<Transfer> tasks) {
  tasks_ = std::move(tasks);
  emit tasksChanged();
}

void Engine::setSpeeds(QHash<QString, double> speeds) {
  speeds_ = std::move(speeds);
  emit speedsChanged();
}

void Engine::setStaging(bool staging) {
  staging_ = staging;
  emit stagingChanged();
}

// Takes the complete set: to add or remove one entry, copy the current set, edit it and pass it
// back. Editing changing_ in place would announce nothing.
void Engine::setChanging(QSet<QString> changing) {
  changing_ = std::move(changing);
  emit changingChanged();
}

void Engine::setAddresses(QStringList addresses) {
  addresses_ = std::move(addresses);
  emit addressesChanged();
}

void Engine::setDriveRoots(QMap<QString, QString> roots) {
  driveRoots_ = std::move(roots);
  emit driveRootsChanged();
}

void Engine::setMountingDevices(QSet<QString> devices) {
  mountingDevices_ = std::move(devices);
  emit mountingDevicesChanged();
}

void Engine::setDriveActivity(QMap<QString, DriveActivity> activity) {
  driveActivity_ = std::move(activity);
  emit driveActivityChanged();
}

void Engine::setDriveAvailable(QSet<QString> available) {
  driveAvailable_ = std::move(available);
  emit driveAvailableChanged();
}

void Engine::setFinderHistory(QList<FinderEntry> history) {
  finderHistory_ = std::move(history);
  emit finderHistoryChanged();
}

void Engine::setRetrying(QSet<QString> retrying) {
  retrying_ = std::move(retrying);
  emit retryingChanged();
}

void Engine::setFinderCacheFolder(QString folder) {
  finderCacheFolder_ = std::move(folder);
  emit finderCacheFolderChanged();
}

void Engine::setChangingCache(bool changing) {
  changingCache_ = changing;
  emit changingCacheChanged();
}

void Engine::setUsbReady(bool ready) {
  usbReady_ = ready;
  emit usbReadyChanged();
  // usbDevices() and usbTitle() both depend on usbReady_.
  emit usbStatusChanged();
}

// Neither usbDevices() nor usbTitle() reads this flag, so usbStatusChanged is not emitted.
void Engine::setUsbChecking(bool checking) {
  usbChecking_ = checking;
  emit usbCheckingChanged();
}

void Engine::setUsbMessage(QString message) {
  // Shown as it is; a failure may quote adb or the system.
  usbMessage_ = ostrane::display::untrustedText(message);
  emit usbMessageChanged();
  // usbTitle() falls back to this message while usbReady_ is false.
  emit usbStatusChanged();
}

// --- Derived values -------------------------------------------------------------------------------------

std::optional<Device> Engine::deviceById(const QString& id) const {
  // The caller gets a copy, which stays as it is when setDevices() later replaces the list.
  for (const Device& d : devices_)
    if (d.id == id) return d;
  return std::nullopt;
}

// Nullopt means either no selection or an id that is not in devices_. setDevices() leaves
// selection_ alone, so a device that drops out of one list and returns in a later one is selected
// again, unless the selection changed meanwhile.
std::optional<Device> Engine::selectedDevice() const {
  if (!selection_) return std::nullopt;
  return deviceById(*selection_);
}

// Without a startup no device counts as online. The result also depends on now(), so it may change
// with no setter called and no signal emitted.
bool Engine::online(const Device& device) const { return startup_ && device.online(now()); }

QList<Device> Engine::usbDevices() const {
  // A device may still report "usb" while the cable is not ready; it is left out here, just as
  // connection() does not call it usb then.
  if (!usbReady_) return {};
  QList<Device> out;
  // transport is optional, and an empty one compares unequal to "usb", so a device without a
  // transport is skipped.
  for (const Device& d : devices_)
    if (online(d) && d.transport == QStringLiteral("usb")) out.append(d);
  return out;
}

// The most specific text wins: names of wired devices, then a recognised cable without a device,
// then the stored message. Two devices named A and B give "USB 已连接 · A、B".
QString Engine::usbTitle() const {
  const QList<Device> wired = usbDevices();
  if (!wired.isEmpty()) {
    QStringList names;
    // Names are cleaned at this point because devices_ holds them as received, whereas usbMessage_
    // was cleaned when it was set.
    for (const Device& d : wired) names.append(ostrane::display::untrustedText(d.name));
    return QStringLiteral("USB 已连接 · ") + names.join(QStringLiteral("、"));
  }
  if (usbReady_) return QStringLiteral("已识别数据线，等待 Android 岚舟连接");
  return usbMessage_;
}

DeviceConnection Engine::connection(const Device& device) const {
  if (!online(device)) return DeviceConnection::offline;
  if (!device.transport) return DeviceConnection::verifying;
  if (*device.transport == QLatin1String("usb") && usbReady_) return DeviceConnection::usb;
  if (*device.transport == QLatin1String("wifi")) return DeviceConnection::wifi;
  // Reached by an online device with an unknown transport, and by one that reports "usb" while
  // usbReady_ is false.
  return DeviceConnection::verifying;
}

// --- View forms
// ---------------------------------------------------------------------------------------------

namespace {
// Each element becomes a variant holding a copy of the item, so T must be a type that QVariant can
// store.
template <typename T>
QVariantList variantList(const QList<T>& items) {
  QVariantList out;
  out.reserve(items.size());
  for (const T& item : items) out.append(QVariant::fromValue(item));
  return out;
}

// A QSet has no fixed order, so without sorting equal sets could reach the view in different
// orders and its rows would jump.
QStringList sortedList(const QSet<QString>& set) {
  QStringList out(set.begin(), set.end());
  out.sort();
  return out;
}
}  // namespace

QVariantList Engine::devicesForView() const { return variantList(devices_); }
// An invalid QVariant reads as undefined in QML, which is how a view tells that there is no value.
QVariant Engine::lastPairingForView() const {
  return lastPairing_ ? QVariant::fromValue(*lastPairing_) : QVariant();
}
QVariantList Engine::tasksForView() const { return variantList(tasks_); }
QVariant Engine::selectionForView() const { return selection_ ? QVariant(*selection_) : QVariant(); }

void Engine::setSelectionFromView(const QVariant& selection) {
  // QML's undefined arrives as an invalid variant and its null as a null one; both clear the
  // selection.
  if (!selection.isValid() || selection.isNull()) setSelection(std::nullopt);
  else setSelection(selection.toString());
}

QVariant Engine::errorForView() const { return error_ ? QVariant(*error_) : QVariant(); }

void Engine::setErrorFromView(const QVariant& error) {
  if (!error.isValid() || error.isNull()) setError(std::nullopt);
  else setError(error.toString());
}

// QML sees the map as a JavaScript object, so a view looks up a speed by its key, and a key
// without an entry reads as undefined.
QVariantMap Engine::speedsForView() const {
  QVariantMap out;
  for (auto it = speeds_.begin(); it != speeds_.end(); ++it) out.insert(it.key(), it.value());
  return out;
}

QStringList Engine::changingForView() const { return sortedList(changing_); }

QVariantMap Engine::driveRootsForView() const {
  QVariantMap out;
  for (auto it = driveRoots_.begin(); it != driveRoots_.end(); ++it) out.insert(it.key(), it.value());
  return out;
}

QStringList Engine::mountingDevicesForView() const { return sortedList(mountingDevices_); }

QVariantMap Engine::driveActivityForView() const {
  QVariantMap out;
  for (auto it = driveActivity_.begin(); it != driveActivity_.end(); ++it)
    out.insert(it.key(), QVariant::fromValue(it.value()));
  return out;
}

QStringList Engine::driveAvailableForView() const { return sortedList(driveAvailable_); }
QVariantList Engine::finderHistoryForView() const { return variantList(finderHistory_); }
QStringList Engine::retryingForView() const { return sortedList(retrying_); }

QVariant Engine::selectedDeviceForView() const {
  const auto device = selectedDevice();
  return device ? QVariant::fromValue(*device) : QVariant();
}

QVariantList Engine::usbDevicesForView() const { return variantList(usbDevices()); }

// --- For the views
// ------------------------------------------------------------------------------------------

namespace {

// Gives a view one shape to test: an empty map for a finished operation without a result, "value"
// for a result, "error" for a failure's text. The operation is taken by value so that it lives in
// this coroutine's frame; the calling method returns long before it may finish, and a reference
// would dangle.
template <typename T>
QCoro::Task<QVariant> forView(QCoro::Task<T> operation) {
  try {
    // A void result cannot be stored in a variable, so that case needs its own branch, chosen at
    // compile time.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      co_return QVariantMap{};
    } else {
      T value = co_await std::move(operation);
      co_return QVariantMap{{QStringLiteral("value"), QVariant::fromValue(value)}};
    }
  } catch (...) {
    // The exception has to end here: QML has no way to catch it, and would get no text to show.
    co_return QVariantMap{{QStringLiteral("error"), describeFailure(std::current_exception())}};
  }
}

}  // namespace

// A QCoro task starts running when it is called, so the operation proceeds even if the view
// attaches no continuation to the result.
QCoro::QmlTask Engine::launchAsync() { return forView(launch()); }
QCoro::QmlTask Engine::refreshAsync() { return forView(refresh()); }
QCoro::QmlTask Engine::ticketAsync() { return forView(ticket()); }
QCoro::QmlTask Engine::forgetAsync(const QString& deviceId) { return forView(forget(deviceId)); }
QCoro::QmlTask Engine::configureUSBAsync() { return forView(configureUSB()); }
QCoro::QmlTask Engine::chooseFinderCacheAsync(const QString& folder) {
  return forView(chooseFinderCache(folder));
}
QCoro::QmlTask Engine::setFinderCacheAsync(const QString& folder) { return forView(setFinderCache(folder)); }

QCoro::QmlTask Engine::clearFinderHistoryAsync(const QString& owner, const QString& method) {
  // QML passes a plain string, so an empty owner stands for none.
  return forView(clearFinderHistory(owner.isEmpty() ? std::nullopt : std::optional<QString>(owner), method));
}

QCoro::QmlTask Engine::openPhoneVolumeAsync(const QString& deviceId) {
  const auto device = deviceById(deviceId);
  // The device may have left the list since the view was drawn. The empty coroutine gives
  // forView() a task to await, so the view receives the same empty map as after a success. The
  // lambda captures nothing, so it may be destroyed before the coroutine ends.
  if (!device) return forView(QCoro::Task<>([]() -> QCoro::Task<> { co_return; }()));
  return forView(openPhoneVolume(*device));
}

QCoro::QmlTask Engine::ejectPhoneVolumeAsync(const QString& deviceId) {
  const auto device = deviceById(deviceId);
  // Ejecting a device that is no longer listed likewise finishes without an error.
  if (!device) return forView(QCoro::Task<>([]() -> QCoro::Task<> { co_return; }()));
  return forView(ejectPhoneVolume(*device));
}
