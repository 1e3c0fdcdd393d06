// A WebDAV file system over a local folder, for tests and the litmus test server. Every path is
// resolved beneath the root folder: ".." and symbolic links can never lead out of it. Disk work
// runs on the blocking pool.
#pragma once

#include "webdav/filesystem.hpp"

#include <expected>
#include <memory>
#include <string>

namespace webdav::testing {

class LocalFileSystem : public FileSystem {
 public:
  static std::expected<std::shared_ptr<LocalFileSystem>, std::string> open(const std::string& root);
  explicit LocalFileSystem(int rootFd) : root_(rootFd) {}
  ~LocalFileSystem() override;

  net::awaitable<Result<FileInfo>> stat(const Context& ctx, std::string path) override;
  net::awaitable<Result<std::vector<FileInfo>>> list(const Context& ctx, std::string path) override;
  net::awaitable<Result<std::unique_ptr<ReadFile>>> openRead(const Context& ctx, std::string path) override;
  net::awaitable<Result<std::unique_ptr<WriteFile>>> create(const Context& ctx, std::string path) override;
  net::awaitable<Outcome> mkdir(const Context& ctx, std::string path) override;
  net::awaitable<Outcome> remove(const Context& ctx, std::string path) override;
  net::awaitable<Outcome> rename(const Context& ctx, std::string from, std::string to) override;

  // Staging files live next to their target under this prefix and are never listed.
  static constexpr std::string_view kStagingPrefix = ".webdav-put-";

 private:
  int root_;
};

}  // namespace webdav::testing
