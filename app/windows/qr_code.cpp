/*
 * Encodes text into a small grayscale image and paints that image enlarged on a white card.
 * setValue runs the encoder and caches its result, so paint only scales pixels. A failed encoding
 * leaves a null image, which makes the item invalid and zero-sized.
 */
#include "app/windows/qr_code.hpp"

#include <QPainter>
#include <QPainterPath>

#include <qrencode.h>

#include <memory>

QImage qrCodeImage(const QString& value) {
  const QByteArray bytes = value.toUtf8();
  // Version 0 lets libqrencode pick the smallest symbol that fits the bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return {};
  const int width = code->width;
  // The border adds one pixel on each side: a code 21 modules wide gives a 23 by 23 image.
  const int side = width + 2;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < width; ++y) {
    uchar* line = image.scanLine(y + 1);
    for (int x = 0; x < width; ++x)
      if (code->data[y * width + x] & 1) line[x + 1] = 0;
  }
  return image;
}

OstraneQRCode::OstraneQRCode(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setImplicitSize(0, 0);
  setAntialiasing(true);
}

void OstraneQRCode::setValue(const QString& value) {
  // An unchanged value is skipped unless its last encoding failed; setting such a text again tries
  // once more.
  if (value == value_ && (valid() || value.isEmpty())) return;
  value_ = value;
  image_ = value_.isEmpty() ? QImage() : qrCodeImage(value_);
  const int side = valid() ? kCardSide : 0;
  setImplicitSize(side, side);
  emit valueChanged();
  update();
}

void OstraneQRCode::setLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  emit labelChanged();
}

void OstraneQRCode::paint(QPainter* painter) {
  if (!valid()) return;
  // The card, centred in the item.
  const QRectF card((width() - kCardSide) / 2.0, (height() - kCardSide) / 2.0, kCardSide, kCardSide);
  painter->setRenderHint(QPainter::Antialiasing, true);
  QPainterPath path;
  path.addRoundedRect(card, kCornerRadius, kCornerRadius);
  painter->fillPath(path, Qt::white);
  // Each module enlarged by repeating pixels so its edges stay sharp.
  painter->setRenderHint(QPainter::Antialiasing, false);
  painter->setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter->drawImage(card.adjusted(kPadding, kPadding, -kPadding, -kPadding), image_);
}
