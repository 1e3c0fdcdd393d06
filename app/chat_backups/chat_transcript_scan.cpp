#include "app/chat_backups/chat_transcript_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace ostrane::chat {

namespace {

class Scanner {
 public:
  Scanner(const ReadSome& read, const std::function<void(std::string_view)>& onMessage, std::size_t window)
      : read_(read), onMessage_(onMessage) {
    buffer_.resize(std::max<std::size_t>(window, 2));
    p_ = end_ = buffer_.data();
  }

  std::optional<TranscriptLayout> run() {
    TranscriptLayout layout;
    // Each step scans one unit (a top-level key and value, a message) from its start; a unit that
    // runs into the end of the window is scanned again once more text is in.
    if (!unit([&] {
          space();
          if (p_ >= end_ || *p_ != '{') return false;
          ++p_;
          space();
          return true;
        }))
      return std::nullopt;
    if (!topObject(layout)) return std::nullopt;
    if (!unit([&] {
          space();
          return p_ == end_ && eof_;
        }))
      return std::nullopt;
    return layout;
  }

 private:
  // Runs scan from the current position; when it fails at the end of the window and more text
  // can come, keeps the unit's text, reads more and runs it again.
  template <typename Scan>
  bool unit(Scan scan) {
    for (;;) {
      const char* start = p_;
      if (scan()) return true;
      if (p_ < end_ || eof_) return false;
      p_ = start;
      if (!refill()) return false;
    }
  }

  // Moves the unit that starts at p_ to the front of the buffer, growing it when the unit fills
  // half of it, and reads more behind it.
  bool refill() {
    const std::size_t kept = static_cast<std::size_t>(end_ - p_);
    if (kept > buffer_.size() / 2) {
      std::string grown(buffer_.size() * 2, '\0');
      std::memcpy(grown.data(), p_, kept);
      buffer_.swap(grown);
    } else {
      std::memmove(buffer_.data(), p_, kept);
    }
    std::size_t filled = kept;
    while (filled < buffer_.size() && !eof_) {
      const std::size_t got = read_(buffer_.data() + filled, buffer_.size() - filled);
      if (got == 0) eof_ = true;
      filled += got;
    }
    p_ = buffer_.data();
    end_ = buffer_.data() + filled;
    return filled > kept || !eof_;
  }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool topObject(TranscriptLayout& layout) {
    bool empty = false;
    if (!unit([&] {
          space();
          if (p_ >= end_) return false;
          empty = *p_ == '}';
          if (empty) ++p_;
          return true;
        }))
      return false;
    if (empty) return true;
    for (;;) {
      std::string_view key;
      if (!unit([&] {
            space();
            const char* keyStart = p_;
            if (!string()) return false;
            key = std::string_view(keyStart + 1, static_cast<std::size_t>(p_ - keyStart - 2));
            space();
            if (p_ >= end_ || *p_ != ':') return false;
            ++p_;
            space();
            return p_ < end_;
          }))
        return false;
      QByteArray* slot = nullptr;
      if (key == "chatlab") {
        if (layout.hasChatlab) return false;  // which of two a reader keeps is not ours to guess
        layout.hasChatlab = true;
      } else if (key == "meta" || key == "members") {
        slot = key == "meta" ? &layout.meta : &layout.members;
        if (!slot->isEmpty()) return false;
      } else if (key == "messages") {
        if (layout.hasMessages) return false;
        layout.hasMessages = true;
      }
      if (key == "messages" && *p_ == '[') {
        layout.messagesAreArray = true;
        if (!messageArray(layout)) return false;
      } else {
        const char* valueStart = nullptr;
        if (!unit([&] {
              valueStart = p_;
              if (!value(1)) return false;
              space();
              return p_ < end_;  // a number is whole only once what follows it is in
            }))
          return false;
        if (slot) *slot = QByteArray(valueStart, p_ - valueStart);
      }
      bool more = false;
      if (!unit([&] {
            space();
            if (p_ >= end_ || (*p_ != ',' && *p_ != '}')) return false;
            more = *p_++ == ',';
            return true;
          }))
        return false;
      if (!more) return true;
    }
  }

