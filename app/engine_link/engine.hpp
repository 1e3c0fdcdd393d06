#pragma once

#include "app/engine_link/errors.hpp"
#include "app/engine_link/json_decode.hpp"
#include "app/engine_link/presentation.hpp"
#include "app/engine_link/records.hpp"
#include "app/phone_volume/finder_entry.hpp"
#include "app/phone_volume/phone_volume.hpp"
#include "app/usb/adb_tool.hpp"
#include "app/usb/usb_target.hpp"

#include <QCoroQmlTask>
#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QPromise>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// The headers and status of an admin answer, handed back so that a caller can read its headers.
struct AdminResponse {
  int status = 0;
  QList<std::pair<QByteArray, QByteArray>> headers;

  // The value of a header (names compare without case); none when the answer lacks it.
  std::optional<QByteArray> header(const QByteArray& name) const;
};

// The application's one model of the transfer engine: everything the windows show about it and
// every operation on it. One object per run, on the main thread; no locks, the thread is the guard.
// Its operations are defined across engine_link/ (start-up, requests, state poll, task list),
// phone_volume/engine_phone_volume.cpp and usb/engine_usb.cpp.
class Engine : public QObject {
  Q_OBJECT

  // Published fields.
  Q_PROPERTY(QVariantList devices READ devicesForView NOTIFY devicesChanged)
  Q_PROPERTY(QVariant lastPairing READ lastPairingForView NOTIFY lastPairingChanged)
  Q_PROPERTY(QVariantList tasks READ tasksForView NOTIFY tasksChanged)
  Q_PROPERTY(QVariant selection READ selectionForView WRITE setSelectionFromView NOTIFY selectionChanged)
  Q_PROPERTY(bool hasStartup READ hasStartup NOTIFY startupChanged)
  Q_PROPERTY(QVariant error READ errorForView WRITE setErrorFromView NOTIFY errorChanged)
  Q_PROPERTY(QVariantMap speeds READ speedsForView NOTIFY speedsChanged)
  Q_PROPERTY(bool staging READ staging NOTIFY stagingChanged)
  Q_PROPERTY(QStringList changing READ changingForView NOTIFY changingChanged)
  Q_PROPERTY(QStringList addresses READ addresses NOTIFY addressesChanged)
  Q_PROPERTY(QVariantMap driveRoots READ driveRootsForView NOTIFY driveRootsChanged)
  Q_PROPERTY(QStringList mountingDevices READ mountingDevicesForView NOTIFY mountingDevicesChanged)
  Q_PROPERTY(QVariantMap driveActivity READ driveActivityForView NOTIFY driveActivityChanged)
  Q_PROPERTY(QStringList driveAvailable READ driveAvailableForView NOTIFY driveAvailableChanged)
  Q_PROPERTY(QVariantList finderHistory READ finderHistoryForView NOTIFY finderHistoryChanged)
  Q_PROPERTY(QStringList retrying READ retryingForView NOTIFY retryingChanged)
  Q_PROPERTY(QString finderCacheFolder READ finderCacheFolder NOTIFY finderCacheFolderChanged)
  Q_PROPERTY(bool changingCache READ changingCache NOTIFY changingCacheChanged)
  Q_PROPERTY(bool usbReady READ usbReady NOTIFY usbReadyChanged)
  Q_PROPERTY(bool usbChecking READ usbChecking NOTIFY usbCheckingChanged)
  Q_PROPERTY(QString usbMessage READ usbMessage NOTIFY usbMessageChanged)

  // Derived values, recomputed on every read.
  Q_PROPERTY(QVariant selectedDevice READ selectedDeviceForView NOTIFY selectedDeviceChanged)
  Q_PROPERTY(QVariantList usbDevices READ usbDevicesForView NOTIFY usbStatusChanged)
  Q_PROPERTY(QString usbTitle READ usbTitle NOTIFY usbStatusChanged)

  // Constants.
  Q_PROPERTY(QString inbox READ inbox CONSTANT)
  Q_PROPERTY(QUrl releasePage READ releasePage CONSTANT)

 public:
  using Clock = std::function<QDateTime()>;

  explicit Engine(QObject* parent = nullptr);
  ~Engine() override;

  // Every rule that depends on the time (online, speeds, summaries) reads this clock.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  QDateTime now() const { return clock_(); }

