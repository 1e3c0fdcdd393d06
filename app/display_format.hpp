#pragma once

// Dates and sizes as every window shows them. The interface is Chinese throughout, so these texts
// are Chinese whatever the process locale is: a "17 Dec 2026" or "16 bytes" beside Chinese labels
// reads as a fault. The forms are spelt out here rather than taken from the locale's own formats,
// which change between locale data versions.

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cmath>
#include <cstdlib>

namespace ostrane::display {

inline const QLocale& locale() {
  static const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
  return chinese;
}

// "2026年12月17日": the abbreviated date.
inline QString abbreviatedDate(const QDate& date) {
  return locale().toString(date, QStringLiteral("yyyy年M月d日"));
}

// "2026/12/17": the numeric date.
inline QString numericDate(const QDate& date) { return locale().toString(date, QStringLiteral("yyyy/M/d")); }

// "13:21" (shortened) and "13:21:05" (standard, with seconds).
inline QString shortTime(const QTime& time) { return locale().toString(time, QStringLiteral("HH:mm")); }
inline QString standardTime(const QTime& time) { return locale().toString(time, QStringLiteral("HH:mm:ss")); }

enum class DateStyle { abbreviated, numeric };
enum class TimeStyle { shortened, standard };

// A moment in the local time zone, date and time separated by a space.
inline QString dateTime(const QDateTime& when, DateStyle date, TimeStyle time) {
  const QDateTime local = when.toLocalTime();
  return (date == DateStyle::abbreviated ? abbreviatedDate(local.date()) : numericDate(local.date())) +
         QLatin1Char(' ') +
         (time == TimeStyle::shortened ? shortTime(local.time()) : standardTime(local.time()));
}

// A file size in decimal units: whole bytes, whole kilobytes, then one fraction digit for
// megabytes and two above ("16 字节", "307 KB", "1.5 MB", "2.25 GB").
inline QString byteCount(qint64 bytes) {
  if (std::llabs(bytes) < 1000) return locale().toString(bytes) + QStringLiteral(" 字节");
  static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  int unit = 0;
  // Move up a unit where the rounded figure would read 1000 or more.
  const auto digits = [](int u) { return u == 0 ? 0 : u == 1 ? 1 : 2; };
  while (unit < 5) {
    const double scale = std::pow(10.0, digits(unit));
    if (std::abs(std::round(value * scale) / scale) < 1000.0) break;
    value /= 1000.0;
    ++unit;
  }
  return locale().toString(value, 'f', digits(unit)) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

}  // namespace ostrane::display
