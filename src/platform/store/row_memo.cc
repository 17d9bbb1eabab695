#include "platform/store/row_memo.h"

#include <charconv>
#include <cstring>

namespace platform::store {
namespace {

// Appends `value` to `key` with its type first, so that 1, 1.0 and "1" differ.
void AppendValue(std::string& key, const Value& value) {
  char digits[32];
  if (std::holds_alternative<std::nullptr_t>(value)) {
    key += 'n';
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    key += 'i';
    key.append(digits, std::to_chars(digits, digits + sizeof digits, *i).ptr);
    key += ';';  // the digits' end: 1 then a name of 21 bytes is not 12 then a name of 1
  } else if (const auto* d = std::get_if<double>(&value)) {
    // The bits, not a decimal form: every double its own key.
    key += 'd';
    char bits[sizeof(double)];
    std::memcpy(bits, d, sizeof bits);
    key.append(bits, sizeof bits);
  } else {
    const auto& s = std::get<std::string>(value);
    key += 's';
    key.append(digits, std::to_chars(digits, digits + sizeof digits, s.size()).ptr);
    key += ':';
    key += s;
  }
}

std::size_t BytesOf(const std::string& key, const std::optional<Row>& row) {
  std::size_t bytes = key.size() + 64;
  if (!row) return bytes;
  for (const std::string& column : row->columns) bytes += column.size() + sizeof(std::string);
  for (const Value& value : row->values) {
    bytes += sizeof(Value);
    if (const auto* s = std::get_if<std::string>(&value)) bytes += s->size();
  }
  return bytes;
}

}  // namespace

bool MemoBudget::TryTake(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > max_bytes_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MemoBudget::Give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

void RowMemo::Begin(std::int64_t version) {
  if (version != version_) Clear();
  version_ = version;
}

void RowMemo::MakeKey(std::string_view sql, const Params& params) {
  // Texts carry their length, so no parameter value can pass for the end of another.
  key_.clear();
  char digits[32];
  key_.append(digits, std::to_chars(digits, digits + sizeof digits, sql.size()).ptr);
  key_ += ':';
  key_ += sql;
  for (const auto& [name, value] : params) {
    key_.append(digits, std::to_chars(digits, digits + sizeof digits, name.size()).ptr);
    key_ += ':';
    key_ += name;
    AppendValue(key_, value);
  }
}

const std::optional<Row>* RowMemo::Find(std::string_view sql, const Params& params) {
  if (rows_.empty()) return nullptr;
  MakeKey(sql, params);
  auto found = rows_.find(key_);
  if (found == rows_.end()) return nullptr;
  ++answered_;
  return &found->second;
}

void RowMemo::Keep(std::string_view sql, const Params& params, const std::optional<Row>& row) {
  if (resting_ > 0) {
    --resting_;
    return;
  }
  MakeKey(sql, params);
  const std::size_t bytes = BytesOf(key_, row);
  if (bytes > kMaxBytes) return;
  if (bytes_ + bytes > kMaxBytes) {
    const std::size_t held = rows_.size();
    const bool paid = answered_ >= held;
    Clear();
    if (!paid) {
      resting_ = held * kRestPerRow;
      return;
    }
  }
  // The other memos of the pool hold the rest of the budget: this row is looked up anew.
  if (budget_ != nullptr && !budget_->TryTake(bytes)) return;
  if (rows_.try_emplace(key_, row).second) {
    bytes_ += bytes;
  } else if (budget_ != nullptr) {
    budget_->Give(bytes);
  }
}

void RowMemo::Clear() {
  if (budget_ != nullptr) budget_->Give(bytes_);
  rows_.clear();
  bytes_ = 0;
  answered_ = 0;
}

}  // namespace platform::store
