#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform {

// The kinds of failure that the front door recognises anywhere in a chain of causes.
enum class ErrorKind {
  kPlain,      // any other failure
  kHttp,       // an HTTP status with a message ("Not Found", "Bad Gateway")
  kApiAnswer,  // a complete error answer: status and an already normalised message
  kNoRows,     // the record store's "no row" failure of a one-row query
};

// A failure value: a text, a kind, an HTTP status for kHttp and kApiAnswer, and the failure it
// wraps (its cause). Cheap to copy: the cause is shared.
//
// Thread safety: immutable after construction; safe to share.
class Error {
 public:
  // Returns a plain failure with `text`.
  static Error Plain(std::string text);
  // Returns an HTTP failure with `status` and `message` (as "Not Found"), optionally wrapping the
  // internal failure that led to it.
  static Error Http(int status, std::string message);
  static Error Http(int status, std::string message, Error cause);
  // Returns a complete error answer; the front door sends it as it stands.
  static Error ApiAnswer(int status, std::string message);
  // Returns the record store's failure for a one-row query that found no row.
  static Error NoRows();
  // Returns a plain failure whose text is `text` and whose cause is `cause`, the way a format
  // with %w wraps: the caller composes the text, usually "prefix: " + cause.text().
  static Error Wrapping(std::string text, Error cause);

  // Returns a plain failure "`prefix`: <this text>" wrapping this one.
  [[nodiscard]] Error Wrap(std::string_view prefix) const;

  ErrorKind kind() const { return kind_; }
  int status() const { return status_; }
  // The failure's own text (for kHttp the message).
  const std::string& text() const { return text_; }
  // The wrapped failure, or null.
  const Error* cause() const { return cause_.get(); }
  // Returns the first failure of `kind` in the chain that starts here, or null.
  const Error* Find(ErrorKind kind) const;
  // The text with the texts of causes that it does not already contain, joined by ": ".
  std::string FullText() const;

 private:
  Error(ErrorKind kind, int status, std::string text, std::shared_ptr<const Error> cause);

  ErrorKind kind_ = ErrorKind::kPlain;
  int status_ = 0;
  std::string text_;
  std::shared_ptr<const Error> cause_;
};

// The result of a fallible operation: a value or an Error.
template <class T>
using Result = tl::expected<T, Error>;
// The result of a fallible operation without a value.
using Status = Result<void>;

// Makes the failure side of a Result: `return Fail(Error::Plain("..."));`
inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }

// The text of the record store's no-row failure.
inline constexpr std::string_view kNoRowsText = "sql: no rows in result set";

}  // namespace platform
