#pragma once

class QCoreApplication;

// Installs Qt's own Chinese texts (network failures shown as the engine error, the file choosers'
// labels, dialog buttons) from the system's Qt translations, whatever the process locale is: the
// interface is Chinese. Catalogues that are not installed are skipped.
void installQtTexts(QCoreApplication& app);
