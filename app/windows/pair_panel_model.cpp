/*
 * Keeps the state of the pairing panel, which works either over USB, by checking the port mapping,
 * or by a link built from an engine ticket, an address and the startup data. open, start, setUsb
 * and toggleDownload decide when to launch checkUSB or renew; these coroutines store their outcome
 * through setters that signal only real changes. The link, countdown and shown device are computed
 * on demand, so their signals are forwarded from everything they depend on. A pairing reported by
 * the engine is accepted only if it belongs to the ticket held.
 */
#include "app/windows/pair_panel_model.hpp"
#include "app/windows/workbench_controls.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>
#include <exception>

PairControls::PairControls(QObject* parent) : QObject(parent) {
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, &PairControls::tick);
  timer_.start();
  // The link, and with it the countdown, follows every field it is built from.
  for (auto signal :
       {&PairControls::usbChanged, &PairControls::ticketChanged, &PairControls::addressChanged}) {
    connect(this, signal, this, &PairControls::linkChanged);
    connect(this, signal, this, &PairControls::clockChanged);
  }
  connect(this, &PairControls::pairedDeviceChanged, this, &PairControls::shownDeviceChanged);
}

PairControls::PairControls(Engine* engine, bool showDownload, bool preferUSB, QObject* parent)
    : PairControls(parent) {
  // Set directly, without signals, as nobody can be connected yet; nothing is requested until
  // start is called.
  showingDownload_ = showDownload;
  usb_ = preferUSB;
  setEngine(engine);
}

void PairControls::setEngine(Engine* engine) {
  if (engine_ == engine) return;
  // Drops every connection from the old engine, so its later signals cannot disturb the panel.
  if (engine_) disconnect(engine_, nullptr, this, nullptr);
  engine_ = engine;
  if (engine_) {
    // Only changes seen while the sheet is shown count, never the value found at opening.
    connect(engine_, &Engine::lastPairingChanged, this, &PairControls::pairingChanged);
    connect(engine_, &Engine::startupChanged, this, &PairControls::linkChanged);
    connect(engine_, &Engine::startupChanged, this, &PairControls::clockChanged);
    connect(engine_, &Engine::devicesChanged, this, &PairControls::shownDeviceChanged);
    connect(engine_, &Engine::usbReadyChanged, this, &PairControls::shownDeviceChanged);
  }
  // All of these values depend on the engine, so they are announced even when the new one is null.
  emit engineChanged();
  emit linkChanged();
  emit clockChanged();
  emit shownDeviceChanged();
}

// --- Fields ---------------------------------------------------------------------------------------------

void PairControls::setShowingDownload(bool value) {
  if (showingDownload_ == value) return;
  showingDownload_ = value;
  emit showingDownloadChanged();
}

void PairControls::setTicket(std::optional<Ticket> ticket) {
  if (ticket_ == ticket) return;
  ticket_ = std::move(ticket);
  emit ticketChanged();
}

void PairControls::setAddress(QString address) {
  if (address_ == address) return;
  address_ = std::move(address);
  emit addressChanged();
}

void PairControls::chooseAddress(const QString& address) {
  setAddress(address);
  // The link now names another address, so what was copied before no longer matches it.
  setCopied(std::nullopt);
}

// Turning USB on starts a check. Turning it off asks for a ticket only when none is held, the
// download page is hidden and the engine has started; a ticket already held is kept, even an
// expired one.
void PairControls::setUsb(bool usb) {
  if (usb_ == usb) return;
  usb_ = usb;
  emit usbChanged();
  setCopied(std::nullopt);
  if (usb_) {
    requestUSBCheck();
  } else if (!showingDownload_ && !ticket_ && engine_ && engine_->startup()) {
    requestRenew();
  }
}

void PairControls::setUsbChecking(bool value) {
  if (usbChecking_ == value) return;
  usbChecking_ = value;
  emit usbCheckingChanged();
}

void PairControls::setRenewing(bool value) {
  if (renewing_ == value) return;
  renewing_ = value;
  emit renewingChanged();
}

void PairControls::setUsbError(std::optional<QString> error) {
  if (usbError_ == error) return;
  usbError_ = std::move(error);
  emit usbErrorChanged();
}

void PairControls::setTicketError(std::optional<QString> error) {
  if (ticketError_ == error) return;
  ticketError_ = std::move(error);
  emit ticketErrorChanged();
}

