// Serves a local folder over plain HTTP on 127.0.0.1 with the WebDAV handler, for litmus and
// rclone. Usage: webdav_test_server <folder> [prefix]. Prints "port <n>" once listening and
// serves until its standard input closes.
#include "local_fs.hpp"
#include "net/server.hpp"
#include "webdav/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: webdav_test_server <folder> [prefix]\n";
    return 2;
  }
  auto fs = webdav::testing::LocalFileSystem::open(argv[1]);
  if (!fs) {
    std::cerr << fs.error() << "\n";
    return 1;
  }
  webdav::Options options;
  options.prefix = argc > 2 ? argv[2] : "";
  options.fileSystem = *fs;
  webdav::Handler handler(options);

  boost::asio::io_context io;
  auto listener = net::Listener::openAddress(io, "127.0.0.1:0");
  if (!listener) {
    std::cerr << listener.error() << "\n";
    return 1;
  }
  net::ServerOptions serverOptions;
  serverOptions.idleTimeout = std::chrono::seconds(45);
  boost::asio::co_spawn(io, (*listener)->serve(handler.handler(), serverOptions), boost::asio::detached);
  std::cout << "port " << (*listener)->port() << std::endl;

  std::thread stdinWatch([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    boost::asio::post(io, [&] {
      (*listener)->close();
      io.stop();
    });
  });
  io.run();
  stdinWatch.join();
  return 0;
}
