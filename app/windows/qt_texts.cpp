/*
 * Loads the Chinese catalogues of Qt one by one and installs each that loads; the application
 * object owns those translators, so they live as long as it does.
 */
#include "app/windows/qt_texts.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

void installQtTexts(QCoreApplication& app) {
  for (const char* catalog : {"qtbase", "qtdeclarative"}) {
    auto* texts = new QTranslator(&app);
    if (texts->load(QLocale(QLocale::Chinese, QLocale::China), QString::fromLatin1(catalog),
                    QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(texts);
    else delete texts;
  }
}