  // --- Published fields -------------------------------------------------------------------------
  const QList<Device>& devices() const { return devices_; }
  const std::optional<PairingReceipt>& lastPairing() const { return lastPairing_; }
  const QList<Transfer>& tasks() const { return tasks_; }
  const std::optional<QString>& selection() const { return selection_; }
  void setSelection(std::optional<QString> selection);
  const std::optional<Startup>& startup() const { return startup_; }
  bool hasStartup() const { return startup_.has_value(); }
  const std::optional<QString>& error() const { return error_; }
  void setError(std::optional<QString> error);
  const QHash<QString, double>& speeds() const { return speeds_; }
  bool staging() const { return staging_; }
  const QSet<QString>& changing() const { return changing_; }
  const QStringList& addresses() const { return addresses_; }
  const QMap<QString, QString>& driveRoots() const { return driveRoots_; }
  const QSet<QString>& mountingDevices() const { return mountingDevices_; }
  const QMap<QString, DriveActivity>& driveActivity() const { return driveActivity_; }
  const QSet<QString>& driveAvailable() const { return driveAvailable_; }
  const QList<FinderEntry>& finderHistory() const { return finderHistory_; }
  const QSet<QString>& retrying() const { return retrying_; }
  const QString& finderCacheFolder() const { return finderCacheFolder_; }
  bool changingCache() const { return changingCache_; }
  bool usbReady() const { return usbReady_; }
  bool usbChecking() const { return usbChecking_; }
  const QString& usbMessage() const { return usbMessage_; }

  // --- Plain fields read by tests and by the subsystems' own files --------------------------------
  const QSet<QString>& driveWaiting() const { return driveWaiting_; }
  const QDateTime& lastFinderSummary() const { return lastFinderSummary_; }
  const std::optional<quint64>& finderRevision() const { return finderRevision_; }
  const std::optional<QString>& taskRevision() const { return taskRevision_; }
  qint64 refreshSequence() const { return refreshSequence_; }
  const QHash<QString, QDateTime>& lastMovement() const { return lastMovement_; }
  const QHash<QString, qsizetype>& taskPositions() const { return taskPositions_; }
  struct Snapshot {
    QDateTime at;
    QHash<QString, qint64> offsets;
  };
  const std::optional<Snapshot>& previous() const { return previous_; }
  const QString& inbox() const { return inbox_; }

  // --- Derived values ------------------------------------------------------------------------------
  std::optional<Device> selectedDevice() const;
  // Online by its last contact, and only while the engine runs: a stopped engine speaks for no phone.
  bool online(const Device& device) const;
  QList<Device> usbDevices() const;
  QString usbTitle() const;
  Q_INVOKABLE DeviceConnection connection(const Device& device) const;

  // --- Start-up --------------------------------------------------------------------------------------
  QCoro::Task<> launch();
  // The engine program; by default the bundle's auxiliary executable "ostrane-engine". Test programs,
  // which run outside the bundle, name it here.
  void setEngineProgram(QString path) { engineProgram_ = std::move(path); }
  // Closes the engine's standard input and waits for it to finish (at quit).
  void stopEngineProcess();
  // At quit, before the engine ends: unmounts the phone volumes this run mounted (once mounts in
  // flight have ended), waiting at most `limit`. A volume that will not go stays for the next start.
  void unmountVolumesAtQuit(std::chrono::milliseconds limit);
  QCoro::Task<> unmountOwnVolumes();

  // --- Pairing tickets, forgetting and the computer's addresses -------------------------------------
  QCoro::Task<Ticket> ticket();
  QCoro::Task<> forget(QString deviceId);
  static QStringList localAddresses();

  // --- Transfer commands and file locations ---------------------------------------------------------
  QCoro::Task<> offer(QStringList paths);
  QCoro::Task<> change(Transfer transfer, QString action);
  QCoro::Task<> reveal(Transfer transfer);
  QCoro::Task<> open(Transfer transfer, bool chooseApp);
  Q_INVOKABLE void revealInbox();
  static QUrl releasePage();
  Q_INVOKABLE void openReleasePage();

