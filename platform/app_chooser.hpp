#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

namespace ostrane::platform {

// Lets the user choose the application that opens a file (the desktop portal's chooser). Answers
// none when the file was handed over or the choice was cancelled, else what failed in Chinese
// followed by the system's or the bus's description.
QCoro::Task<std::optional<QString>> openWithChosenApplication(QString path);

}  // namespace ostrane::platform
