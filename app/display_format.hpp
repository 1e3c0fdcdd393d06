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

// A text that came from outside (a phone's name, a file name from a phone, an error text) as the
// windows show it: without the invisible controls that reorder the text around them (a name with
// U+202E would read backwards, and everything after it on the line too), and with every run of
// combining marks cut to a few, which is more than any script stacks on one letter but keeps a
// run of thousands from painting far above and below its line.
constexpr int combiningRunLimit = 4;
inline bool reordersText(char32_t c) {
  return c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
inline QString untrustedText(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  int marks = 0;
  for (qsizetype i = 0; i < text.size();) {
    char32_t c = text.at(i).unicode();
    qsizetype units = 1;
    if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
      units = 2;
    }
    const QChar::Category category = QChar::category(c);
    const bool mark = category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing ||
                      category == QChar::Mark_SpacingCombining;
    marks = mark ? marks + 1 : 0;
    if (!reordersText(c) && marks <= combiningRunLimit) shown += text.mid(i, units);
    i += units;
  }
  return shown;
}

// A Chinese paragraph that wraps, kept from ending on a line of one character ("扫码配" / "对。"):
// the last ideograph of each paragraph is joined to the character before it with U+2060 WORD
// JOINER, which line breaking never splits and which takes no room; a line break then moves both.
// Views give screen readers the plain text as the label's name (`plain`), without the joiner.
inline bool isIdeograph(QChar c) {
  const char16_t u = c.unicode();
  return (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) ||
         (u >= 0x3040 && u <= 0x30FF);
}
inline QString prose(const QString& text) {
  constexpr QChar joiner(0x2060);
  QString out = text;
  qsizetype end = out.size();
  while (end > 0) {
    // The paragraph ends at `end`; its last ideograph, behind any closing punctuation.
    const qsizetype start = out.lastIndexOf(QLatin1Char('\n'), end - 1) + 1;
    qsizetype last = end - 1;
    while (last > start && (out.at(last).isPunct() || out.at(last).isSpace())) --last;
    if (last > start && isIdeograph(out.at(last)) && out.at(last - 1) != joiner &&
        !out.at(last - 1).isSpace() && !out.at(last - 1).isPunct())
      out.insert(last, joiner);
    end = start - 1;
  }
  return out;
}

}  // namespace ostrane::display
