#include "app/chat_backups/chat_transcript_scan.hpp"

#include <QJsonParseError>
#include <QString>

#include <algorithm>
#include <cstring>
#include <string>

namespace ostrane::chat {

namespace {

using Code = QJsonParseError::ParseError;

QString sizeText(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  if (bytes >= mib && bytes % mib == 0) return QString::number(bytes / mib) + QStringLiteral(" MiB");
  return QString::number(bytes) + QStringLiteral(" 字节");
}

// A top-level key, decoded only as far as telling the keys the import reads apart from others.
struct Key {
  char text[16];
  std::size_t size = 0;
  bool other = false;  // holds a character none of those keys has, or is longer than any
  void push(unsigned code) {
    if (code >= 0x80 || size == sizeof text) other = true;
    else text[size++] = static_cast<char>(code);
  }
  bool is(std::string_view name) const { return !other && std::string_view(text, size) == name; }
};

// The messages of one "messages" array.
struct MessageList {
  std::size_t count = 0;
  bool objects = true;
  bool importing = false;
};

// Mirrors Qt's JSON parser step by step (its tokens, its checks, its error for each way text can
// fail, its nesting limit), so that an export is accepted or refused exactly as the full parser
// would do it; only the text kept differs.
class Parser {
 public:
  Parser(const ReadSome& read, const TranscriptBounds& bounds, std::size_t importKey,
         const std::function<void(std::string_view)>& onMessage)
      : read_(read), bounds_(bounds), importKey_(importKey), onMessage_(onMessage) {
    buffer_.resize(std::max<std::size_t>(bounds.window, 8));
    p_ = end_ = buffer_.data();
  }

  TranscriptLayout run() {
    static constexpr unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    if (have(4) == 4 && std::memcmp(p_, bom, 3) == 0) p_ += 3;
    const char token = nextToken();
    if (token != '[' && token != '{') fail(QJsonParseError::IllegalValue);
    if (token == '[') {
      array(1, nullptr);
    } else {
      layout_.isObject = true;
      object(1, true);
    }
    if (eatSpace()) fail(QJsonParseError::GarbageAtEnd);
    return std::move(layout_);
  }

 private:
  static constexpr int nestingLimit = 1024;

  [[noreturn]] static void fail(Code code) {
    QJsonParseError error{};
    error.error = code;
    throw TranscriptSyntaxError(error.errorString());
  }

  enum class Part { message, meta, members, number };

  [[noreturn]] void tooLong(Part part) const {
    static const char* const names[] = {"一条消息", "“meta”", "“members”", "一个数字"};
    throw OstraneError(QStringLiteral("聊天导出中的") + QString::fromUtf8(names[static_cast<int>(part)]) +
                       QStringLiteral("超过 ") + sizeText(bounds_.part) +
                       QStringLiteral(" 的上限，无法导入"));
  }

  // Reads more text behind the part not taken yet; false at the end of the text.
  bool refill() {
    if (eof_) return false;
    if (capturing_) {
      captured_.append(captureFrom_, static_cast<std::size_t>(p_ - captureFrom_));
      spilled_ = true;
      if (captured_.size() > bounds_.part) tooLong(capturePart_);
    }
    const std::size_t kept = static_cast<std::size_t>(end_ - p_);
    std::memmove(buffer_.data(), p_, kept);
    std::size_t filled = kept;
    while (filled < buffer_.size() && !eof_) {
      const std::size_t got = read_(buffer_.data() + filled, buffer_.size() - filled);
      if (got == 0) eof_ = true;
      filled += got;
    }
    p_ = captureFrom_ = buffer_.data();
    end_ = buffer_.data() + filled;
    return filled > kept;
  }

  bool more() { return p_ < end_ || refill(); }

  // Makes n bytes from p_ available unless the text ends first; answers how many are.
  std::size_t have(std::size_t n) {
    while (static_cast<std::size_t>(end_ - p_) < n && refill()) {
    }
    return std::min(n, static_cast<std::size_t>(end_ - p_));
  }

  void beginCapture(Part part) {
    capturing_ = true;
    spilled_ = false;
    captured_.clear();
    captureFrom_ = p_;
    capturePart_ = part;
  }

  // The text since beginCapture(): in the window when it fits there, else put together.
  std::string_view endCapture() {
    capturing_ = false;
    const auto tail = static_cast<std::size_t>(p_ - captureFrom_);
    if (!spilled_) {
      if (tail > bounds_.part) tooLong(capturePart_);
      return std::string_view(captureFrom_, tail);
    }
    captured_.append(captureFrom_, tail);
    if (captured_.size() > bounds_.part) tooLong(capturePart_);
    return captured_;
  }

