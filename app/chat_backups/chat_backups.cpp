/*
 * Drives the chat backup screen: it owns the sources, filters, selection and preview, and runs the
 * archive's work as coroutines. Entries come from archive_ into items_, refreshList filters them
 * into visible_, and list_ receives those for the view. start loads the saved sources and launches
 * periodic, which reads the stored entries and then repeats backups while the continuous setting
 * is on. Coroutines that use the object after a suspension hold a copy of alive_ and must test it
 * first, since the object may be gone by then. Deletion takes two steps: a request fills
 * pendingDelete_, and confirmDelete acts on it.
 */
#include "app/chat_backups/chat_backups.hpp"

#include "app/display_format.hpp"
#include "platform/file_manager.hpp"
#include "platform/platform_error.hpp"
#include "platform/suspend_clock.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>

using namespace ostrane::chat;
using namespace std::chrono_literals;

namespace {

const QString sourcesKey = QStringLiteral("chatBackupSources");
const QString continuousKey = QStringLiteral("chatContinuous");

// Any number other than 1 counts as attachments, so an unknown value from the screen still gives a
// valid mode.
ArchiveSource modeOf(int mode) { return mode == 1 ? ArchiveSource::transcript : ArchiveSource::attachments; }

QString lastComponent(const QUrl& url) {
  // Cleaning drops a trailing slash; without it, /data/file/ would give an empty name.
  const QString path = QDir::cleanPath(url.path(QUrl::FullyDecoded));
  return path.mid(path.lastIndexOf(u'/') + 1);
}

// Takes the text after the last dot: "a.tar.gz" gives "gz", and a name without a dot gives an
// empty string.
QString extensionOf(const QString& name) {
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot < 0 ? QString() : name.mid(dot + 1);
}

// What the in-app preview shows; nothing is ever opened with another program.
QString previewKindOf(const QString& name) {
  // Matching is case-sensitive, which suits copy names because isCopyName admits only lowercase
  // extensions.
  static const QSet<QString> images{"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  static const QSet<QString> texts{"txt", "md",   "csv", "log",  "json", "xml",
                                   "ini", "yaml", "yml", "html", "htm"};
  const QString ext = extensionOf(name);
  if (images.contains(ext)) return QStringLiteral("image");
  if (texts.contains(ext)) return QStringLiteral("text");
  return QStringLiteral("other");
}

// 524288 bytes; the preview reads no further, however large the file is.
constexpr qint64 previewTextLimit = 512 * 1024;

}  // namespace

ChatBackups::ChatBackups(QObject* parent) : ChatBackups(Dependencies{}, parent) {}

