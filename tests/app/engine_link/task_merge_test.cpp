/*
 * Feeds an Engine hand-made task snapshots and checks what its merge leaves behind. Each test
 * starts from a fresh Engine and a full list, then builds on it with later snapshots, so the order
 * of the apply calls matters: every speed is measured against what an earlier call recorded. Times
 * are passed in explicitly, so no test waits for a real clock. The results are read back from the
 * task list, its position index, the speeds, the recorded offsets and the last movements, or
 * counted as signals.
 */
#include "app/engine_link/engine.hpp"

#include "tests/app/support/engine_test_access.hpp"
#include "tests/app/support/test_clock.hpp"

#include <QSignalSpy>
#include <QtTest>

// The task list merge: order, in-place deltas, and the speeds derived from offsets over time.
class TaskMergeTest : public QObject {
  Q_OBJECT

  const QDateTime base_ = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);

  // The large default size keeps the small offsets used here well short of the end, because a task
  // whose offset equals its size gets no speed. Only tests about ordering need createdSecond;
  // otherwise creation times are equal.
  Transfer task(const QString& id, qint64 offset, qint64 size = 100'000'000, int createdSecond = 0) const {
    Transfer t;
    t.id = id;
    t.device = QStringLiteral("d");
    t.direction = QStringLiteral("incoming");
    t.name = id + QStringLiteral(".bin");
    t.size = size;
    t.offset = offset;
    t.created = base_.addSecs(createdSecond);
    return t;
  }
  // Fractions count to the millisecond, so 2.9 s stays distinct from the 3 s limit.
  QDateTime at(double seconds) const { return base_.addMSecs(qint64(seconds * 1000)); }
  static QStringList ids(const Engine& e) {
    QStringList out;
    for (const Transfer& t : e.tasks()) out.append(t.id);
    return out;
  }
  static void apply(Engine& e, QList<Transfer> tasks, bool delta, const QDateTime& when) {
    EngineTestAccess::applyTaskSnapshot(e, tasks, delta, when);
  }

 private slots:
  // One snapshot gives offsets but no elapsed time to divide by, so the speeds stay empty while
  // both offsets are recorded for the next call.
  void firstFullListOrdersNewestFirstWithoutSpeeds() {
    Engine e;
    apply(e, {task("old", 5, 100, 1), task("new", 7, 100, 2)}, false, at(0));
    QCOMPARE(ids(e), (QStringList{"new", "old"}));
    QVERIFY(e.speeds().isEmpty());
    QCOMPARE(e.previous()->offsets.value("old"), 5);
    QCOMPARE(e.previous()->offsets.value("new"), 7);
    QCOMPARE(e.taskPositions().value("new"), 0);
    QCOMPARE(e.taskPositions().value("old"), 1);
  }

  void speedsAreSmoothed() {
    Engine e;
    apply(e, {task("a", 0)}, false, at(0));
    apply(e, {task("a", 1'048'576)}, true, at(1));
    QCOMPARE(e.speeds().value("a"), 1'048'576.0);
    // The new sample is 524288 bytes over 1 s. The expected value weighs it 0.65 against 0.35 for
    // the old speed: 340787.2 + 367001.6 = 707788.8. The first sample, having no old speed, was
    // taken whole.
    apply(e, {task("a", 1'048'576 + 524'288)}, true, at(2));
    QVERIFY(qAbs(e.speeds().value("a") - 707'788.8) < 1e-6);
  }

  // The limit is exclusive: a task idle for exactly 3 s has already lost its speed.
  void idleTasksKeepTheirSpeedForUnderThreeSeconds_data() {
    QTest::addColumn<double>("idle");
    QTest::addColumn<bool>("keeps");
    QTest::newRow("2 s") << 2.0 << true;
    QTest::newRow("2.9 s") << 2.9 << true;
    QTest::newRow("3 s") << 3.0 << false;
    QTest::newRow("5 s") << 5.0 << false;
  }
  void idleTasksKeepTheirSpeedForUnderThreeSeconds() {
    QFETCH(double, idle);
    QFETCH(bool, keeps);
    Engine e;
    apply(e, {task("a", 0)}, false, at(0));
    apply(e, {task("a", 1000)}, true, at(1));
    // Idle time runs from second 1, when the offset last grew, so this call comes exactly `idle`
    // seconds after the last movement.
    apply(e, {task("a", 1000)}, true, at(1 + idle));
    QCOMPARE(e.speeds().contains("a"), keeps);
    // An answer without the task behaves alike: a delta that does not name it.
    Engine f;
    apply(f, {task("a", 0)}, false, at(0));
    apply(f, {task("a", 1000)}, true, at(1));
    apply(f, {}, true, at(1 + idle));
    QCOMPARE(f.speeds().contains("a"), keeps);
  }

  void pausedTasksLoseTheirSpeedButKeepTheirOffset() {
    Engine e;
    apply(e, {task("a", 0)}, false, at(0));
    apply(e, {task("a", 1000)}, true, at(1));
    Transfer paused = task("a", 1500);
    paused.state = QStringLiteral("paused");
    apply(e, {paused}, true, at(2));
    QVERIFY(!e.speeds().contains("a"));
    QCOMPARE(e.previous()->offsets.value("a"), 1500);
    // 2500 - 1500 over 1 s gives 1000. Measured from the last running offset, 1000 at second 1, it
    // would be 1500 over 2 s, or 750.
    apply(e, {task("a", 2500)}, true, at(3));
    // Resumed: the sample is measured from the offset recorded while paused, smoothed with nothing.
    QCOMPARE(e.speeds().value("a"), 1000.0);
  }

  void finishedTasksLeaveTheSpeedState_data() {
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("state");
    QTest::newRow("complete") << true << QString();
    QTest::newRow("canceled") << false << QStringLiteral("canceled");
  }
  void finishedTasksLeaveTheSpeedState() {
    QFETCH(bool, complete);
    QFETCH(QString, state);
    Engine e;
    apply(e, {task("a", 0)}, false, at(0));
    apply(e, {task("a", 1000)}, true, at(1));
    // The offset is far below the default size, so only the complete flag or the state can end the
    // task here.
    Transfer done = task("a", 2000);
    done.complete = complete;
    if (!state.isEmpty()) done.state = state;
    apply(e, {done}, true, at(2));
    QVERIFY(!e.speeds().contains("a"));
    QVERIFY(!e.previous()->offsets.contains("a"));
    QVERIFY(!e.lastMovement().contains("a"));
    // Finishing clears the speed bookkeeping only; the task stays listed, with the values just
    // delivered.
    QCOMPARE(e.tasks().size(), 1);
    QCOMPARE(e.tasks().first(), done);
  }

  void aTaskAtItsSizeHasNoSpeed() {
    Engine e;
    apply(e, {task("a", 0, 2000)}, false, at(0));
    apply(e, {task("a", 1000, 2000)}, true, at(1));
    // The offset still grew by 1000 in this second and the test never sets complete, so reaching
    // the size is enough to drop the speed.
    apply(e, {task("a", 2000, 2000)}, true, at(2));
    QVERIFY(!e.speeds().contains("a"));
  }

  void anOffsetGoingBackGivesNoSample() {
    Engine e;
    apply(e, {task("a", 0)}, false, at(0));
    apply(e, {task("a", 5000)}, true, at(1));
    apply(e, {task("a", 1000)}, true, at(2));
    QCOMPARE(e.speeds().value("a"), 5000.0);  // still moving: keeps its speed
    // The 4 s count from second 1: neither step backwards counts as movement, or this call would
    // have renewed the speed.
    apply(e, {task("a", 500)}, true, at(5));
    QVERIFY(!e.speeds().contains("a"));  // idle 4 s: none
  }

  void deltasReplaceInPlaceOrAppendAndSort() {
    Engine e;
    apply(e, {task("b", 0, 100, 2), task("a", 0, 100, 1)}, false, at(0));
    QSignalSpy tasksChanged(&e, &Engine::tasksChanged);
    // Known only: in place, even when "created" would now sort differently.
    Transfer movedA = task("a", 10, 100, 5);
    apply(e, {movedA}, true, at(1));
    QCOMPARE(ids(e), (QStringList{"b", "a"}));
    QCOMPARE(e.tasks()[1].offset, 10);
    QCOMPARE(tasksChanged.count(), 1);
    // An unknown task is appended and the list re-sorted.
    apply(e, {task("c", 0, 100, 3)}, true, at(2));
    // The creation second 5 that a brought in the earlier delta takes effect only now: a (5), c
    // (3), b (2). The position index has to follow the new order.
    QCOMPARE(ids(e), (QStringList{"a", "c", "b"}));
    QCOMPARE(e.taskPositions().value("b"), 2);
    // An empty delta still publishes the unchanged list.
    apply(e, {}, true, at(3));
    QCOMPARE(tasksChanged.count(), 3);
  }

  void equalCreationTimesKeepTheirOrder() {
    Engine e;
    apply(e, {task("x", 0, 100, 1), task("y", 0, 100, 1), task("z", 0, 100, 1)}, false, at(0));
    QCOMPARE(ids(e), (QStringList{"x", "y", "z"}));
    // Adding w forces a sort of the whole list. The tied x, y and z must come through it in their
    // old order, with the older w last.
    apply(e, {task("w", 0, 100, 0)}, true, at(1));
    QCOMPARE(ids(e), (QStringList{"x", "y", "z", "w"}));
  }

  void anIdTwiceInOneDeltaIsListedOnce() {
    Engine e;
    apply(e, {task("a", 0)}, false, at(0));
    // Both entries are unknown to the list, so the second must find the one just appended and
    // replace it; the later offset, 2, wins.
    apply(e, {task("n", 1), task("n", 2)}, true, at(1));
    QCOMPARE(ids(e), (QStringList{"a", "n"}));
    QCOMPARE(e.tasks()[1].offset, 2);
    QCOMPARE(e.taskPositions().size(), 2);
  }

  void speedsArePublishedOnlyWhenTheyChange() {
    Engine e;
    QSignalSpy speedsChanged(&e, &Engine::speedsChanged);
    apply(e, {task("a", 0)}, false, at(0));
    // An unchanged offset yields no speed, so the speeds are as empty as before and no signal is
    // due.
    apply(e, {task("a", 0)}, true, at(1));
    QCOMPARE(speedsChanged.count(), 0);
    apply(e, {task("a", 100)}, true, at(2));
    QCOMPARE(speedsChanged.count(), 1);
  }

  void aFullListForgetsOffsetsOfTasksItLacks() {
    Engine e;
    apply(e, {task("a", 0), task("b", 0)}, false, at(0));
    apply(e, {task("a", 100), task("b", 100)}, true, at(1));
    // One second after b last moved, a delta without it would have kept its speed. A full list
    // drops the speed and offset at once, yet leaves the last movement in place.
    apply(e, {task("a", 200)}, false, at(2));
    QVERIFY(!e.previous()->offsets.contains("b"));
    QCOMPARE(e.speeds().keys(), QList<QString>{"a"});  // b, missing, lost its speed
    QVERIFY(e.lastMovement().contains("b"));
  }
};

QTEST_GUILESS_MAIN(TaskMergeTest)
#include "task_merge_test.moc"