  bool eatSpace() {
    for (;;) {
      while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
      if (p_ < end_) return true;
      if (!refill()) return false;
    }
  }

  char nextToken() {
    if (!eatSpace()) return 0;
    const char c = *p_++;
    switch (c) {
      case '[':
      case '{':
      case ':':
      case ',':
      case ']':
      case '}':
      case '"': return c;
      default: return 0;
    }
  }

  void object(int level, bool top) {
    if (level > nestingLimit) fail(QJsonParseError::DeepNesting);
    char token = nextToken();
    while (token == '"') {
      member(level, top);
      token = nextToken();
      if (token != ',') break;
      token = nextToken();
      if (token == '}') fail(QJsonParseError::MissingObject);
    }
    if (token != '}') fail(QJsonParseError::UnterminatedObject);
  }

  void member(int level, bool top) {
    Key key;
    string(top ? &key : nullptr);
    if (nextToken() != ':') fail(QJsonParseError::MissingNameSeparator);
    if (!eatSpace()) fail(QJsonParseError::UnterminatedObject);
    if (!top) {
      value(level + 1);
      return;
    }
    if (key.is("chatlab")) {
      layout_.hasChatlab = true;
    } else if ((key.is("meta") || key.is("members")) && bounds_.keepParts) {
      const bool meta = key.is("meta");
      beginCapture(meta ? Part::meta : Part::members);
      value(level + 1);
      const std::string_view text = endCapture();
      (meta ? layout_.meta : layout_.members) = QByteArray(text.data(), static_cast<qsizetype>(text.size()));
      return;
    } else if (key.is("messages")) {
      MessageList list;
      list.importing = ++layout_.messagesKeys == importKey_;
      const bool isArray = *p_ == '[';
      if (isArray) {
        ++p_;
        array(level + 1, &list);
      } else {
        value(level + 1);
      }
      layout_.messagesAreArray = isArray;
      layout_.messagesAreObjects = list.objects;
      layout_.messageCount = list.count;
      return;
    }
    value(level + 1);
  }

  void array(int level, MessageList* messages) {
    if (level > nestingLimit) fail(QJsonParseError::DeepNesting);
    if (!eatSpace()) fail(QJsonParseError::UnterminatedArray);
    if (*p_ == ']') {
      ++p_;
      return;
    }
    for (;;) {
      if (!eatSpace()) fail(QJsonParseError::UnterminatedArray);
      if (messages) {
        ++messages->count;
        if (*p_ != '{') messages->objects = false;
        if (messages->importing) beginCapture(Part::message);
      }
      value(level + 1);
      if (messages && messages->importing && onMessage_) onMessage_(endCapture());
      const char token = nextToken();
      if (token == ']') return;
      if (token != ',')
        fail(eatSpace() ? QJsonParseError::MissingValueSeparator : QJsonParseError::UnterminatedArray);
    }
  }

  // A value whose first byte is in the window.
  void value(int level) {
    switch (*p_++) {
      case 'n': return literal("ull", 4);
      case 't': return literal("rue", 4);
      case 'f': return literal("alse", 5);
      case '"': return string(nullptr);
      case '[': return array(level, nullptr);
      case '{': return object(level, false);
      case ',': fail(QJsonParseError::IllegalValue);
      case '}':
      case ']': fail(QJsonParseError::MissingObject);
      default: --p_; return number();
    }
  }

