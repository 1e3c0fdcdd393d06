#pragma once
// A pass over a ChatLab export that checks it is JSON and finds the parts the import reads,
// without building the document: it reads through a window that holds a few messages at a time, so
// the import's memory does not grow with the export.

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace ostrane::chat {

struct TranscriptLayout {
  bool hasChatlab = false;
  QByteArray meta;     // the value's text, empty when the key is absent
  QByteArray members;  // the same
  bool hasMessages = false;
  bool messagesAreArray = false;
  bool messagesAreObjects = true;
  std::size_t messageCount = 0;
};

// Reads up to n bytes into buffer: the count, 0 at the end; throws on a read failure.
using ReadSome = std::function<std::size_t(char* buffer, std::size_t n)>;

// Scans a whole export, calling onMessage with the text of each element of its "messages" array.
// Answers nothing when the text is not JSON this scan vouches for: a syntax error, or a form it
// leaves to a full parser (a top level that is not an object, nesting deeper than 256, long
// exponents, a repeated top-level key that the import reads, text that is not strict UTF-8).
// `window` is the buffer's first size; it grows for a message longer than half of it.
std::optional<TranscriptLayout> scanTranscript(const ReadSome& read,
                                               const std::function<void(std::string_view)>& onMessage = {},
                                               std::size_t window = std::size_t{4} << 20);

}  // namespace ostrane::chat
