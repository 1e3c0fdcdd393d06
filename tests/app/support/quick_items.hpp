#pragma once
// Reading a Qt Quick view in tests: the texts it shows and the item that shows one of them.

#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QVariant>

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