  // The rest of a literal; Qt's parser wants `need` bytes after its first letter.
  void literal(const char* rest, std::size_t need) {
    if (have(need) < need) fail(QJsonParseError::IllegalValue);
    for (; *rest; ++rest)
      if (*p_++ != *rest) fail(QJsonParseError::IllegalValue);
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void numberChar() {
    number_.push_back(*p_++);
    if (number_.size() > bounds_.part) tooLong(Part::number);
  }

  // The characters Qt's parser takes as one number, from s; stops at e.
  struct NumberShape {
    std::size_t intDigits = 0, fractionDigits = 0;
    bool fraction = false, exponent = false, isInt = true;
  };
  static const char* numberEnd(const char* s, const char* e, NumberShape& shape) {
    if (s < e && *s == '-') ++s;
    if (s < e && *s == '0') {
      ++s;
      shape.intDigits = 1;
    } else {
      for (; s < e && digit(*s); ++s) ++shape.intDigits;
    }
    if (s < e && *s == '.') {
      shape.fraction = true;
      for (++s; s < e && digit(*s); ++s) {
        shape.isInt = shape.isInt && *s == '0';
        ++shape.fractionDigits;
      }
    }
    if (s < e && (*s == 'e' || *s == 'E')) {
      shape.exponent = true;
      shape.isInt = false;
      ++s;
      if (s < e && (*s == '-' || *s == '+')) ++s;
      while (s < e && digit(*s)) ++s;
    }
    return s;
  }

  // Qt's parser takes any run of the number's characters and lets its number conversion decide.
  void number() {
    NumberShape shape;
    const char* stop = numberEnd(p_, end_, shape);
    std::string_view text(p_, static_cast<std::size_t>(stop - p_));
    if (stop < end_ && text.size() <= bounds_.part) {
      p_ = stop;  // the whole number is in the window, and what follows it
    } else {
      // The number runs to the window's end: taken character by character.
      shape = NumberShape{};
      number_.clear();
      if (more() && *p_ == '-') numberChar();
      if (more() && *p_ == '0') {
        numberChar();
        shape.intDigits = 1;
      } else {
        for (; more() && digit(*p_); ++shape.intDigits) numberChar();
      }
      if (more() && *p_ == '.') {
        shape.fraction = true;
        numberChar();
        for (; more() && digit(*p_); ++shape.fractionDigits) {
          shape.isInt = shape.isInt && *p_ == '0';
          numberChar();
        }
      }
      if (more() && (*p_ == 'e' || *p_ == 'E')) {
        shape.exponent = true;
        shape.isInt = false;
        numberChar();
        if (more() && (*p_ == '-' || *p_ == '+')) numberChar();
        while (more() && digit(*p_)) numberChar();
      }
      if (!more()) fail(QJsonParseError::TerminationByNumber);
      text = number_;
    }
    // A plain decimal of modest length is always a finite, representable number.
    if (shape.intDigits > 0 && (!shape.fraction || shape.fractionDigits > 0) && !shape.exponent &&
        text.size() <= 200)
      return;
    const QByteArray bytes = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()));
    bool ok = false;
    if (shape.isInt) bytes.toLongLong(&ok);
    if (!ok) bytes.toDouble(&ok);
    if (!ok) fail(QJsonParseError::IllegalNumber);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A string after its opening quote. Qt's parser takes any character after a backslash but "u"
  // as itself, and reads a string that ends the text, or whose first backslash does, as
  // unterminated.
  void string(Key* key) {
    if (key) stringText<true>(key);
    else stringText<false>(nullptr);
  }

  template <bool keyed>
  void stringText(Key* key) {
    bool escaped = false;
    for (;;) {
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c >= 0x80) break;
        if constexpr (keyed) key->push(c);
        ++p_;
      }
      if (p_ == end_) {
        if (!refill()) fail(QJsonParseError::UnterminatedString);
        continue;
      }
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        if (!more()) fail(QJsonParseError::UnterminatedString);
        return;
      }
      if (c == '\\') {
        if (have(2) < 2)
          fail(escaped ? QJsonParseError::IllegalEscapeSequence : QJsonParseError::UnterminatedString);
        escaped = true;
        const char e = p_[1];
        p_ += 2;
        if (e == 'u') {
          if (have(4) < 4) fail(QJsonParseError::IllegalEscapeSequence);
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex(p_[i]);
            if (h < 0) fail(QJsonParseError::IllegalEscapeSequence);
            code = code * 16 + static_cast<unsigned>(h);
          }
          p_ += 4;
          if constexpr (keyed) key->push(code);
        } else if constexpr (keyed) {
          static constexpr std::string_view from = "bfnrt", to = "\b\f\n\r\t";
          const std::size_t at = from.find(e);
          key->push(at == std::string_view::npos ? static_cast<unsigned char>(e) : to[at]);
        }
        continue;
      }
      if (!utf8()) fail(QJsonParseError::IllegalUTF8String);
      if constexpr (keyed) key->push(c);
    }
  }

  // One multi-byte UTF-8 sequence, strictly: no overlong forms, no surrogates, nothing above U+10FFFF.
  bool utf8() {
    const std::size_t left = end_ - p_ >= 4 ? 4 : have(4);
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const auto cont = [&](std::size_t i) { return i < left && (s[i] & 0xC0) == 0x80; };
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
  const TranscriptBounds& bounds_;
  const std::size_t importKey_;
  const std::function<void(std::string_view)>& onMessage_;
  TranscriptLayout layout_;
  std::string buffer_;
  const char* p_;
  const char* end_;
  bool eof_ = false;
  // The part being kept: where it starts in the window, and what of it left the window.
  bool capturing_ = false;
  bool spilled_ = false;
  const char* captureFrom_ = nullptr;
  std::string captured_;
  Part capturePart_ = Part::message;
  std::string number_;
};

}  // namespace

TranscriptLayout scanTranscript(const ReadSome& read, const TranscriptBounds& bounds, std::size_t importKey,
                                const std::function<void(std::string_view)>& onMessage) {
  Parser parser(read, bounds, importKey, onMessage);
  return parser.run();
}

}  // namespace ostrane::chat