ChatBackups::ChatBackups(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      deps_(std::move(dependencies)),
      archive_(std::make_unique<ChatArchive>(deps_.storeRoot, deps_.hooks)) {
  // Read straight into the member, so loading the setting neither writes it back nor emits a
  // signal.
  continuous_ = QSettings().value(continuousKey, false).toBool();
  // Defaults fill only what the caller left empty, so a supplied sleep or file manager stays in
  // use.
  if (!deps_.sleep)
    deps_.sleep = [](std::chrono::milliseconds duration) {
      return ostrane::platform::sleepCountingSuspend(duration);
    };
  if (!deps_.fileManager) deps_.fileManager = std::make_shared<ostrane::platform::DesktopFileManager>();
  // Gives the list its layout text and copy check before any entries are loaded.
  refreshList();
}

// Coroutines share this flag through their own pointer copies, so they can still read it after the
// object is gone.
ChatBackups::~ChatBackups() { *alive_ = false; }

// ---- state ----

void ChatBackups::setContinuous(bool on) {
  // Written before the comparison, so the choice is stored even when it equals the current value.
  QSettings().setValue(continuousKey, on);
  if (continuous_ == on) return;
  continuous_ = on;
  emit continuousChanged();
}

void ChatBackups::setNotice(const QString& text) {
  // Failures name source folders, files and the system's words.
  const QString shown = ostrane::display::untrustedText(text);
  if (notice_ == shown) return;
  notice_ = shown;
  emit noticeChanged();
}

void ChatBackups::setWorking(bool on) {
  working_ = on;
  emit workingChanged();
}

// items_ is replaced before the signals go out, because the choice lists are computed from it on
// demand. byPerson passes through to the list, where it overrides a hold.
void ChatBackups::setItems(std::vector<ArchiveItem> items, bool byPerson) {
  items_ = std::move(items);
  emit itemsChanged();
  emit choicesChanged();
  refreshList(byPerson);
}

QVariantList ChatBackups::sourceList() const {
  QVariantList list;
  for (const BackupSource& source : sources_)
    list.append(QVariantMap{{"id", source.id()},
                            {"name", ostrane::display::untrustedText(lastComponent(source.url))},
                            {"mode", source.mode == ArchiveSource::transcript ? 1 : 0}});
  return list;
}

void ChatBackups::saveSources() {
  QJsonArray array;
  for (const BackupSource& source : sources_) array.append(source.toJson());
  QSettings().setValue(sourcesKey, QJsonDocument(array).toJson(QJsonDocument::Compact));
  emit sourcesChanged();
  // The visible entries do not change here, but the empty-list text depends on whether there are
  // sources, and listChanged announces that.
  refreshList();
}

// ---- start and periodic backup ----

void ChatBackups::start() {
  // A filled timer_ means the loop was launched, so a second call does nothing.
  if (timer_) return;
  const QVariant stored = QSettings().value(sourcesKey);
  if (stored.isValid()) {
    std::vector<BackupSource> loaded;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(stored.toByteArray(), &error);
    // One unreadable entry rejects the whole stored list, and sources_ becomes empty instead of
    // partly loaded.
    bool good = error.error == QJsonParseError::NoError && document.isArray();
    if (good) {
      for (const QJsonValue& value : document.array()) {
        auto source = value.isObject() ? BackupSource::fromJson(value.toObject()) : std::nullopt;
        if (!source) {
          good = false;
          break;
        }
        loaded.push_back(*source);
      }
    }
    sources_ = good ? std::move(loaded) : std::vector<BackupSource>{};
    emit sourcesChanged();
    refreshList();
  }
  // The coroutine runs at once up to its first suspension. The sources are loaded before it, so
  // its first round already sees them.
  timer_.emplace(periodic());
  started_ = true;
  emit startedChanged();
}

QCoro::Task<void> ChatBackups::periodic() {
  const auto alive = alive_;
  auto rows = archive_->rows();
  auto loaded = co_await rows;
  if (!*alive) co_return;
  if (loaded) setItems(std::move(*loaded));
  else setNotice(loaded.error());
  // The pause starts after a backup has finished, so rounds never overlap and lie at least 60
  // seconds apart. Switching the setting on takes effect here at the next wake-up.
  for (;;) {
    if (continuous_ && !sources_.empty()) {
      auto run = backup();
      co_await run;
      if (!*alive) co_return;
    }
    auto pause = deps_.sleep(60s);
    co_await pause;
    if (!*alive) co_return;
  }
}

QCoro::Task<void> ChatBackups::backup() {
  // Nothing suspends between this test and setWorking(true), so a second call made during a run
  // returns at once instead of starting another.
  if (working_) co_return;
  const auto alive = alive_;
  setWorking(true);
  // Kept for the success notice: 120 entries before and 123 after report 3.
  const qsizetype before = static_cast<qsizetype>(items_.size());
  QStringList failures;
  // A copy, because the person may add or remove sources during a suspension, which would
  // invalidate iterators into sources_.
  const std::vector<BackupSource> sources = sources_;
  for (const BackupSource& source : sources) {
    auto run = archive_->backup(source);
    auto outcome = co_await run;
    if (!*alive) co_return;
    // One failing source does not stop the others; each failure adds a line to the final notice.
    if (!outcome) failures.append(lastComponent(source.url) + QStringLiteral(" · ") + outcome.error());
  }
  // Read even after failures, so entries from the sources that did succeed still appear.
  auto rows = archive_->rows();
  auto loaded = co_await rows;
  if (!*alive) co_return;
  if (loaded) setItems(std::move(*loaded));
  else failures.append(loaded.error());
  if (failures.isEmpty())
    setNotice(successNotice(QDateTime::currentDateTime(), static_cast<qsizetype>(items_.size()) - before));
  else setNotice(failures.join(u'\n'));
  // Cleared on each path where the object still exists; the early returns above happen only once
  // it is gone.
  setWorking(false);
}

void ChatBackups::backupNow() {
  backup();  // runs on by itself; its outcome lands in the properties
}

// ---- sources ----

QString ChatBackups::chooserTitle(int mode) const {
  return modeOf(mode) == ArchiveSource::attachments
             ? QStringLiteral("选择微信账号下的 msg/file 文件夹。岚舟会复制其中的附件。")
             : QStringLiteral("选择包含微信 ChatLab JSON 导出及其媒体文件的目录。");
}

// Suggests the first of two usual folders that exists. For transcripts, or when neither exists,
// the result is empty.
QString ChatBackups::chooserFolder(int mode) const {
  if (modeOf(mode) == ArchiveSource::attachments) {
    // Where the chat client keeps its per-user data folder.
    for (const QString& candidate :
         {QDir::homePath() + "/Documents/xwechat_files", QDir::homePath() + "/xwechat_files"})
      if (QFileInfo::exists(candidate)) return candidate;
  }
  return {};
}

void ChatBackups::addFolder(int mode, const QString& folder) {
  // A relative path would depend on the process's working directory, so only absolute ones go on.
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder)) return;
  add(modeOf(mode), QUrl::fromLocalFile(QDir::cleanPath(folder)));
}