  // --- Admin requests --------------------------------------------------------------------------------
  // One admin request: "http://127.0.0.1:<adminPort>" + path (nothing escaped), the bearer token, the
  // JSON body if any, then the extra headers. Status 200 decodes as T; any other status throws the
  // engine's OstraneError or "无法与传输引擎通信"; network failures throw TransportError.
  template <typename T>
  QCoro::Task<std::pair<T, AdminResponse>> exchange(QString method, QString path,
                                                    std::optional<QByteArray> body = std::nullopt,
                                                    QList<std::pair<QByteArray, QByteArray>> headers = {}) {
    // (g++ 12 miscompiles structured bindings of an awaited value inside coroutines.)
    std::pair<AdminResponse, QByteArray> raw =
        co_await send(std::move(method), std::move(path), std::move(body), std::move(headers));
    T answer = decodeJson<T>(parseJsonValue(raw.second));
    co_return std::pair<T, AdminResponse>{std::move(answer), std::move(raw.first)};
  }

  // --- State poll --------------------------------------------------------------------------------------
  QCoro::Task<> refresh();

  // --- Phone volume and Finder history -----------------------------------------------------------------
  QCoro::Task<> loadFinderCache();
  // Takes the folder the user chose in the folder dialog.
  QCoro::Task<> chooseFinderCache(QString folder);
  QCoro::Task<> setFinderCache(QString folder);
  QCoro::Task<> clearFinderHistory(std::optional<QString> owner, QString method);
  QCoro::Task<> retry(FinderEntry entry);
  // The file of a history entry to preview (reveal false) or to show in the file manager: the
  // engine's kept copy of a staged upload, else the file on the mounted phone volume. None after a
  // failure, which is reported in `error`.
  QCoro::Task<std::optional<QString>> historyFile(FinderEntry entry, bool reveal);
  // The entry's file on the phone's mounted volume; throws.
  QCoro::Task<QString> phoneFile(FinderEntry entry);
  // The history screen's lists for one phone (or all phones when `owner` is not a text).
  Q_INVOKABLE QVariantMap finderHistoryLists(const QVariant& owner) const;
  // The answer to the file panel shown for `request`: the chosen file's path, or the empty text
  // when cancelled. An answer for any other request (stale or unknown) resolves nothing.
  Q_INVOKABLE void answerFilePanel(int request, const QString& path);
  // The window that shows the panels has closed: the shown request and every queued one count as
  // cancelled.
  Q_INVOKABLE void cancelFilePanels();
  void scheduleFinderRefresh();
  QCoro::Task<> openPhoneVolume(Device device);
  QCoro::Task<> ejectPhoneVolume(Device device);
  // The phone's drive mounted (joining a mount in flight) and its mount point; throws.
  QCoro::Task<QString> mountPhone(Device device);

  // --- USB link ------------------------------------------------------------------------------------------
  void scheduleUSBRepair();
  QCoro::Task<> configureUSB();
  // The probe that configureUSB runs (find adb, list the phones, map their ports); replaced by tests.
  // Without one, configureUSB runs installUSBMapping in the background.
  using USBSetup = std::function<QCoro::Task<QList<USBTarget>>(Engine&)>;
  void setUSBSetup(USBSetup setup) { usbSetup_ = std::move(setup); }
  // The adb operations use no state of the model; they block, so they run only off the main thread.
  // One adb run: the arguments (never a shell), the optional standard input; the exit status (the
  // signal's number for a process that a signal ended) and the output. Throws when adb cannot start.
  static ADBRun runADB(const QString& adb, const QStringList& arguments,
                       const std::optional<QString>& input = std::nullopt);
  // One USB probe: finds adb, lists the devices and maps each USB device's phone port onto the
  // engine's USB listener. Returns the mapped targets (never empty) or throws what the user must do.
  static QList<USBTarget> installUSBMapping(const Startup& startup);
  // Asks the phone app to restore its storage connection; true when it confirms.
  static bool restoreUSBStorage(const Startup& startup, const USBTarget& target);
  // Sends the phone app the invitation with a one-time USB ticket; the outcome goes to the log only.
  static void sendUSBOffer(const USBTicket& ticket, const Startup& settings, const USBTarget& target);

