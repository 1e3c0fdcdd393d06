// A stand-in for Android's adb, driven by a scenario file (a compiled program, so that the many
// calls of a test cost little).
//
// $FAKE_ADB_DIR/scenario.json:
//   {"commands": [{"args": [...], "output": text, "exit": n}             one answer
//                 {"args": [...], "replies": [{"output", "exit"}, ...]}   in turn, the last repeats
//                 {"args": [...], "exec": ["sleep", "30"]}               becomes that program
//                 {..., "disable": true}],            after it, adb ($FAKE_ADB_PROGRAM) cannot start
//    "reverse": true,   keep the mappings that "reverse tcp:A tcp:B" makes, per device selection, in
//                       reverse.json, and list them for "reverse --list"
//    "phone": {"name", "state", "source"}
//                       on "shell -T sh" with an "am broadcast" line, the phone simulator pairs over
//                       USB with the broadcast's ticket (in the background, reaching the engine
//                       through the mapping) and lists its tasks; its output goes to phone.log
//    "default": {"output": text, "exit": n}}
// Every call appends {"args": [...], "stdin": text or null} to $FAKE_ADB_DIR/calls.jsonl; stdin is
// null when it is neither a pipe nor a file (the null device).

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

QString folder;

QJsonObject load(const QString& name) {
  QFile file(folder + QLatin1Char('/') + name);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

void save(const QString& name, const QJsonObject& value) {
  QSaveFile file(folder + QLatin1Char('/') + name);
  if (!file.open(QIODevice::WriteOnly)) std::exit(96);
  file.write(QJsonDocument(value).toJson(QJsonDocument::Compact));
  if (!file.commit()) std::exit(96);
}

QStringList strings(const QJsonValue& value) {
  QStringList list;
  for (const QJsonValue& v : value.toArray()) list << v.toString();
  return list;
}

int previousCalls(const QStringList& args) {
  QFile file(folder + QStringLiteral("/calls.jsonl"));
  if (!file.open(QIODevice::ReadOnly)) return 0;
  int count = 0;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (!line.isEmpty() && strings(QJsonDocument::fromJson(line).object().value("args")) == args) ++count;
  }
  return count;
}

void record(const QStringList& args, const std::optional<QByteArray>& input) {
  QJsonObject call{{"args", QJsonArray::fromStringList(args)},
                   {"stdin", input ? QJsonValue(QString::fromUtf8(*input)) : QJsonValue()}};
  QFile file(folder + QStringLiteral("/calls.jsonl"));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) std::exit(96);
  file.write(QJsonDocument(call).toJson(QJsonDocument::Compact) + "\n");
}

