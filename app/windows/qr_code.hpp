#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

// The QR code of a text's UTF-8 bytes at error correction level M, one pixel per module with a
// one-module white border. A null image when the text does not fit into any QR code.
QImage qrCodeImage(const QString& value);

// A QR code on a white card: the code enlarged without smoothing into a 184 by 184 square, 12 points
// of white around it, corners rounded by 10; the card is 208 by 208. When the value cannot be encoded
// the item draws nothing and takes no space. The code is made again only when the value changes.
class OstraneQRCode : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString value READ value WRITE setValue NOTIFY valueChanged)
  // What a screen reader says in place of the code.
  Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
  Q_PROPERTY(bool valid READ valid NOTIFY valueChanged)

 public:
  static constexpr int kCodeSide = 184;
  static constexpr int kPadding = 12;
  static constexpr int kCardSide = kCodeSide + 2 * kPadding;
  static constexpr int kCornerRadius = 10;

  explicit OstraneQRCode(QQuickItem* parent = nullptr);

  const QString& value() const { return value_; }
  void setValue(const QString& value);
  const QString& label() const { return label_; }
  void setLabel(const QString& label);
  bool valid() const { return !image_.isNull(); }
  const QImage& image() const { return image_; }

  void paint(QPainter* painter) override;

 signals:
  void valueChanged();
  void labelChanged();

 private:
  QString value_;
  QString label_;
  QImage image_;
};
