#include "platform/http/request_context.h"

#include <utility>

#include "platform/http/field_selection.h"
#include "platform/http/json_answer.h"
#include "platform/http/query_string.h"

namespace platform::http {

namespace {

constexpr std::string_view kContentType = "Content-Type";

Error AlreadyStarted() { return Error::Plain("http: the answer has already been started"); }

}  // namespace

RequestContext::RequestContext(Request request) : request_(std::move(request)) {}

void RequestContext::ParseQueryOnce() {
  if (!query_) query_ = ParseQuery(request_.raw_query);
}

std::string_view RequestContext::QueryValue(std::string_view name) {
  ParseQueryOnce();
  const auto it = query_->find(name);
  if (it == query_->end() || it->second.empty()) return {};
  return it->second.front();
}

const QueryValues& RequestContext::Query() {
  ParseQueryOnce();
  return *query_;
}

bool RequestContext::HasQueryName(std::string_view name) {
  ParseQueryOnce();
  return query_->find(name) != query_->end();
}

std::string RequestContext::QueryValuesText() { return http::QueryValuesText(Query()); }

std::string_view RequestContext::PathValue(std::string_view name) const {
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
  if (!response_.headers.Has(kContentType)) {
    response_.headers.Set(kContentType, "text/plain; charset=UTF-8");
  }
  response_.status = status;
  response_.body.clear();
  response_.body.emplace_back(std::move(body));
  response_.started = true;
  return {};
}

Status RequestContext::Json(int status, const boost::json::value& value) {
  if (response_.started) return Fail(AlreadyStarted());
  const bool pretty = HasQueryName("pretty");
  const std::string_view fields = QueryValue("fields");
  std::string text;
  if (!fields.empty() && status >= 200 && status <= 299) {
    // The selection is made before anything is written, so that its failure leaves no answer.
    Result<boost::json::value> selected = SelectFields(value, fields);
    if (!selected) return Fail(selected.error());
    text = WriteJson(*selected, pretty);
  } else {
    text = WriteJson(value, pretty);
  }
  text += '\n';
  if (!response_.headers.Has(kContentType)) {
    response_.headers.Set(kContentType, "application/json; charset=UTF-8");
  }
  response_.status = status;
  response_.body.clear();
  response_.body.emplace_back(std::move(text));
  response_.started = true;
  return {};
}

}  // namespace platform::http
