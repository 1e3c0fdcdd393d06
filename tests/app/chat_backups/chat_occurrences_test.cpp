// The per-export count of message keys: every key keeps its own count through the table's growth,
// reserved or not, and keys that share their first bytes stay apart.

#include "app/chat_backups/chat_occurrences.hpp"

#include <QTest>

#include <string>

using namespace ostrane::chat;

namespace {

RawDigest keyOf(int i) {
  const std::string text = std::to_string(i);
  return digestUtf8({text});
}

}  // namespace

class ChatOccurrencesTest : public QObject {
  Q_OBJECT

 private slots:
  void countsSurviveGrowth_data() {
    QTest::addColumn<int>("reserved");
    QTest::addColumn<int>("keys");
    QTest::newRow("grown from empty") << 0 << 5000;
    QTest::newRow("reserved too little") << 100 << 5000;
    QTest::newRow("reserved") << 5000 << 5000;
    QTest::newRow("keys in several blocks") << 0 << 70000;
  }
  void countsSurviveGrowth() {
    QFETCH(int, reserved);
    QFETCH(int, keys);
    Occurrences occurrences;
    occurrences.reserve(static_cast<std::size_t>(reserved));
    // Key i is seen i % 3 + 1 times, the sightings spread over three rounds.
    for (int round = 1; round <= 3; ++round)
      for (int i = 0; i < keys; ++i)
        if (i % 3 + 1 >= round) QCOMPARE(occurrences.add(keyOf(i)), round);
  }

  void keysSharingTheirFirstBytesStayApart() {
    Occurrences occurrences;
    RawDigest a{};
    RawDigest b{};
    b[31] = 1;  // found at the same place, told apart by the rest
    for (int i = 0; i < 40; ++i) {
      RawDigest c{};
      c[31] = static_cast<unsigned char>(2 + i);
      QCOMPARE(occurrences.add(c), 1);
    }
    QCOMPARE(occurrences.add(a), 1);
    QCOMPARE(occurrences.add(b), 1);
    QCOMPARE(occurrences.add(a), 2);
    QCOMPARE(occurrences.add(b), 2);
  }
};

QTEST_GUILESS_MAIN(ChatOccurrencesTest)
#include "chat_occurrences_test.moc"
