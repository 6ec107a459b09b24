/*
 * Keeps one process-wide record of granted save paths and a first-in, first-out queue of scripted
 * dialog answers. Every function takes the same lock, so grants and answers can be added and read
 * from any thread.
 */
#include "base/dialog_grants.h"

#include <deque>
#include <mutex>
#include <set>

namespace base {

namespace {

struct Grants {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
  std::deque<common::Json> answers;
};

Grants& grants() {
  static Grants g;
  return g;
}

}  // namespace

void grant_save_path(const std::filesystem::path& path) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  // Paths are stored and looked up lexically normalized, so "a/./b" and "a/b" match. Links are not
  // resolved.
  g.paths.insert(path.lexically_normal());
}

bool is_granted_save_path(const std::filesystem::path& path) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  return g.paths.contains(path.lexically_normal());
}

void queue_dialog_answer(common::Json answer) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  g.answers.push_back(std::move(answer));
}

std::optional<common::Json> take_dialog_answer() {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  // An empty queue gives nothing, and the caller then shows a real dialog.
  if (g.answers.empty()) return std::nullopt;
  auto answer = std::move(g.answers.front());
  g.answers.pop_front();
  return answer;
}

}  // namespace base