  bool messageArray(TranscriptLayout& layout) {
    ++p_;  // '['
    bool empty = false;
    if (!unit([&] {
          space();
          if (p_ >= end_) return false;
          empty = *p_ == ']';
          if (empty) ++p_;
          return true;
        }))
      return false;
    if (empty) return true;
    for (;;) {
      bool more = false;
      const char* start = nullptr;
      if (!unit([&] {
            space();
            start = p_;
            if (!value(2)) return false;
            const char* stop = p_;
            space();
            if (p_ >= end_ || (*p_ != ',' && *p_ != ']')) return false;
            more = *p_ == ',';
            p_ = stop;
            return true;
          }))
        return false;
      if (*start != '{') layout.messagesAreObjects = false;
      ++layout.messageCount;
      if (onMessage_) onMessage_(std::string_view(start, static_cast<std::size_t>(p_ - start)));
      space();
      ++p_;
      if (!more) return true;
    }
  }

  bool value(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return container(depth, '}', true);
      case '[': return container(depth, ']', false);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool container(int depth, char close, bool object) {
    if (depth >= 256) return false;
    ++p_;
    space();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      space();
      if (object) {
        if (!string()) return false;
        space();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        space();
      }
      if (!value(depth + 1)) return false;
      space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == close) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < n) {
      if (std::memcmp(p_, word, static_cast<std::size_t>(end_ - p_)) == 0) p_ = end_;  // may go on
      return false;
    }
    if (std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || !digit(*p_)) return false;
    if (*p_ == '0') ++p_;
    else
      while (p_ < end_ && digit(*p_)) ++p_;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ < end_ && digit(*p_)) ++p_;
      if (p_ == digits || p_ - digits > 2) return false;  // long exponents: left to a full parser
    }
    return p_ - start <= 64;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool unicodeEscape(unsigned& unit) {
    if (end_ - p_ < 4) {
      p_ = end_;  // may go on past the window
      return false;
    }
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(p_[i]);
      if (h < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  bool string() {
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    for (;;) {
      // Plain ASCII runs are the common case.
      while (p_ < end_ && static_cast<unsigned char>(*p_) >= 0x20 && static_cast<unsigned char>(*p_) < 0x80 &&
             *p_ != '"' && *p_ != '\\')
        ++p_;
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (p_ >= end_) return false;
        const char e = *p_++;
        if (e == 'u') {
          unsigned unit = 0;
          if (!unicodeEscape(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2) {
              p_ = end_;
              return false;
            }
            if (p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!unicodeEscape(low) || low < 0xDC00 || low > 0xDFFF) return false;
          }
        } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
          return false;
        }
        continue;
      }
      if (!utf8()) return false;
    }
  }

  // One multi-byte UTF-8 sequence, strictly: no overlong forms, no surrogates, nothing above U+10FFFF.
  bool utf8() {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const std::ptrdiff_t left = end_ - p_;
    if (left < 4 && (s[0] & 0xC0) == 0xC0 && left < (s[0] >= 0xF0 ? 4 : s[0] >= 0xE0 ? 3 : 2)) {
      p_ = end_;  // a sequence cut by the window's end
      return false;
    }
    const auto cont = [&](int i) { return i < left && (s[i] & 0xC0) == 0x80; };
    if (s[0] >= 0xC2 && s[0] <= 0xDF && cont(1)) {
      p_ += 2;
      return true;
    }
    if (s[0] >= 0xE0 && s[0] <= 0xEF && cont(1) && cont(2)) {
      if ((s[0] == 0xE0 && s[1] < 0xA0) || (s[0] == 0xED && s[1] >= 0xA0)) return false;
      p_ += 3;
      return true;
    }
    if (s[0] >= 0xF0 && s[0] <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      if ((s[0] == 0xF0 && s[1] < 0x90) || (s[0] == 0xF4 && s[1] >= 0x90)) return false;
      p_ += 4;
      return true;
    }
    return false;
  }

  const ReadSome& read_;
  const std::function<void(std::string_view)>& onMessage_;
  std::string buffer_;
  const char* p_;
  const char* end_;
  bool eof_ = false;
};

}  // namespace

std::optional<TranscriptLayout> scanTranscript(const ReadSome& read,
                                               const std::function<void(std::string_view)>& onMessage,
                                               std::size_t window) {
  Scanner scanner(read, onMessage, window);
  return scanner.run();
}

}  // namespace ostrane::chat
