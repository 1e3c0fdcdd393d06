#pragma once

#include "app/engine_link/engine.hpp"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <optional>

// The state of one presentation of the pairing sheet and the operations its controls start. A new
// object is made each time the sheet opens, so nothing carries over between openings. Main thread only.
//
// Requests that the sheet's controls start run to their end even when the sheet closed meanwhile;
// each re-checks after every wait that this object still exists before touching it.
class PairControls : public QObject {
  Q_OBJECT

  // Set once by the sheet before start().
  Q_PROPERTY(Engine* engine READ engine WRITE setEngine NOTIFY engineChanged)

  Q_PROPERTY(bool showingDownload READ showingDownload WRITE setShowingDownload NOTIFY showingDownloadChanged)
  Q_PROPERTY(QVariant ticket READ ticketForView NOTIFY ticketChanged)
  Q_PROPERTY(QString address READ address WRITE chooseAddress NOTIFY addressChanged)
  Q_PROPERTY(bool usb READ usb WRITE setUsb NOTIFY usbChanged)
  Q_PROPERTY(bool usbChecking READ usbChecking NOTIFY usbCheckingChanged)
  Q_PROPERTY(bool renewing READ renewing NOTIFY renewingChanged)
  Q_PROPERTY(QVariant usbError READ usbErrorForView NOTIFY usbErrorChanged)
  Q_PROPERTY(QVariant ticketError READ ticketErrorForView NOTIFY ticketErrorChanged)
  Q_PROPERTY(QVariant copied READ copiedForView NOTIFY copiedChanged)
  Q_PROPERTY(QVariant pairedDevice READ pairedDeviceForView NOTIFY pairedDeviceChanged)

  // Derived values for the views.
  Q_PROPERTY(QString link READ linkForView NOTIFY linkChanged)
  Q_PROPERTY(bool live READ live NOTIFY clockChanged)
  Q_PROPERTY(qint64 secondsLeft READ secondsLeft NOTIFY clockChanged)
  Q_PROPERTY(QVariant shownDevice READ shownDeviceForView NOTIFY shownDeviceChanged)
  Q_PROPERTY(QString shownConnectionTitle READ shownConnectionTitle NOTIFY shownDeviceChanged)
  Q_PROPERTY(QString shownConnectionSymbol READ shownConnectionSymbol NOTIFY shownDeviceChanged)
  Q_PROPERTY(bool shownOverUSB READ shownOverUSB NOTIFY shownDeviceChanged)

 public:
  explicit PairControls(QObject* parent = nullptr);
  PairControls(Engine* engine, bool showDownload, bool preferUSB, QObject* parent = nullptr);

  Engine* engine() const { return engine_; }
  void setEngine(Engine* engine);

  bool showingDownload() const { return showingDownload_; }
  void setShowingDownload(bool value);
  const std::optional<Ticket>& ticket() const { return ticket_; }
  const QString& address() const { return address_; }
  // The address picker: takes another address and forgets what was copied.
  void chooseAddress(const QString& address);
  bool usb() const { return usb_; }
  // The connection method switch, with its reaction.
  void setUsb(bool usb);
  bool usbChecking() const { return usbChecking_; }
  bool renewing() const { return renewing_; }
  const std::optional<QString>& usbError() const { return usbError_; }
  const std::optional<QString>& ticketError() const { return ticketError_; }
  const std::optional<QString>& copied() const { return copied_; }
  const std::optional<Device>& pairedDevice() const { return pairedDevice_; }

  // The pairing link, or none in USB mode or without a start-up report, a ticket or an address.
  std::optional<QString> link() const;
  static QString pairingLink(const QString& address, qint64 port, const QString& pin, const QString& ticket);

  // The code is live while a ticket is held, the link exists and the ticket has not expired.
  bool live() const;
  // Whole seconds left, rounded up: 180 right after a fresh ticket, 1 in its last second.
  qint64 secondsLeft() const;

  // The device the success card shows: its current record when the engine still lists it.
  std::optional<Device> shownDevice() const;

  // The operations. Each is single flight per sheet and never throws.
  QCoro::Task<> renew();
  QCoro::Task<> checkUSB();

  // For the views: start the operations without waiting for them.
  // Takes the sheet's arguments, then runs its start task.
  Q_INVOKABLE void open(Engine* engine, bool showDownload, bool preferUSB);
  Q_INVOKABLE void start();
  Q_INVOKABLE void requestRenew();
  Q_INVOKABLE void requestUSBCheck();
  Q_INVOKABLE void toggleDownload();
  // Puts the text on the clipboard; on success remembers it as the copied value.
  Q_INVOKABLE bool copy(const QString& value);
  // Re-reads the clock (the countdown's once-a-second tick).
  Q_INVOKABLE void tick() { emit clockChanged(); }
  // The interval of the countdown's timer; tests stop it and tick by hand.
  void setTickInterval(int ms);
  void stopTicking() { timer_.stop(); }

 signals:
  void engineChanged();
  void showingDownloadChanged();
  void ticketChanged();
  void addressChanged();
  void usbChanged();
  void usbCheckingChanged();
  void renewingChanged();
  void usbErrorChanged();
  void ticketErrorChanged();
  void copiedChanged();
  void pairedDeviceChanged();
  void linkChanged();
  void clockChanged();
  void shownDeviceChanged();
  // A pairing with this sheet's ticket completed (or the USB card's start button was pressed).
  void paired(const QVariant& device);

 private:
  void setTicket(std::optional<Ticket> ticket);
  void setAddress(QString address);
  void setUsbChecking(bool value);
  void setRenewing(bool value);
  void setUsbError(std::optional<QString> error);
  void setTicketError(std::optional<QString> error);
  void setCopied(std::optional<QString> value);
  void pairingChanged();

  QVariant ticketForView() const;
  QVariant usbErrorForView() const;
  QVariant ticketErrorForView() const;
  QVariant copiedForView() const;
  QVariant pairedDeviceForView() const;
  QString linkForView() const { return link().value_or(QString()); }
  QVariant shownDeviceForView() const;
  QString shownConnectionTitle() const;
  QString shownConnectionSymbol() const;
  bool shownOverUSB() const;
  double nowSeconds() const;

  QPointer<Engine> engine_;
  bool showingDownload_ = false;
  std::optional<Ticket> ticket_;
  QString address_;
  bool usb_ = false;
  bool usbChecking_ = false;
  bool renewing_ = false;
  std::optional<QString> usbError_;
  std::optional<QString> ticketError_;
  std::optional<QString> copied_;
  std::optional<Device> pairedDevice_;
  QTimer timer_;
};