void ChatBackups::add(ArchiveSource mode, const QUrl& folder) {
  if (!folder.isValid() || !folder.isLocalFile()) return;
  if (mode == ArchiveSource::attachments && needsAttachmentHint(folder.toLocalFile())) {
    setNotice(QStringLiteral("请选择账号目录下的 msg/file 或其中的年月文件夹。"));
    return;
  }
  const BackupSource source{folder, mode, std::nullopt};
  // A source counts as known when its cleaned path and mode match, so the same folder can be
  // listed once for each mode.
  const bool known = std::any_of(sources_.begin(), sources_.end(), [&](const BackupSource& s) {
    return s.id() == source.id() && s.mode == source.mode;
  });
  if (!known) {
    sources_.push_back(source);
    saveSources();
  }
  // Happens for a known folder too, so choosing it again switches continuous backup on and asks
  // for a run. If one is already going, the call returns and a later round covers the new folder.
  setContinuous(true);
  backup();
}

// Only the source list changes; the entries in items_ stay.
void ChatBackups::removeSource(const QString& id) {
  std::erase_if(sources_, [&](const BackupSource& s) { return s.id() == id; });
  saveSources();
}

// ---- filters ----

template <typename T>
void ChatBackups::setFilter(T ostrane::chat::FilterSettings::*field, const T& value) {
  // Serves filters that affect neither another filter nor the choice lists; account and chat have
  // their own setters for that reason.
  if (filters_.*field == value) return;
  filters_.*field = value;
  emit filtersChanged();
  refreshList();
}

void ChatBackups::setQuery(const QString& value) { setFilter(&ostrane::chat::FilterSettings::query, value); }

void ChatBackups::setKind(const QString& value) { setFilter(&ostrane::chat::FilterSettings::kind, value); }

void ChatBackups::setAccount(const QString& value) {
  if (filters_.account == value) return;
  filters_.account = value;
  // The chosen chat survives a change of account only if some entry of the new account belongs to
  // it. Otherwise the filter would name a chat that its choice list no longer offers. The sender
  // is always cleared.
  const bool chatStays = std::any_of(items_.begin(), items_.end(), [&](const ArchiveItem& item) {
    return item.account == value && item.chatID == filters_.chat;
  });
  if (!chatStays) filters_.chat.clear();
  filters_.sender.clear();
  emit filtersChanged();
  emit choicesChanged();
  refreshList();
}

