// ostrane-engine: the background transfer engine that the desktop application starts.
#include "engine/command_line.hpp"
#include "engine/run.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // A drive read moves the phone's answers in 1 MiB buffers, each filled on the phone connection's
  // thread and freed on the client's, several at a time. The C library's defaults map such a
  // buffer afresh or hand the freed space back to the system at once, so every buffer's pages
  // fault in again: reads spent most of their CPU there and ran at half speed or less. Buffers
  // under 16 MiB come from the heap, which keeps up to 16 MiB free before it shrinks.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ostrane::parseOptions(args);
  if (std::holds_alternative<ostrane::helpRequested>(parsed)) {
    std::cerr << ostrane::usageText();
    return 0;
  }
  if (auto* err = std::get_if<ostrane::parseError>(&parsed)) {
    std::cerr << err->complaint << "\n" << ostrane::usageText();
    return 2;
  }
  auto& opts = std::get<ostrane::options>(parsed);
  if (opts.root.empty() || opts.inbox.empty()) {
    std::cerr << "--root and --inbox are required\n";
    return 1;
  }
  auto result = ostrane::run(opts.root, opts.inbox, opts.listen);
  int status = 0;
  if (!result) {
    std::cerr << "Ostrane: " << result.error().text << "\n";
    status = 1;
  }
  // Connections still open are not drained: end at once, without running destructors of state
  // that network threads may still use.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