void PairControls::setCopied(std::optional<QString> value) {
  if (copied_ == value) return;
  copied_ = std::move(value);
  emit copiedChanged();
}

// --- The link and the countdown -------------------------------------------------------------------------

QString PairControls::pairingLink(const QString& address, qint64 port, const QString& pin,
                                  const QString& ticket) {
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("host"), address);
  query.addQueryItem(QStringLiteral("port"), QString::number(port));
  query.addQueryItem(QStringLiteral("pin"), pin);
  query.addQueryItem(QStringLiteral("ticket"), ticket);
  QUrl url;
  url.setScheme(QStringLiteral("ostrane"));
  url.setHost(QStringLiteral("pair"));
  url.setQuery(query);
  // Fully encoded, so a space inside a value comes out as %20.
  return url.toString(QUrl::FullyEncoded);
}

// There is no link in USB mode, nor while the startup data, the ticket or the address is missing.
std::optional<QString> PairControls::link() const {
  if (usb_) return std::nullopt;
  if (!engine_ || !engine_->startup() || !ticket_ || address_.isEmpty()) return std::nullopt;
  const Startup& startup = *engine_->startup();
  return pairingLink(address_, startup.port, startup.pin, ticket_->ticket);
}

double PairControls::nowSeconds() const {
  const QDateTime now = engine_ ? engine_->now() : QDateTime::currentDateTimeUtc();
  // Milliseconds stay as the fraction, so 1500 ms gives 1.5, in the unit of the ticket's
  // `expires`.
  return double(now.toMSecsSinceEpoch()) / 1000.0;
}

bool PairControls::live() const { return ticket_ && link() && ticket_->expires > nowSeconds(); }

qint64 PairControls::secondsLeft() const {
  if (!ticket_) return 0;
  // Rounded up, so 0.2 s left still shows 1 and the count reaches 0 only when the ticket has
  // expired, the same moment live() turns false. Past expiry the negative difference is held at 0.
  return std::max<qint64>(0, qint64(std::ceil(ticket_->expires - nowSeconds())));
}

void PairControls::setTickInterval(int ms) { timer_.setInterval(ms); }

// --- Operations -----------------------------------------------------------------------------------------

QCoro::Task<> PairControls::renew() {
  if (renewing_ || !engine_) co_return;
  QPointer<PairControls> self(this);
  QPointer<Engine> engine(engine_);
  setRenewing(true);
  setCopied(std::nullopt);
  setTicket(std::nullopt);
  setTicketError(std::nullopt);
  std::optional<Ticket> fetched;
  std::optional<QString> failure;
  try {
    fetched = co_await engine->ticket();
  } catch (...) {
    // Kept as text and stored after the handler, once it is known that this object still exists.
    failure = describeFailure(std::current_exception());
  }
  // The sheet may have closed while the engine answered.
  if (!self) co_return;
  if (fetched) {
    setTicket(std::move(fetched));
    // The engine may be gone after the wait; the list is then empty and the address is cleared.
    // Otherwise the user's choice survives if it is still offered, and the first address replaces
    // it if not.
    const QStringList addresses = engine ? engine->addresses() : QStringList();
    if (!addresses.contains(address_)) setAddress(addresses.isEmpty() ? QString() : addresses.first());
  } else {
    setTicketError(std::move(failure));
  }
  setRenewing(false);
}

// Has the engine set up the USB mapping, with the same guards as renew: one run at a time, and no
// member touched after the wait if this object is gone.
QCoro::Task<> PairControls::checkUSB() {
  if (usbChecking_ || !engine_) co_return;
  QPointer<PairControls> self(this);
  QPointer<Engine> engine(engine_);
  setUsbChecking(true);
  setUsbError(std::nullopt);
  std::optional<QString> failure;
  try {
    co_await engine->configureUSB();
  } catch (...) {
    failure = describeFailure(std::current_exception());
  }
  if (!self) co_return;
  if (failure) {
    setUsbError(std::move(failure));
  } else {
    // Success leaves the download page; a failure keeps the current page and shows the error.
    setShowingDownload(false);
  }
  setUsbChecking(false);
}

void PairControls::open(Engine* engine, bool showDownload, bool preferUSB) {
  setShowingDownload(showDownload);
  if (usb_ != preferUSB) {
    // Set without setUsb, which would launch a request before the new engine is in place; start
    // launches it below.
    usb_ = preferUSB;
    emit usbChanged();
  }
  setEngine(engine);
  start();
}