void ChatBackups::setChat(const QString& value) {
  if (filters_.chat == value) return;
  filters_.chat = value;
  // Sender choices depend on the chat, so an old sender could leave the list empty without an
  // obvious cause.
  filters_.sender.clear();
  emit filtersChanged();
  emit choicesChanged();
  refreshList();
}

void ChatBackups::setSender(const QString& value) {
  setFilter(&ostrane::chat::FilterSettings::sender, value);
}

void ChatBackups::setDay(const QDateTime& value) { setFilter(&ostrane::chat::FilterSettings::day, value); }

void ChatBackups::setDateMode(const QString& value) {
  setFilter(&ostrane::chat::FilterSettings::dateMode, value);
}

void ChatBackups::setOrder(const QString& value) { setFilter(&ostrane::chat::FilterSettings::order, value); }

void ChatBackups::setDescending(bool value) { setFilter(&ostrane::chat::FilterSettings::descending, value); }

std::vector<ArchiveItem> ChatBackups::filtered() const { return filterAndSort(items_, filters_); }

void ChatBackups::refreshList(bool byPerson) {
  // Must come before setRows, which takes this result. The selection is deliberately no part of
  // the layout text, so selecting a row updates rows in place instead of resetting the view.
  visible_ = filtered();
  // What the person chose to list: a change of it lists the rows anew, even under the pointer.
  const QString layout =
      QStringList{filters_.query,    filters_.kind,   filters_.account,
                  filters_.chat,     filters_.sender, filters_.day.date().toString(Qt::ISODate),
                  filters_.dateMode, filters_.order,  filters_.descending ? QStringLiteral("1") : QString()}
          .join(QChar(0x1f));
  // The list keeps this callback and calls it whenever a row's copy state is read, so it must not
  // outlive this object.
  list_.setRows(
      visible_, selected_, [this](const ArchiveItem& item) { return file(item).has_value(); }, layout,
      byPerson);
  emit listChanged();
}

static QVariantList toVariant(const std::vector<Choice>& choices) {
  QVariantList list;
  for (const Choice& c : choices) list.append(QVariantMap{{"text", c.text}, {"value", c.value}});
  return list;
}

QVariantList ChatBackups::accountChoices() const { return toVariant(ostrane::chat::accountChoices(items_)); }

QVariantList ChatBackups::chatChoices() const {
  return toVariant(identityChoices(rowsOfAccount(items_, filters_.account), Identity::chat));
}

// Narrows by account first and then by chat, so only senders found in that selection are offered.
QVariantList ChatBackups::senderChoices() const {
  return toVariant(
      identityChoices(rowsOfChat(rowsOfAccount(items_, filters_.account), filters_.chat), Identity::sender));
}

QString ChatBackups::emptyText() const {
  if (!visible_.empty()) return {};
  return sources_.empty() ? QStringLiteral("从「备份来源」选取微信附件目录，或选取可读的聊天导出目录。")
                          : QStringLiteral("没有符合条件的备份。");
}

// The pointer leads into visible_ and is valid only until the next refreshList.
const ArchiveItem* ChatBackups::visibleItem(const QString& id) const {
  const auto it =
      std::find_if(visible_.begin(), visible_.end(), [&](const ArchiveItem& i) { return i.id == id; });
  return it == visible_.end() ? nullptr : &*it;
}

// Searches all entries, so it also finds those the filters hide. The pointer is valid only until
// items_ is replaced.
const ArchiveItem* ChatBackups::anyItem(const QString& id) const {
  const auto it =
      std::find_if(items_.begin(), items_.end(), [&](const ArchiveItem& i) { return i.id == id; });
  return it == items_.end() ? nullptr : &*it;
}

