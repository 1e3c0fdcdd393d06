// The engine's store of paired devices (and, through its other files, transfer tasks) under the
// root folder.
#pragma once

#include "engine/errors.hpp"
#include "engine/json.hpp"
#include "engine/task.hpp"
#include "engine/task_catalog.hpp"

#include <openssl/types.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrane {

// One paired phone.
struct device {
  std::string id;
  std::string name;
  std::string tokenHash;     // digest of the bearer token; the token itself is never stored
  std::string recoveryHash;  // digest of the pairing key, empty while none is bound
  bool identified = false;   // only in copies handed out: a pairing key is bound
  sysTime lastSeen{};
  std::string transport;  // "usb" or "wifi", this run only
  bool usbOnly = false;

  void writeJson(jsonWriter& w) const;
};

class store {
 public:
  // Makes the folders and loads devices.json.
  static Result<std::unique_ptr<store>> open(std::string root, std::string inbox);

  const std::string& root() const { return root_; }
  const std::string& inbox() const { return inbox_; }

  // Device registry. Every operation holds devicesMu for its whole duration, file write
  // included; no other lock is taken while it is held.
  struct pairing {
    std::string token;
    device dev;
  };
  Result<pairing> pair(const std::string& name, bool usbOnly, const std::string& pairingKey);
  Status bindRecovery(const std::string& id, const std::string& pairingKey);
  Result<device> enableWiFi(const std::string& id, const std::string& token);
  bool authenticate(const std::string& id, const std::string& token, const std::string& transport,
                    bool overUSB);
  std::vector<device> listDevices() const;
  Status forget(const std::string& id);
  bool hasDevice(const std::string& id) const;
  // The device's name, or nullopt when unknown.
  std::optional<std::string> deviceName(const std::string& id) const;

  // Transfer tasks (task_store.cpp, uploads.cpp). A task changes only while its striped lock is
  // held; the catalog's lock is taken after it, never before.
  std::unique_lock<std::mutex> lock(const std::string& id);
  std::string partial(const std::string& id) const;
  Result<task> load(const std::string& id) const;
  // flushFirst: see writeJSON.
  Status persistTask(const task& t, const std::function<Status()>& flushFirst = {});
  Status save(const task& t, const std::function<Status()>& flushFirst = {});
  // Writes and flushes ahead of time, under a temporary name in the task's folder, the record that
  // a save of exactly t would write: that save then only renames it into place and flushes the
  // folder. A save of anything else removes it. Best effort: on failure the save does it all.
  void prepareSave(const task& t);
  // Removes every record written ahead and not used (the engine's end).
  void dropPreparedSaves();
  // Removes the temporary files of durable writes (".writing-<digits>") left in task folders by a
  // run that stopped between writing one and renaming it: records written ahead and records being
  // saved. Only while no save can run: at start-up under the engine's lock, and at the end once
  // every connection has ended.
  void removeTaskTemporaries();
  Result<task> owned(const std::string& id, const std::string& device, const std::string& direction) const;
  Status checkOffer(const std::string& batch) const;
  Result<task> control(const std::string& id, const std::string& device, const std::string& action);
  Result<std::vector<task>> scanTasks() const;
  Result<taskSnapshot> snapshot(const std::string& device, std::string_view revision, bool wantDelta);
  Result<encodedListing> listing(const std::string& device, std::string_view revision, bool wantDelta);
  // Uploads: begin takes the lock itself; the callers of the others hold it.
  Result<task> begin(const std::string& id, const std::string& device, const task& manifest);
  Result<task> appendChunk(task t, std::int64_t offset, std::string_view chunk, std::string_view sha256);
  // A chunk taken in while its body arrives: openChunk and closeChunk run under the task's lock,
  // take() does not (the body may be slow) and may run on any one thread at a time; so may
  // hashPiece and writePiece, each on a thread of its own, for the same piece.
  class chunkIntake;
  chunkIntake openChunk(const task& t, std::int64_t offset, std::int64_t length);
  // Answers as appendChunk would for the whole body. A chunk that is not accepted leaves the
  // recorded state as it was and its bytes cut back.
  Result<task> closeChunk(task t, chunkIntake& chunk, std::string_view sha256);
  Result<task> finishUpload(task t);
  Result<task> completeUpload(const std::string& partialPath, const std::string& folder, task t);
  // A catalog copy's destination and the phone asked for it, which alone may upload it.
  Status setDestination(const std::string& id, const std::string& device, const std::string& path);
  Result<std::string> destination(const std::string& id) const;
  Status failPull(const std::string& id, const std::string& text);

  taskCatalog catalog;

 private:
  store(std::string root, std::string inbox) : root_(std::move(root)), inbox_(std::move(inbox)) {}
  Status saveDevices();  // devicesMu held

  std::string root_;
  std::string inbox_;
  mutable std::mutex devicesMu_;
  std::map<std::string, device> devices_;
  std::array<std::mutex, 64> taskLocks_;
  // Tasks whose partial a chunk is being written into while its body arrives: one writer each.
  std::mutex writersMu_;
  std::set<std::string> writers_;
  // Records written ahead by prepareSave, by task id: the record's text and its temporary file.
  struct preparedRecord {
    std::string encoded;
    std::string temp;
  };
  std::mutex preparedMu_;
  std::map<std::string, preparedRecord> prepared_;

 public:
  class chunkIntake {
   public:
    chunkIntake(chunkIntake&& other) noexcept;
    chunkIntake& operator=(chunkIntake&&) = delete;
    ~chunkIntake();
    // Hashes the next piece of the body and, when the chunk is being written, writes it into the
    // partial and starts its writeback. A failed write is kept and reported by closeChunk.
    void take(std::string_view piece);
    // The two halves of take, which touch nothing in common: a piece's hashing and its writing may
    // run at the same time. Pieces are given to each in the body's order.
    void hashPiece(std::string_view piece);
    void writePiece(std::string_view piece);
    std::int64_t taken() const { return taken_; }
    bool writing() const { return fd_ >= 0; }

   private:
    friend class store;
    chunkIntake(store* owner, std::string id, std::int64_t offset, std::int64_t length);
    void release();  // cuts unrecorded bytes back and gives up the writer's place

    store* owner_;
    std::string id_;
    std::int64_t offset_;
    std::int64_t length_;
    std::int64_t taken_ = 0;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> hash_;
    int fd_ = -1;
    std::string path_;
    std::optional<Error> failure_;
    bool recorded_ = false;  // flushed for a record that may be on disk: never cut back
  };
};

}  // namespace ostrane
