// clang-format off
// GLib's headers use "signals" as a name, which Qt defines as a macro: they come first.
#include <gio/gio.h>
// clang-format on

#include "platform/network_volumes.hpp"

#include <QCoroAbstractSocket>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <coroutine>
#include <cstring>
#include <functional>
#include <memory>

namespace ostrane::platform {

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// Awaits one GIO asynchronous call: `start` begins it with the callback and its data; the result
// arrives on the thread that runs the GLib main context, where the coroutine resumes.
class GioCall {
 public:
  using Start = std::function<void(GAsyncReadyCallback, gpointer)>;
  explicit GioCall(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    handle_ = handle;
    start_(&GioCall::finished, this);
  }
  Ref<GAsyncResult> await_resume() noexcept { return std::move(result_); }

 private:
  static void finished(GObject*, GAsyncResult* result, gpointer self) {
    auto* call = static_cast<GioCall*>(self);
    call->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
    call->handle_.resume();
  }
  Start start_;
  std::coroutine_handle<> handle_;
  Ref<GAsyncResult> result_;
};

// What the mount operation answers: the credentials once, then nothing. A second request means
// the server refused them; answering again would only loop until the HTTP layer gives up.
struct Credentials {
  QByteArray user;
  QByteArray password;
  int asked = 0;
  ~Credentials() { std::memset(password.data(), 0, size_t(password.size())); }
};

void askPassword(GMountOperation* op, gchar*, gchar*, gchar*, GAskPasswordFlags, gpointer data) {
  auto* credentials = static_cast<Credentials*>(data);
  if (credentials->asked++ > 0) {
    g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
    return;
  }
  g_mount_operation_set_username(op, credentials->user.constData());
  g_mount_operation_set_password(op, credentials->password.constData());
  g_mount_operation_set_password_save(op, G_PASSWORD_SAVE_NEVER);
  g_mount_operation_reply(op, G_MOUNT_OPERATION_HANDLED);
}

// No questions are ever put to the user.
void askQuestion(GMountOperation* op, gchar*, GStrv, gpointer) {
  g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
}
void showProcesses(GMountOperation* op, gchar*, GArray*, GStrv, gpointer) {
  g_mount_operation_reply(op, G_MOUNT_OPERATION_ABORTED);
}

QString localPath(GFile* file) {
  GText path(g_file_get_path(file));
  return path ? QDir::cleanPath(QFile::decodeName(path.get())) : QString();
}

// GVfs names WebDAV mounts dav:// and davs://; callers know the servers as http(s) folder URLs.
QUrl serverUrl(GFile* root) {
  GText uri(g_file_get_uri(root));
  QUrl url(QString::fromUtf8(uri.get()), QUrl::StrictMode);
  if (!url.isValid()) return {};
  if (url.scheme() == QLatin1String("dav")) url.setScheme(QStringLiteral("http"));
  else if (url.scheme() == QLatin1String("davs")) url.setScheme(QStringLiteral("https"));
  QString path = url.path(QUrl::FullyEncoded);
  if (!path.endsWith(u'/')) url.setPath(path + u'/', QUrl::TolerantMode);
  return url;
}

int errorCode(const char* what, GError* error) {
  const int code = error ? error->code : 0;
  // Server and GVfs texts only: neither the password nor the user's files appear in them.
  qWarning("network volume: %s failed: %s %d: %s", what, error ? g_quark_to_string(error->domain) : "", code,
           error ? error->message : "");
  if (error) g_error_free(error);
  return code;
}

}  // namespace

QCoro::Task<bool> NetworkVolumes::serverEnded(QUrl server) {
  QTcpSocket probe;
  // Loopback refuses at once; a full backlog or a stalled server only delays the answer.
  co_await qCoro(probe).connectToHost(QHostAddress(server.host()), quint16(server.port()),
                                      QIODevice::ReadWrite, std::chrono::seconds(3));
  const bool refused = probe.error() == QAbstractSocket::ConnectionRefusedError;
  probe.abort();
  co_return refused;
}

GioNetworkVolumes::GioNetworkVolumes(std::chrono::milliseconds mountTimeout)
    : monitor_(g_volume_monitor_get()), mountTimeout_(mountTimeout) {}

GioNetworkVolumes::~GioNetworkVolumes() { g_object_unref(monitor_); }