  // --- For the views: each resolves to {"value": …} or {"error": text} ----------------------------------
  Q_INVOKABLE QCoro::QmlTask launchAsync();
  Q_INVOKABLE QCoro::QmlTask refreshAsync();
  Q_INVOKABLE QCoro::QmlTask ticketAsync();
  Q_INVOKABLE QCoro::QmlTask forgetAsync(const QString& deviceId);
  Q_INVOKABLE QCoro::QmlTask configureUSBAsync();
  Q_INVOKABLE QCoro::QmlTask chooseFinderCacheAsync(const QString& folder);
  Q_INVOKABLE QCoro::QmlTask setFinderCacheAsync(const QString& folder);
  Q_INVOKABLE QCoro::QmlTask clearFinderHistoryAsync(const QString& owner, const QString& method);
  Q_INVOKABLE QCoro::QmlTask retryAsync(const QString& entryId);
  // Resolves to {"value": path} (empty when there is no file) like the other wrappers.
  Q_INVOKABLE QCoro::QmlTask historyFileAsync(const QString& entryId, bool reveal);
  Q_INVOKABLE QCoro::QmlTask revealHistoryEntryAsync(const QString& entryId);
  // The start of a text file for the in-app preview, read off the main thread; {"value": text}.
  Q_INVOKABLE QCoro::QmlTask previewTextAsync(const QString& path);
  // The address of a local file for the in-app preview: GVfs paths hold "%2F", names "#" or spaces.
  Q_INVOKABLE QUrl previewUrl(const QString& path) const { return QUrl::fromLocalFile(path); }
  Q_INVOKABLE QCoro::QmlTask openPhoneVolumeAsync(const QString& deviceId);
  Q_INVOKABLE QCoro::QmlTask ejectPhoneVolumeAsync(const QString& deviceId);

 signals:
  void devicesChanged();
  void lastPairingChanged();
  void tasksChanged();
  void selectionChanged();
  void startupChanged();
  void errorChanged();
  void speedsChanged();
  void stagingChanged();
  void changingChanged();
  void addressesChanged();
  void driveRootsChanged();
  void mountingDevicesChanged();
  void driveActivityChanged();
  void driveAvailableChanged();
  void finderHistoryChanged();
  void retryingChanged();
  void finderCacheFolderChanged();
  void changingCacheChanged();
  void usbReadyChanged();
  void usbCheckingChanged();
  void usbMessageChanged();
  void selectedDeviceChanged();
  void usbStatusChanged();
  // A retry needs a file from the user: mode "save" (a place for the phone's file, proposing
  // `fileName`) or "open" (the file to send again); the panel is titled `title`. Requests are shown
  // one at a time; each is answered by answerFilePanel with its own request number.
  void filePanelRequested(int request, const QString& mode, const QString& title, const QString& fileName);
  void filePanelAnswered(int request, const QString& path);

 private:
  friend struct EngineTestAccess;

  // The request itself: sends, waits and classifies; answers the body of a 200 answer.
  QCoro::Task<std::pair<AdminResponse, QByteArray>> send(QString method, QString path,
                                                         std::optional<QByteArray> body,
                                                         QList<std::pair<QByteArray, QByteArray>> headers);

  // Task list merge.
  void applyTaskSnapshot(const QList<Transfer>& tasks, bool delta, const QDateTime& at);
  void setOrderedTasks(QList<Transfer> tasks);

  QCoro::Task<QString> fileURL(Transfer transfer);
  QString engineProgram() const;
  QCoro::Task<QString> performMount(Device device);
  QCoro::Task<> runMount(Device device, std::shared_ptr<QPromise<QString>> promise);
  static QCoro::Task<> runFinderRefresh(QPointer<Engine> engine, std::shared_ptr<QPromise<void>> promise);
  // Unmounts the phone volumes this application left behind (their servers are not the running
  // engine's) and forgets the mount points among them.
  QCoro::Task<> unmountLeftovers();
  // Unmounts a volume whose server has ended; its entries go once it is gone.
  QCoro::Task<> unmountEnded(QString deviceId, QString mountPoint);
  // Unmounts the volumes of ended servers that a new mount replaced while they would not go.
  QCoro::Task<> unmountReplaced();
  void forgetMountPoint(const QString& mountPoint);
  std::optional<Device> deviceById(const QString& id) const;

