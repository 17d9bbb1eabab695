/*
 * Keeps the state of one request and starts its answer. The query accessors share one parsed copy,
 * made on first use. Text and Json both refuse a second answer and otherwise finish in
 * StartAnswer, which sets the `started` flag they check.
 */
#include "platform/http/request_context.h"

#include <utility>

#include "platform/http/field_selection.h"
#include "platform/http/json_answer.h"
#include "platform/http/query_string.h"

namespace platform::http {

namespace {

constexpr std::string_view kContentType = "Content-Type";

Error AlreadyStarted() { return Error::Plain("http: the answer has already been started"); }

// Starts the answer with `body`; a Content-Type a handler set already wins over `content_type`.
void StartAnswer(Response& response, int status, std::string_view content_type, std::string body) {
  if (!response.headers.Has(kContentType)) {
    response.headers.Set(kContentType, std::string(content_type));
  }
  response.status = status;
  // Leaves the body as exactly one piece, whatever a handler put there before.
  response.body.clear();
  response.body.emplace_back(std::move(body));
  response.started = true;
}

}  // namespace

RequestContext::RequestContext(Request request) : request_(std::move(request)) {}

void RequestContext::ParseQueryOnce() {
  // The parsed copy is never refreshed, so a change to raw_query through mutable_request after the
  // first use has no effect on it.
  if (!query_) query_ = ParseQuery(request_.raw_query);
}

// The returned view points into the stored query values, so it must not outlive the context.
std::string_view RequestContext::QueryValue(std::string_view name) {
  ParseQueryOnce();
  const std::string* value = query_->First(name);
  return value == nullptr ? std::string_view() : std::string_view(*value);
}

const QueryValues& RequestContext::Query() {
  ParseQueryOnce();
  return *query_;
}

bool RequestContext::HasQueryName(std::string_view name) {
  ParseQueryOnce();
  return query_->Has(name);
}

// The http:: prefix is needed because this member's name hides the free function.
std::string RequestContext::QueryValuesText() { return http::QueryValuesText(Query()); }

std::string_view RequestContext::PathValue(std::string_view name) const {
  // If a name occurs twice, the first pair wins.
  for (const auto& [key, value] : path_values_) {
    if (key == name) return value;
  }
  return {};
}

void RequestContext::SetPathValues(std::vector<std::pair<std::string, std::string>> values) {
  path_values_ = std::move(values);
}

Status RequestContext::Text(int status, std::string body) {
  if (response_.started) return Fail(AlreadyStarted());
  StartAnswer(response_, status, "text/plain; charset=UTF-8", std::move(body));
  return {};
}

Status RequestContext::Json(int status, const boost::json::value& value) {
  if (response_.started) return Fail(AlreadyStarted());
  // Only the name counts, so "pretty=0" indents as well.
  const bool pretty = HasQueryName("pretty");
  const std::string_view fields = QueryValue("fields");
  std::string text;
  // An error answer such as 400 is written whole even when `fields` is given, so a bad modifier
  // cannot make it fail.
  if (!fields.empty() && status >= 200 && status <= 299) {
    // The selection is made before anything is written, so that its failure leaves no answer.
    Result<boost::json::value> selected = SelectFields(value, fields);
    if (!selected) return Fail(selected.error());
    text = WriteJson(*selected, pretty);
  } else {
    text = WriteJson(value, pretty);
  }
  text += '\n';
  StartAnswer(response_, status, "application/json; charset=UTF-8", std::move(text));
  return {};
}

}  // namespace platform::http
