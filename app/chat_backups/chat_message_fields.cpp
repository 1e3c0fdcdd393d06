/*
 * Reads one message in a single forward pass over its text, writing the values of known keys
 * straight into the caller's fields. readMessageFields resets the fields and runs MessageReader,
 * whose object() sends a known key's value to value() and steps over others with skip(), which
 * still checks their form. All the reader's methods share one cursor and leave it just past what
 * they accepted. Text without escapes stays a view into the message, so the message's bytes must
 * outlive the fields read from it.
 */
#include "app/chat_backups/chat_message_fields.hpp"

#include <charconv>
#include <cstring>

namespace ostrane::chat {

// Marking the text as escaped makes utf8() answer from the field's own copy, so it does not depend
// on any message staying alive.
void FieldValue::setText(std::string_view utf8) {
  kind_ = text;
  escaped_ = true;
  decoded_.assign(utf8);
}

void FieldValue::setNumber(double value) {
  kind_ = number;
  number_ = value;
}

// Only the kind changes: earlier text or an earlier number stays behind, so check the kind before
// reading either.
void FieldValue::setOther() { kind_ = other; }

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the code point into six-bit groups behind a lead byte that tells the length. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

// A single pass over the object's text. Text bytes are taken as they are: the export scan has
// already checked that the whole file is strict UTF-8.
class MessageReader {
 public:
  explicit MessageReader(std::string_view json) : p_(json.data()), end_(json.data() + json.size()) {}

  bool object(MessageFields& fields) {
    space();
    if (p_ >= end_ || *p_ != '{') return false;
    ++p_;
    space();
    // An empty object is accepted only here. After a comma the loop demands another key, so a
    // trailing comma is refused.
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return rest();
    }
    for (;;) {
      space();
      std::string_view key;
      if (!keyText(key)) return false;
      space();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      space();
      FieldValue* field = slot(fields, key);
      if (field ? !value(*field) : !skip(1)) return false;
      space();
      if (p_ < end_ && *p_ == ',') {
        ++p_;
        continue;
      }
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return rest();
      }
      return false;
    }
  }

 private:
  static FieldValue* slot(MessageFields& fields, std::string_view key) {
    for (const auto& [name, field] : fields.byName())
      if (key == name) return field;
    return nullptr;
  }

  // Only white space may follow the closing brace; anything else makes the whole read fail.
  bool rest() {
    space();
    return p_ == end_;
  }

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool keyText(std::string_view& key) {
    bool escaped = false;
    const char* start = p_ + 1;
    if (!string(&keyBuffer_, escaped)) return false;
    // The cursor is already past the closing quote, hence the -1: for "type" the view covers 4
    // bytes. An escaped key lives in keyBuffer_, which the next key overwrites, so it must be
    // looked up before then.
    key = escaped ? std::string_view(keyBuffer_)
                  : std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
    return true;
  }

  // A value read into a field: a later repeat of the key replaces it whole.
  bool value(FieldValue& field) {
    if (p_ >= end_) return false;
    if (*p_ == '"') {
      const char* start = p_ + 1;
      bool escaped = false;
      if (!string(&field.decoded_, escaped)) return false;
      field.kind_ = FieldValue::text;
      field.escaped_ = escaped;
      field.raw_ = std::string_view(start, static_cast<std::size_t>(p_ - 1 - start));
      return true;
    }
    if (*p_ == '-' || digit(*p_)) {
      double number = 0;
      // The local variable hides the method of the same name, so the call needs this->. The field
      // is changed only once the number has been accepted.
      if (!this->number(&number)) return false;
      field.setNumber(number);
      return true;
    }
    if (!skip(1)) return false;
    // true, false, null, arrays and objects all end here, so a key given as null is "other" and
    // not "absent".
    field.setOther();
    return true;
  }

  // Steps over any value, checking its form.
  bool skip(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        bool escaped = false;
        return string(nullptr, escaped);
      }
      case '{': return container(depth, '}', true);
      case '[': return container(depth, ']', false);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(nullptr);
    }
  }

  bool container(int depth, char close, bool isObject) {
    // The depth starts at 1 for a container that is a field's direct value, so 256 nested arrays
    // pass and a 257th is refused. This also bounds the recursion between skip() and container().
    if (depth > 256) return false;
    ++p_;
    space();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      space();
      if (isObject) {
        bool escaped = false;
        if (!string(nullptr, escaped)) return false;
        space();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        space();
      }
      if (!skip(depth + 1)) return false;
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
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // A JSON number; its value when asked for.
  bool number(double* out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || !digit(*p_)) return false;
    // A leading zero stands alone: in 01 the scan stops before the 1, and the caller refuses it
    // because it is neither a comma nor a closing bracket.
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
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (!out) return true;
    const auto [stop, ec] = std::from_chars(start, p_, *out);
    // Out of a double's range: a full parser refuses the text too.
    if (ec != std::errc() || stop != p_) return false;
    return true;
  }

  bool hex4(unsigned& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexDigit(p_[i]);
      if (h < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // A string from its opening quote; with `decoded` given and escapes present, its decoded text
  // goes there and `escaped` is set. Lone surrogates are refused, as the scan refuses them.
  bool string(std::string* decoded, bool& escaped) {
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    const char* run = p_;
    escaped = false;
    if (decoded) decoded->clear();
    for (;;) {
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      // The cast matters where char is signed: bytes of multi-byte UTF-8 would be negative there
      // and pass for control characters.
      if (p_ >= end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_ == '"') {
        // Without escapes nothing is copied and decoded stays empty; the caller then uses a view
        // of the source text.
        if (escaped && decoded) decoded->append(run, static_cast<std::size_t>(p_ - run));
        ++p_;
        return true;
      }
      if (decoded) decoded->append(run, static_cast<std::size_t>(p_ - run));
      escaped = true;
      if (++p_ >= end_) return false;
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xDC00 && code <= 0xDFFF) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each surrogate half carries ten bits. D83D followed by DE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          if (decoded) appendUtf8(*decoded, code);
          break;
        }
        default: return false;
      }
      if (plain && decoded) decoded->push_back(plain);
      run = p_;
    }
  }

  const char* p_;
  const char* end_;
  std::string keyBuffer_;
};

bool readMessageFields(std::string_view json, MessageFields& fields) {
  // Fields keep their values between messages, so without this reset a missing key would show the
  // previous message's value. After a false result, keys read before the failure may still be set.
  for (const auto& [name, field] : fields.byName()) field->clear();
  MessageReader reader(json);
  return reader.object(fields);
}

}  // namespace ostrane::chat
