#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The application's one error value: a user-visible text, either the engine's "error" text or one of
// the application's own. Its description is the text, unchanged.
class OstraneError : public std::exception {
 public:
  explicit OstraneError(QString error) : error(std::move(error)), utf8_(this->error.toUtf8()) {}
  const QString& errorDescription() const { return error; }
  const char* what() const noexcept override { return utf8_.constData(); }

  QString error;

 private:
  QByteArray utf8_;
};

// An answer that does not decode as the expected record. The description names what was wrong; it
// never quotes the answer (the start-up line holds the admin token).
class DecodeError : public std::exception {
 public:
  explicit DecodeError(QString description)
      : description(std::move(description)), utf8_(this->description.toUtf8()) {}
  const char* what() const noexcept override { return utf8_.constData(); }

  QString description;

 private:
  QByteArray utf8_;
};

// A failure of the network layer: refused connection, time-out, cancellation, a broken answer.
class TransportError : public std::exception {
 public:
  TransportError(int code, QString description)
      : code(code), description(std::move(description)), utf8_(this->description.toUtf8()) {}
  const char* what() const noexcept override { return utf8_.constData(); }

  int code;
  QString description;

 private:
  QByteArray utf8_;
};

// The user-visible description of any failure caught from the engine link.
QString describeFailure(const std::exception_ptr& failure);
