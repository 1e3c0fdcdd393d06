#pragma once
// A fake adb for tests: installed as $ANDROID_HOME/platform-tools/adb in a temporary folder and
// driven by a scenario (see fake_adb.cpp); every call's arguments and standard input are recorded.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

struct ADBCall {
  QStringList args;
  std::optional<QString> stdin;
};

class FakeADB {
 public:
  FakeADB() {
    QDir(dir.path()).mkpath(QStringLiteral("sdk/platform-tools"));
    QDir(dir.path()).mkpath(QStringLiteral("run"));
    QFile wrapper(program());
    if (!wrapper.open(QIODevice::WriteOnly)) qFatal("cannot write the fake adb");
    wrapper.write("#!/bin/sh\nexec " FAKE_ADB_BINARY " \"$@\"\n");
    wrapper.close();
    wrapper.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Found first in the search for adb; the real one stays out of the way.
    qputenv("ANDROID_HOME", dir.filePath(QStringLiteral("sdk")).toUtf8());
    qunsetenv("ANDROID_SDK_ROOT");
    qputenv("FAKE_ADB_DIR", runFolder().toUtf8());
    qputenv("FAKE_ADB_PROGRAM", program().toUtf8());
  }

  QString program() const { return dir.filePath(QStringLiteral("sdk/platform-tools/adb")); }
  QString runFolder() const { return dir.filePath(QStringLiteral("run")); }

  // Also makes adb startable again after a scenario that disabled it.
  void setScenario(const QJsonObject& scenario) const {
    QFile::setPermissions(program(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile file(runFolder() + QStringLiteral("/scenario.json"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write the scenario");
    file.write(QJsonDocument(scenario).toJson());
  }

  // Forgets the calls so far and the mappings that "reverse" made (the phone was unplugged).
  void reset() const {
    QFile::remove(runFolder() + QStringLiteral("/calls.jsonl"));
    QFile::remove(runFolder() + QStringLiteral("/reverse.json"));
  }

  void dropMappings() const { QFile::remove(runFolder() + QStringLiteral("/reverse.json")); }

  QList<ADBCall> calls() const {
    QList<ADBCall> list;
    QFile file(runFolder() + QStringLiteral("/calls.jsonl"));
    if (!file.open(QIODevice::ReadOnly)) return list;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (line.isEmpty()) continue;
      const QJsonObject call = QJsonDocument::fromJson(line).object();
      ADBCall c;
      for (const auto& a : call.value(QStringLiteral("args")).toArray()) c.args << a.toString();
      if (call.value(QStringLiteral("stdin")).isString())
        c.stdin = call.value(QStringLiteral("stdin")).toString();
      list << c;
    }
    return list;
  }

  QList<QStringList> argLists() const {
    QList<QStringList> list;
    for (const ADBCall& c : calls()) list << c.args;
    return list;
  }

 private:
  QTemporaryDir dir;
};

// One scenario rule: these arguments get this output and exit status.
inline QJsonObject reply(const QStringList& args, const QString& output, int exit = 0) {
  return QJsonObject{{QStringLiteral("args"), QJsonArray::fromStringList(args)},
                     {QStringLiteral("output"), output},
                     {QStringLiteral("exit"), exit}};
}

inline QJsonObject scenario(const QList<QJsonObject>& rules, const QJsonObject& extra = {}) {
  QJsonArray commands;
  for (const QJsonObject& r : rules) commands.append(r);
  QJsonObject s = extra;
  s.insert(QStringLiteral("commands"), commands);
  return s;
}
