#include "platform/base/round.h"

#include <utility>
#include <vector>

namespace platform::round {
namespace {

struct ThreadRound {
  std::function<void(std::function<void()>)> post;
  std::vector<std::function<void()>> finishing;
  bool end_pending = false;
};

ThreadRound& This() {
  thread_local ThreadRound round;
  return round;
}

}  // namespace

void Join(std::function<void(std::function<void()>)> post) { This().post = std::move(post); }

void Leave() {
  End();
  This().post = nullptr;
}

bool Joined() { return static_cast<bool>(This().post); }

void AtEnd(std::function<void()> finish) {
  ThreadRound& round = This();
  if (!round.post) {
    finish();  // no round to wait for
    return;
  }
  round.finishing.push_back(std::move(finish));
  if (round.end_pending) return;
  round.end_pending = true;
  round.post([] { End(); });
}

bool EndPending() { return This().end_pending; }

void End() {
  ThreadRound& round = This();
  round.end_pending = false;
  // A finishing function may register work for the next round: it is taken from a fresh list.
  std::vector<std::function<void()>> finishing;
  finishing.swap(round.finishing);
  for (auto& finish : finishing) finish();
}

}  // namespace platform::round