// The selection may hold ids that the filters hide: with three selected and one of them hidden,
// this gives 2.
int ChatBackups::selectedVisibleCount() const {
  return static_cast<int>(std::count_if(visible_.begin(), visible_.end(),
                                        [&](const ArchiveItem& i) { return selected_.contains(i.id); }));
}

QString ChatBackups::detailText() const {
  // Text is shown for exactly one selected entry, and only while it passes the filters.
  if (selected_.size() != 1) return {};
  const ArchiveItem* item = visibleItem(*selected_.begin());
  return item ? ostrane::display::untrustedText(item->text) : QString();
}

// ---- selection, locate, deletion ----

QStringList ChatBackups::selected() const {
  QStringList ids(selected_.begin(), selected_.end());
  // A set has no fixed order; sorting gives callers the same list for the same selection.
  ids.sort();
  return ids;
}

void ChatBackups::setSelected(const QStringList& ids) {
  // Going through a set drops duplicates and makes the comparison independent of order.
  QSet<QString> set(ids.begin(), ids.end());
  if (set == selected_) return;
  selected_ = std::move(set);
  emit selectionChanged();
  refreshList();
}

void ChatBackups::select(const QString& id, bool toggle) {
  // Toggling starts from the current selection, a plain click from nothing. With a and b selected,
  // toggling a leaves b, while a plain click on a leaves only a.
  QSet<QString> set = toggle ? selected_ : QSet<QString>{};
  if (toggle && set.contains(id)) set.remove(id);
  else set.insert(id);
  setSelected(QStringList(set.begin(), set.end()));
}

QStringList ChatBackups::pendingDelete() const {
  QStringList ids(pendingDelete_.begin(), pendingDelete_.end());
  ids.sort();
  return ids;
}

void ChatBackups::setPendingDelete(QSet<QString> ids) {
  pendingDelete_ = std::move(ids);
  emit pendingDeleteChanged();
}

void ChatBackups::setLocateID(const QString& id) {
  if (locateID_ == id) return;
  locateID_ = id;
  emit locateIDChanged();
}

std::optional<QString> ChatBackups::file(const ArchiveItem& item) const {
  // A damaged index must not point outside Files.
  if (item.asset.isEmpty() || !isCopyName(item.asset)) return std::nullopt;
  return archive_->root() + QStringLiteral("/Files/") + item.asset;
}

void ChatBackups::locate(const QString& id) {
  const ArchiveItem* found = anyItem(id);
  if (!found) return;
  // Copied, so the code below does not depend on a pointer into items_ while signal handlers run.
  const ArchiveItem item = *found;
  // Fields are set directly instead of through the setters, so the list is rebuilt once with the
  // complete new state and not after each step.
  filters_.account = item.account;
  filters_.chat = item.chatID;
  filters_.sender.clear();
  filters_.kind = allKinds;
  filters_.dateMode = anyDate;
  filters_.query.clear();
  filters_.order = bySent;
  filters_.descending = false;
  selected_ = {item.id};
  emit filtersChanged();
  emit choicesChanged();
  emit selectionChanged();
  refreshList();
  // Comes last, so the row is already listed when the view hears which one to go to.
  setLocateID(item.id);
}

QCoro::Task<void> ChatBackups::deleteCopies(const QSet<QString>& requested) {
  const QSet<QString> ids = requested;  // copied before the first suspension
  const auto alive = alive_;
  // confirmDelete passes pendingDelete_ itself by reference, so this line empties the argument;
  // from here on only the copy in ids holds the request.
  setPendingDelete({});
  auto removal = archive_->removeCopies(ids);
  auto removed = co_await removal;
  if (!*alive) co_return;
  // On a failure here or in the reload below, the selection and the listed entries stay as they
  // were, and the notice gives the error.
  if (!removed) {
    setNotice(removed.error());
    co_return;
  }
  auto rows = archive_->rows();
  auto loaded = co_await rows;
  if (!*alive) co_return;
  if (!loaded) {
    setNotice(loaded.error());
    co_return;
  }
  // Only the requested ids leave the selection; others selected meanwhile remain.
  for (const QString& id : ids) selected_.remove(id);
  emit selectionChanged();
  setItems(std::move(*loaded), true);
}

