#pragma once
// The fields the ChatLab import reads from one message, taken straight from the message's JSON text:
// no document is built and text stays the UTF-8 it was written in. Answers as a full JSON parser
// would for the keys it reads: escapes decoded, the last of repeated keys wins, numbers as doubles.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace ostrane::chat {

// One value the import reads: its JSON type and, for text, its UTF-8 bytes.
class FieldValue {
 public:
  enum Kind : unsigned char { absent, text, number, other };

  Kind kind() const { return kind_; }
  bool isText() const { return kind_ == text; }
  bool isNumber() const { return kind_ == number; }
  // The decoded text; valid while the message text it was read from is.
  std::string_view utf8() const { return escaped_ ? std::string_view(decoded_) : raw_; }
  double toNumber() const { return number_; }

  void setText(std::string_view utf8);  // a copy of text that is already decoded
  void setNumber(double value);
  void setOther();
  void clear() { kind_ = absent; }

 private:
  friend class MessageReader;
  Kind kind_ = absent;
  bool escaped_ = false;
  std::string_view raw_;
  std::string decoded_;  // the text when it had escapes; its room is kept from message to message
  double number_ = 0;
};

struct MessageFields {
  FieldValue sender, timestamp, type, content, platformMessageId, accountName, filePath;

  // Each field under its JSON key.
  std::array<std::pair<std::string_view, FieldValue*>, 7> byName() {
    return {{{"sender", &sender},
             {"timestamp", &timestamp},
             {"type", &type},
             {"content", &content},
             {"platformMessageId", &platformMessageId},
             {"accountName", &accountName},
             {"filePath", &filePath}}};
  }
};

// Reads one message object's JSON text into fields (every field is reset first). False when the
// text is not one strict, well-formed JSON object or nests deeper than 256: the import then leaves
// the message to Qt's parser, which also takes the lax forms it accepts.
bool readMessageFields(std::string_view json, MessageFields& fields);

}  // namespace ostrane::chat