// Needs the engine to be set already. Unlike setUsb it asks for a ticket even when one is held, so
// each opening gets a fresh one.
void PairControls::start() {
  if (usb_) {
    requestUSBCheck();
  } else if (!showingDownload_ && engine_ && engine_->startup()) {
    requestRenew();
  }
}

// The returned task is dropped and the work goes on by itself; a failed fetch is caught inside
// renew and ends up in the ticket error.
void PairControls::requestRenew() { renew(); }

void PairControls::requestUSBCheck() { checkUSB(); }

void PairControls::toggleDownload() {
  setShowingDownload(!showingDownload_);
  if (showingDownload_) return;
  // Back from the download page, a ticket is requested only if link mode lacks one and the engine
  // has started.
  if (usb_ || ticket_ || !engine_ || !engine_->startup()) return;
  requestRenew();
}

bool PairControls::copy(const QString& value) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (!clipboard) return false;
  clipboard->clear();
  auto* data = new QMimeData;
  data->setText(value);
  // The link carries a one-time pairing ticket: ask clipboard managers to keep it out of their history.
  data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
  // The clipboard takes ownership of the data, so it is not deleted here.
  clipboard->setMimeData(data);
  // Setting the clipboard reports no failure, so the text is read back before the panel claims it
  // was copied.
  if (clipboard->text() != value) return false;
  setCopied(value);
  return true;
}

// --- The completed pairing ------------------------------------------------------------------------------

void PairControls::pairingChanged() {
  if (!engine_) return;
  // The first accepted device stays: later pairings do not replace it.
  if (showingDownload_ || usb_ || pairedDevice_) return;
  const std::optional<PairingReceipt>& receipt = engine_->lastPairing();
  if (!receipt || !ticket_) return;
  // A receipt for another ticket is ignored: with ticket generation 5 held, one of generation 4
  // changes nothing.
  if (receipt->generation != ticket_->generation) return;
  for (const Device& device : engine_->devices()) {
    if (device.id == receipt->device) {
      // Stored before the signals, so their receivers already read the new device. If the engine
      // lists no device with the receipt's id, the panel stays as it is.
      pairedDevice_ = device;
      emit pairedDeviceChanged();
      emit paired(QVariant::fromValue(device));
      return;
    }
  }
}

// Prefers the engine's current record of the paired device, so later changes to it show, and falls
// back to the copy taken at pairing when the engine no longer lists it.
std::optional<Device> PairControls::shownDevice() const {
  if (!pairedDevice_) return std::nullopt;
  if (engine_) {
    for (const Device& device : engine_->devices())
      if (device.id == pairedDevice_->id) return device;
  }
  return pairedDevice_;
}

// --- View forms -----------------------------------------------------------------------------------------

namespace {
template <typename T>
QVariant optionalForView(const std::optional<T>& value) {
  // An empty value becomes an invalid QVariant, which QML sees as undefined.
  return value ? QVariant::fromValue(*value) : QVariant();
}
}  // namespace

QVariant PairControls::ticketForView() const { return optionalForView(ticket_); }
// Failure texts come from adb and the engine: shown as one bounded line, like the main pane's.
QVariant PairControls::usbErrorForView() const {
  // The view gets the shortened line, while usbError_ keeps the full text.
  return usbError_ ? QVariant(errorLineText(*usbError_)) : QVariant();
}
QVariant PairControls::ticketErrorForView() const {
  return ticketError_ ? QVariant(errorLineText(*ticketError_)) : QVariant();
}
QVariant PairControls::copiedForView() const { return optionalForView(copied_); }
QVariant PairControls::pairedDeviceForView() const { return optionalForView(pairedDevice_); }
QVariant PairControls::shownDeviceForView() const { return optionalForView(shownDevice()); }

QString PairControls::shownConnectionTitle() const {
  const auto device = shownDevice();
  // Empty when there is no paired device or no engine to ask for its connection.
  return device && engine_ ? connectionTitle(engine_->connection(*device)) : QString();
}

QString PairControls::shownConnectionSymbol() const {
  const auto device = shownDevice();
  return device && engine_ ? connectionSymbol(engine_->connection(*device)) : QString();
}

bool PairControls::shownOverUSB() const {
  const auto device = shownDevice();
  // The connection is asked anew on each call, so the answer can change while the device stays the
  // same.
  return device && engine_ && engine_->connection(*device) == DeviceConnection::usb;
}