void ChatBackups::requestDeleteRow(const QString& id) { setPendingDelete({id}); }

// Selected entries hidden by the filters are left out, so the person is asked only about rows in
// the list. With none left, an earlier pending request stays unchanged.
void ChatBackups::requestDeleteSelected() {
  QSet<QString> ids;
  for (const ArchiveItem& item : visible_)
    if (selected_.contains(item.id)) ids.insert(item.id);
  if (!ids.isEmpty()) setPendingDelete(std::move(ids));
}

void ChatBackups::requestDeleteFiltered() {
  QSet<QString> ids;
  // Takes every entry that passes the filters, selected or not.
  for (const ArchiveItem& item : visible_) ids.insert(item.id);
  if (!ids.isEmpty()) setPendingDelete(std::move(ids));
}

void ChatBackups::cancelDelete() { setPendingDelete({}); }

void ChatBackups::confirmDelete() { deleteCopies(pendingDelete_); }

// ---- reveal and preview ----

void ChatBackups::reveal(const QString& id) {
  const ArchiveItem* item = anyItem(id);
  if (const auto path = item ? file(*item) : std::nullopt) revealFile(*path);
}

QCoro::Task<void> ChatBackups::revealFile(const QString& file) {
  // The argument may refer to a caller's local, as in reveal, which ends at the first suspension.
  // The path and the shared file manager are therefore held by the coroutine itself.
  const QString path = file;
  const auto alive = alive_;
  const auto fileManager = deps_.fileManager;
  try {
    auto shown = fileManager->showItem(path);
    co_await shown;
  } catch (const ostrane::platform::PlatformError& error) {
    // reveal does not wait for the result, so the error is turned into a notice here.
    if (*alive) setNotice(error.message());
  }
}

bool ChatBackups::previewSelected() {
  // With several selected, the first in list order is previewed. The result is false when none is
  // visible or the entry has no valid copy.
  const auto first = std::find_if(visible_.begin(), visible_.end(),
                                  [&](const ArchiveItem& i) { return selected_.contains(i.id); });
  if (first == visible_.end()) return false;
  const auto path = file(*first);
  if (!path) return false;
  showPreview(*path, first->name.isEmpty() ? QFileInfo(*path).fileName() : first->name);
  return true;
}

QCoro::Task<void> ChatBackups::showPreview(const QString& file, const QString& name) {
  const QString path = file;
  const auto alive = alive_;
  // Decided by the extension of the stored copy, not by the entry's display name.
  const QString kind = previewKindOf(QFileInfo(path).fileName());
  // Only pictures and text are shown here; anything else is shown in the file manager (never
  // opened), where the person sees what it is, not the copy's bare hash name.
  if (kind == u"other") {
    co_await revealFile(path);
    co_return;
  }
  preview_ = QUrl::fromLocalFile(path);
  previewKind_ = kind;
  previewText_.clear();
  previewName_ = name;
  // Announced before the text is read, so the preview appears at once and the text follows with a
  // second signal.
  emit previewChanged();
  if (previewKind_ != u"text") co_return;
  // Reads on a worker thread and captures only the path, so it never touches this object. A file
  // that cannot be opened gives empty text.
  auto reading = QtConcurrent::run([path] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(file.read(previewTextLimit));
  });
  const QString text = co_await reading;
  // The preview may have been closed or switched to another file during the read; a late result is
  // then dropped.
  if (!*alive || preview_ != QUrl::fromLocalFile(path)) co_return;
  previewText_ = text;
  emit previewChanged();
}

void ChatBackups::closePreview() {
  // Clearing the URL also makes a text read still in progress discard its result.
  preview_.clear();
  previewKind_.clear();
  previewText_.clear();
  previewName_.clear();
  emit previewChanged();
}
