#pragma once
// Reading a Qt Quick view in tests: the texts it shows and the item that shows one of them.

#include "app/display_format.hpp"

#include <QAccessible>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>

// Every visible text of the items below `item`, in tree order.
inline QStringList texts(QQuickItem* item) {
  QStringList out;
  if (!item->isVisible()) return out;
  const QVariant t = item->property("text");
  if (t.isValid() && !t.toString().isEmpty()) out << t.toString();
  for (QQuickItem* child : item->childItems()) out << texts(child);
  return out;
}

// The first visible item below `item` whose text is `text`, or null.
inline QQuickItem* visibleItemWithText(QQuickItem* item, const QString& text) {
  if (!item->isVisible()) return nullptr;
  if (item->property("text").toString() == text) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = visibleItemWithText(child, text)) return found;
  return nullptr;
}

// Every text that the visible items below `root` show or give screen readers and that still holds
// something the filter of outside texts takes out (a reordering control, a long run of marks), each
// with where it was found.
inline QStringList unfilteredTexts(QQuickItem* root) {
  QStringList found;
  const auto check = [&](QQuickItem* item, const char* what, const QString& text) {
    if (ostrane::display::untrustedText(text) != text)
      found.append(QStringLiteral("%1 of %2 %3: %4")
                       .arg(QLatin1String(what), QLatin1String(item->metaObject()->className()),
                            item->objectName(), text.left(60)));
  };
  std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    for (const char* property : {"text", "displayText", "title"})
      check(item, property, item->property(property).toString());
    if (QAccessibleInterface* a = QAccessible::queryAccessibleInterface(item)) {
      check(item, "name", a->text(QAccessible::Name));
      check(item, "description", a->text(QAccessible::Description));
    }
    for (QQuickItem* child : item->childItems()) visit(child);
  };
  visit(root);
  return found;
}
