// The storage a WebDAV handler serves. The handler turns each request into a few calls of this
// interface; an implementation decides which paths it accepts and where the bytes live.
//
// Paths handed to a file system are cleaned absolute paths: "/" for the root, otherwise "/a/b"
// with non-empty segments that are never "." or ".." and never hold "/" or NUL. The handler has
// already removed its path prefix. Every call gets the request's Context, so an implementation
// can read (and prune) the request's headers, see its cancellation and find values its caller
// attached to the request.
#pragma once

#include "net/http.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace webdav {

enum class Error {
  notFound = 1,  // no such file or folder (for creation: a parent folder is missing)
  exists,        // something already has that name (or a file was expected and a folder is there)
  permission,    // refused by policy or access rights
  notEmpty,      // a folder that must be empty is not
  conflict,      // the path crosses a file where a folder is needed
  invalid,       // a name or argument the storage cannot take
  tooLarge,      // the file is larger than the storage takes
  noSpace,       // the storage is full
  unavailable,   // the storage is not reachable right now
  timeout,       // the storage did not answer in time
  upstream,      // the storage behind the file system answered wrongly or failed
  incomplete,    // data ended early (an upload body, a read answer)
  canceled,      // the request was abandoned; the handler sends no answer
  io,            // a local input/output failure
};

std::string_view errorName(Error e);

// Which kind of step failed; the same error means different things for each.
enum class Step {
  access,  // stat, list, read, remove, and stats of PROPFIND, PROPPATCH, LOCK
  create,  // PUT, MKCOL, LOCK on an unmapped URL
  move,    // the rename of MOVE
};

// The one table from file-system errors to HTTP statuses. 0 means "send no answer" (canceled).
int errorStatus(Error e, Step step);

template <class T>
using Result = std::expected<T, Error>;
using Outcome = std::expected<void, Error>;

struct FileInfo {
  std::string name;  // base name; empty for the root
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified{};
  bool isFolder = false;
  // A quoted entity tag ("\"v-1\"" or "W/\"x\""); absent: the handler makes one from the
  // modification time and size.
  std::optional<std::string> etag;
  // Absent: the handler keeps a Content-Type its caller set beforehand, else
  // "application/octet-stream". The handler never reads content to find a type.
  std::optional<std::string> contentType;
};

// Values a caller attaches to one request for its file system, keyed by type.
class Values {
 public:
  template <class T>
  void set(std::shared_ptr<T> value) {
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

struct Context {
  net::Request& request;
  const Values& values;

  bool cancelled() const { return request.cancellation && request.cancellation->cancelled(); }
};

// A file opened for reading. The handler asks for info() before it evaluates any validator
// header (If-Match, If-Modified-Since, If-Range ...), so an implementation may prune those
// headers in openRead.
class ReadFile {
 public:
  virtual ~ReadFile() = default;
  virtual const FileInfo& info() const = 0;
  // Reads up to buffer.size() bytes at offset into buffer; 0 at the end of the file.
  virtual net::awaitable<Result<std::size_t>> read(std::uint64_t offset, std::span<char> buffer) = 0;
  // A file that holds what it read in buffers of its own lends them out instead of copying:
  // view() gives up to max bytes at offset as a view into such a buffer, valid until the next
  // call on this file; an empty view at the end of the file. Only called when viewable().
  virtual bool viewable() const { return false; }
  virtual net::awaitable<Result<std::string_view>> view(std::uint64_t offset, std::size_t max) {
    (void)offset;
    (void)max;
    co_return std::unexpected(Error::invalid);
  }
  // A hint given before a run of reads: the caller is about to read [offset, offset + length)
  // from front to back. A file whose storage is slow to reach may start fetching inside that
  // span ahead of the reads, never beyond it. Reads outside the span stay correct.
  virtual void willRead(std::uint64_t offset, std::uint64_t length) {
    (void)offset;
    (void)length;
  }
};

// A staged write: the bytes go somewhere private and appear under the path only on commit.
class WriteFile {
 public:
  virtual ~WriteFile() = default;
  virtual net::awaitable<Outcome> write(std::string_view piece) = 0;
  // Puts the written bytes in place. True when the path did not exist before (the handler
  // answers 201 Created), false when an existing file was replaced (204).
  virtual net::awaitable<Result<bool>> commit() = 0;
  // Drops what was written. Destroying an uncommitted file must drop it too.
  virtual net::awaitable<void> abort() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual net::awaitable<Result<FileInfo>> stat(const Context& ctx, std::string path) = 0;
  // The entries of a folder (not "." or ".."); each name becomes one path segment, so names
  // that are empty, "." or "..", or hold "/" or NUL are skipped by the handler.
  virtual net::awaitable<Result<std::vector<FileInfo>>> list(const Context& ctx, std::string path) = 0;
  virtual net::awaitable<Result<std::unique_ptr<ReadFile>>> openRead(const Context& ctx,
                                                                     std::string path) = 0;
  // Starts a staged write of a whole file. PUT writes the request body into it and commits only
  // after the body ended completely; LOCK on an unmapped URL commits it with no bytes (the
  // request method tells the two apart).
  virtual net::awaitable<Result<std::unique_ptr<WriteFile>>> create(const Context& ctx, std::string path) = 0;
  virtual net::awaitable<Outcome> mkdir(const Context& ctx, std::string path) = 0;
  // Removes a file, or a folder with everything in it.
  virtual net::awaitable<Outcome> remove(const Context& ctx, std::string path) = 0;
  // Renames; the handler has removed an existing destination first, so `to` should not exist.
  virtual net::awaitable<Outcome> rename(const Context& ctx, std::string from, std::string to) = 0;
};

}  // namespace webdav
