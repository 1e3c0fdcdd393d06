#pragma once

#include "app/windows/pair_panel_model.hpp"
#include "app/windows/qr_code.hpp"

#include <QtQml/qqmlregistration.h>

// The pairing sheet's C++ types, made by name in the views.
class PairControlsElement : public PairControls {
  Q_OBJECT
  QML_NAMED_ELEMENT(PairControls)

 public:
  using PairControls::PairControls;
};

class OstraneQRCodeElement : public OstraneQRCode {
  Q_OBJECT
  QML_NAMED_ELEMENT(OstraneQRCode)

 public:
  using OstraneQRCode::OstraneQRCode;
};