[[noreturn]] void answer(const QJsonObject& reply) {
  if (reply.value("disable").toBool()) chmod(qgetenv("FAKE_ADB_PROGRAM").constData(), 0600);
  if (reply.contains("exec")) {
    std::vector<QByteArray> words;
    for (const QString& w : strings(reply.value("exec"))) words.push_back(w.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::exit(95);
  }
  const QByteArray out = reply.value("output").toString().toUtf8();
  std::fwrite(out.constData(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::exit(reply.value("exit").toInt(0));
}

QJsonObject text(const QString& output, int exit) { return {{"output", output}, {"exit", exit}}; }

void reverse(const QString& key, const QStringList& rest) {
  QJsonObject mappings = load("reverse.json");
  const QJsonArray pairs = mappings.value(key).toArray();
  if (rest == QStringList{"reverse", "--list"}) {
    QString listing;
    for (const QJsonValue& p : pairs) listing += "UsbFfs " + p[0].toString() + " " + p[1].toString() + "\n";
    answer(text(listing, 0));
  }
  if (rest.size() == 3) {
    QJsonArray kept;
    for (const QJsonValue& p : pairs)
      if (p[0].toString() != rest[1]) kept.append(p);
    kept.append(QJsonArray{rest[1], rest[2]});
    mappings.insert(key, kept);
    save("reverse.json", mappings);
    answer(text("", 0));
  }
}

// The phone app's broadcast receiver: pair over the mapped port with the ticket.
void invite(const QString& key, const QJsonObject& phone, const std::optional<QByteArray>& input) {
  static const QRegularExpression broadcast(
      QRegularExpression::anchoredPattern("am broadcast .* --ei port (\\d+) --es pin ([0-9a-f]{64}) --es "
                                          "ticket ([0-9a-f]{64}) --es trace [0-9a-f]{8}\\n"));
  const auto m = broadcast.match(QString::fromUtf8(input.value_or(QByteArray())));
  if (!m.hasMatch()) answer(text("Error: bad broadcast\n", 255));
  QString usbPort;
  for (const QJsonValue& p : load("reverse.json").value(key).toArray())
    if (p[0].toString() == "tcp:" + m.captured(1)) usbPort = p[1].toString().section(':', 1);
  if (usbPort.isEmpty()) answer(text("Broadcast completed: result=0\n", 0));
  const QJsonObject startup{{"adminPort", 0},
                            {"adminToken", ""},
                            {"pin", m.captured(2)},
                            {"port", m.captured(1).toInt()},
                            {"usbPort", usbPort.toInt()}};
  // Like the phone app, acknowledge at once and pair in the background; then the app's first task
  // poll, over the USB listener, marks the phone as connected over USB.
  const QString state = phone.value("state").toString();
  const QString python = QStringLiteral("python3 -m tools.phone_sim ");
  const QString script =
      python + "pair --usb --fresh --ticket \"$1\" --startup \"$2\" --state \"$3\" --name \"$4\" && " +
      python + "tasks --state \"$3\"";
  QProcess sim;
  sim.setProgram("sh");
  sim.setArguments({"-c", script, "phone", m.captured(3),
                    QString::fromUtf8(QJsonDocument(startup).toJson(QJsonDocument::Compact)), state,
                    phone.value("name").toString()});
  sim.setWorkingDirectory(phone.value("source").toString());
  sim.setStandardInputFile(QProcess::nullDevice());
  sim.setStandardOutputFile(folder + QStringLiteral("/phone.log"), QIODevice::Append);
  sim.setStandardErrorFile(folder + QStringLiteral("/phone.log"), QIODevice::Append);
  if (!sim.startDetached()) answer(text("Broadcast completed: result=0\n", 0));
  answer(text(
      "Broadcasting: Intent { act=com.kestrova.ostrane.USB_CONNECT }\nBroadcast completed: result=204\n", 0));
}

}  // namespace

int main(int argc, char** argv) {
  folder = QString::fromLocal8Bit(qgetenv("FAKE_ADB_DIR"));
  QStringList args;
  for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);

  std::optional<QByteArray> input;
  struct stat st {};
  if (fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode))) {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) return 96;
    input = in.readAll();
  }

  const QJsonObject scenario = load("scenario.json");
  const int seen = previousCalls(args);
  record(args, input);
  for (const QJsonValue& rule : scenario.value("commands").toArray()) {
    if (strings(rule["args"]) != args) continue;
    const QJsonArray replies = rule["replies"].toArray();
    answer(replies.isEmpty() ? rule.toObject()
                             : replies[std::min<qsizetype>(seen, replies.size() - 1)].toObject());
  }

  QStringList selection, rest = args;
  if (args.value(0) == "-d") {
    selection = args.mid(0, 1);
    rest = args.mid(1);
  } else if (args.value(0) == "-s" && args.size() >= 2) {
    selection = args.mid(0, 2);
    rest = args.mid(2);
  }
  const QString key = selection.join(' ');
  if (scenario.value("reverse").toBool() && rest.value(0) == "reverse") reverse(key, rest);
  if (scenario.contains("phone") && rest == QStringList{"shell", "-T", "sh"})
    invite(key, scenario.value("phone").toObject(), input);
  answer(scenario.contains("default") ? scenario.value("default").toObject()
                                      : text("fake adb: no answer for this command\n", 97));
}