QCoro::Task<MountResult> GioNetworkVolumes::mount(QUrl server, QString user, QString password) {
  QUrl location = server;
  location.setScheme(server.scheme() == QLatin1String("https") ? QStringLiteral("davs")
                                                               : QStringLiteral("dav"));
  // GVfs keeps a user named in the location with the mount: a later run tells its own mounts by it.
  location.setUserName(user);
  Ref<GFile> file(g_file_new_for_uri(location.toEncoded().constData()));
  Ref<GMountOperation> op(g_mount_operation_new());
  Credentials credentials{user.toUtf8(), password.toUtf8()};
  password.fill(u'\0');
  g_signal_connect(op.get(), "ask-password", G_CALLBACK(askPassword), &credentials);
  g_signal_connect(op.get(), "ask-question", G_CALLBACK(askQuestion), nullptr);
  g_signal_connect(op.get(), "show-processes", G_CALLBACK(showProcesses), nullptr);
  Ref<GCancellable> cancellable(g_cancellable_new());
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, [c = cancellable.get()] { g_cancellable_cancel(c); });
  deadline.start(mountTimeout_);

  Ref<GAsyncResult> mounted = co_await GioCall([&](GAsyncReadyCallback done, gpointer data) {
    g_file_mount_enclosing_volume(file.get(), G_MOUNT_MOUNT_NONE, op.get(), cancellable.get(), done, data);
  });
  deadline.stop();
  // GIO may keep the operation a little longer; it must not call back into this frame.
  g_signal_handlers_disconnect_by_data(op.get(), &credentials);
  GError* error = nullptr;
  if (!g_file_mount_enclosing_volume_finish(file.get(), mounted.get(), &error))
    co_return MountResult{errorCode("mount", error), {}};

  Ref<GAsyncResult> found = co_await GioCall([&](GAsyncReadyCallback done, gpointer data) {
    g_file_find_enclosing_mount_async(file.get(), G_PRIORITY_DEFAULT, nullptr, done, data);
  });
  Ref<GMount> mount(g_file_find_enclosing_mount_finish(file.get(), found.get(), &error));
  if (!mount) {
    errorCode("finding the new mount", error);
    co_return MountResult{0, {}};
  }
  Ref<GFile> root(g_mount_get_root(mount.get()));
  QString path = localPath(root.get());
  if (path.isEmpty()) {
    // Mounted, but with no folder to hand out (no FUSE view): take it down again.
    Ref<GAsyncResult> done = co_await GioCall([&](GAsyncReadyCallback cb, gpointer data) {
      g_mount_unmount_with_operation(mount.get(), G_MOUNT_UNMOUNT_NONE, nullptr, nullptr, cb, data);
    });
    if (!g_mount_unmount_with_operation_finish(mount.get(), done.get(), &error))
      errorCode("unmount of a volume without a local folder", error);
  }
  co_return MountResult{0, path};
}

QCoro::Task<int> GioNetworkVolumes::unmount(QString path) {
  const QString wanted = QDir::cleanPath(path);
  Ref<GMount> target;
  GList* all = g_volume_monitor_get_mounts(static_cast<GVolumeMonitor*>(monitor_));
  for (GList* l = all; l; l = l->next) {
    auto* m = static_cast<GMount*>(l->data);
    Ref<GFile> root(g_mount_get_root(m));
    if (!target && localPath(root.get()) == wanted) target.reset(G_MOUNT(g_object_ref(m)));
  }
  g_list_free_full(all, g_object_unref);
  if (!target) co_return 0;
  Ref<GAsyncResult> done = co_await GioCall([&](GAsyncReadyCallback cb, gpointer data) {
    g_mount_unmount_with_operation(target.get(), G_MOUNT_UNMOUNT_NONE, nullptr, nullptr, cb, data);
  });
  GError* error = nullptr;
  if (!g_mount_unmount_with_operation_finish(target.get(), done.get(), &error))
    co_return errorCode("unmount", error);
  co_return 0;
}

QList<MountedVolume> GioNetworkVolumes::mounts() const {
  QList<MountedVolume> out;
  GList* all = g_volume_monitor_get_mounts(static_cast<GVolumeMonitor*>(monitor_));
  for (GList* l = all; l; l = l->next) {
    Ref<GFile> root(g_mount_get_root(static_cast<GMount*>(l->data)));
    QString path = localPath(root.get());
    QUrl source = serverUrl(root.get());
    const QString user = source.userName();
    source.setUserInfo({});
    if (!path.isEmpty() && source.isValid()) out.append({path, source, user});
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

}  // namespace ostrane::platform
