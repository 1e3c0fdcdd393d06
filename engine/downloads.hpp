// Downloads: the phone fetches an offered file's copy in pieces, confirming how far it has stored
// it, and completes the task with a final progress report naming the whole size and digest.
#pragma once

#include "engine/errors.hpp"
#include "engine/task.hpp"

#include <cstdint>
#include <string>

namespace ostrane {

class store;

inline constexpr std::int64_t downloadPiece = 8388608;

// One piece of an outgoing task's copy at offset: at most 8 MiB, never past the end. A confirmed
// request (the phone holds every byte before offset) raises the task's offset first.
Result<std::string> downloadChunk(store& st, const std::string& id, const std::string& device, std::int64_t offset,
                                  bool confirmed);
// The phone's progress report: raises the offset (never lowers it); with a digest it must name the
// whole size and the task's digest, and completes the task.
Result<task> reportProgress(store& st, const std::string& id, const std::string& device, std::int64_t offset,
                            const std::string& sha256);

}  // namespace ostrane