  // Setters that announce every assignment.
  void setStartup(std::optional<Startup> startup);
  void setDevices(QList<Device> devices);
  void setLastPairing(std::optional<PairingReceipt> receipt);
  void setTasks(QList<Transfer> tasks);
  void setSpeeds(QHash<QString, double> speeds);
  void setStaging(bool staging);
  void setChanging(QSet<QString> changing);
  void setAddresses(QStringList addresses);
  void setDriveRoots(QMap<QString, QString> roots);
  void setMountingDevices(QSet<QString> devices);
  void setDriveActivity(QMap<QString, DriveActivity> activity);
  void setDriveAvailable(QSet<QString> available);
  void setFinderHistory(QList<FinderEntry> history);
  void setRetrying(QSet<QString> retrying);
  void setFinderCacheFolder(QString folder);
  void setChangingCache(bool changing);
  void setUsbReady(bool ready);
  void setUsbChecking(bool checking);
  void setUsbMessage(QString message);

  // View forms of the fields.
  QVariantList devicesForView() const;
  QVariant lastPairingForView() const;
  QVariantList tasksForView() const;
  QVariant selectionForView() const;
  void setSelectionFromView(const QVariant& selection);
  QVariant errorForView() const;
  void setErrorFromView(const QVariant& error);
  QVariantMap speedsForView() const;
  QStringList changingForView() const;
  QVariantMap driveRootsForView() const;
  QStringList mountingDevicesForView() const;
  QVariantMap driveActivityForView() const;
  QStringList driveAvailableForView() const;
  QVariantList finderHistoryForView() const;
  QStringList retryingForView() const;
  QVariant selectedDeviceForView() const;
  QVariantList usbDevicesForView() const;

  Clock clock_;

  // Fields, in the order the model declares them.
  QList<Device> devices_;
  std::optional<PairingReceipt> lastPairing_;
  QList<Transfer> tasks_;
  std::optional<QString> selection_;
  std::optional<Startup> startup_;
  std::optional<QString> error_;
  QHash<QString, double> speeds_;
  bool staging_ = false;
  QSet<QString> changing_;
  QStringList addresses_;
  QMap<QString, QString> driveRoots_;  // device id -> mount point
  QSet<QString> mountingDevices_;
  QMap<QString, DriveActivity> driveActivity_;
  QSet<QString> driveAvailable_;
  QList<FinderEntry> finderHistory_;
  QSet<QString> retrying_;
  // File panels asked for by retries, the first one shown; each resolved by its own answer.
  struct FilePanelRequest {
    int request = 0;
    QString mode, title, fileName;
    bool shown = false;
    QPromise<QString> answer;
  };
  std::deque<std::shared_ptr<FilePanelRequest>> filePanels_;
  int lastFilePanel_ = 0;
  QCoro::Task<QString> askFilePanel(QString mode, QString title, QString fileName);
  void showFilePanel();
  void resolveFilePanel(const std::shared_ptr<FilePanelRequest>& panel, const QString& path);
  QSet<QString> driveWaiting_;
  QDateTime lastFinderSummary_;  // the distant past until the first summary line
  std::optional<quint64> finderRevision_;
  QHash<QString, QFuture<QString>> mounts_;  // device id -> running mount, yielding the mount point
  QMap<QString, QUrl> driveSources_;         // device id -> the WebDAV location that was mounted
  QList<QUrl> engineServers_;                // the WebDAV servers the running engine has answered with
  QSet<QString> replacedVolumes_;            // mount points of ended servers, still to be unmounted
  std::optional<QFuture<void>> finderRefreshTask_;
  QString finderCacheFolder_;
  bool changingCache_ = false;
  bool usbReady_ = false;
  bool usbChecking_ = false;
  QString usbMessage_;
  std::optional<QFuture<QList<USBTarget>>> usbProbe_;
  QMap<QStringList, QDateTime> lastUSBOffer_;
  // The engine's process. Its standard input is the write channel of this QProcess, kept open for
  // the engine's whole life: the engine ends when it reaches end of file.
  QPointer<QProcess> process_;
  std::optional<QString> engineProgram_;
  std::optional<QCoro::Task<>> usbRepair_;
  std::optional<Snapshot> previous_;
  QHash<QString, qsizetype> taskPositions_;
  QHash<QString, QDateTime> lastMovement_;
  std::optional<QString> taskRevision_;
  qint64 refreshSequence_ = 0;
  QString inbox_;

  USBSetup usbSetup_;
};
