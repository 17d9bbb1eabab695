/*
 * Builds failure values and walks their chains of causes. The factories share one private
 * constructor; those given a cause move it into a shared const object, so copies of an Error point
 * at the same chain. Find and FullText follow that chain from the outermost failure inwards.
 */
#include "platform/base/error.h"

#include <utility>

namespace platform {

Error::Error(ErrorKind kind, int status, std::string text, std::shared_ptr<const Error> cause)
    : kind_(kind), status_(status), text_(std::move(text)), cause_(std::move(cause)) {}

Error Error::Plain(std::string text) { return Error(ErrorKind::kPlain, 0, std::move(text), {}); }

Error Error::Http(int status, std::string message) {
  return Error(ErrorKind::kHttp, status, std::move(message), {});
}

Error Error::Http(int status, std::string message, Error cause) {
  return Error(ErrorKind::kHttp, status, std::move(message),
               std::make_shared<const Error>(std::move(cause)));
}

Error Error::ApiAnswer(int status, std::string message) {
  return Error(ErrorKind::kApiAnswer, status, std::move(message), {});
}

Error Error::NoRows() { return Error(ErrorKind::kNoRows, 0, std::string(kNoRowsText), {}); }

Error Error::Wrapping(std::string text, Error cause) {
  return Error(ErrorKind::kPlain, 0, std::move(text),
               std::make_shared<const Error>(std::move(cause)));
}

// The result is plain with status 0, whatever this failure's kind: the HTTP status of a wrapped
// 404 is reached through Find.
Error Error::Wrap(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += text_;
  return Wrapping(std::move(text), *this);
}

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return e;
  }
  return nullptr;
}

std::string Error::FullText() const {
  std::string text = text_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    // A wrapping text usually contains its cause's text already (%w); add only what is new.
    if (text.find(e->text()) == std::string::npos) {
      // The search covers causes added earlier too, so a repeated text appears once, and an empty
      // one adds nothing.
      text += ": ";
      text += e->text();
    }
  }
  return text;
}

}  // namespace platform
