#pragma once
// A pass over a ChatLab export that reads it as Qt's JSON parser does (the same texts accepted, the
// same errors, the last of repeated keys kept) and finds the parts the import reads, without
// building the document: the text goes through a window of fixed size, and only the parts the
// import holds (one message at a time, "meta", "members") are kept, each up to a bound.

#include "app/engine_link/errors.hpp"

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <string_view>

namespace ostrane::chat {

struct TranscriptLayout {
  bool isObject = false;  // the top level is an object (else it is an array)
  bool hasChatlab = false;
  QByteArray meta;     // the last "meta" value's text, empty when the key is absent
  QByteArray members;  // the same for "members"
  // Of the last "messages" key, the one a parser keeps:
  std::size_t messagesKeys = 0;  // how many "messages" keys the top level has
  bool messagesAreArray = false;
  bool messagesAreObjects = true;
  std::size_t messageCount = 0;
};

struct TranscriptBounds {
  std::size_t window = std::size_t{4} << 20;  // the text read at a time
  std::size_t part = std::size_t{16} << 20;   // the longest message, "meta", "members" or number held
  bool keepParts = true;                      // "meta" and "members" are kept (else only passed over)
};

// The export is not JSON; the description is the one Qt's parser gives.
struct TranscriptSyntaxError : OstraneError {
  using OstraneError::OstraneError;
};

// Reads up to n bytes into buffer: the count, 0 at the end; throws on a read failure.
using ReadSome = std::function<std::size_t(char* buffer, std::size_t n)>;

// Reads a whole export, calling onMessage with the text of each element of the array under the
// `importKey`-th "messages" key (counted from 1; 0 calls it for none). Throws TranscriptSyntaxError
// when the text is not JSON, and an OstraneError naming the bound when a part it holds is longer.
TranscriptLayout scanTranscript(const ReadSome& read, const TranscriptBounds& bounds = {},
                                std::size_t importKey = 0,
                                const std::function<void(std::string_view)>& onMessage = {});

}  // namespace ostrane::chat
