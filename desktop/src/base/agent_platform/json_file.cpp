#include "base/agent_platform/json_file.h"

#include <ctime>
#include <system_error>

#include "base/agent_platform/agent_paths.h"
#include "common/fs.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace base {

namespace fs = std::filesystem;

bool set_json_path(Json& root, const std::vector<std::string>& keys, Json value) {
  if (keys.empty() || !root.is_object()) return false;
  // Check the whole walk first, so a refusal leaves no empty objects behind.
  const Json* probe = &root;
  for (std::size_t i = 0; i + 1 < keys.size() && probe; ++i) {
    auto it = probe->find(keys[i]);
    if (it == probe->end()) {
      probe = nullptr;  // everything below is made fresh
    } else if (!it->is_object()) {
      return false;
    } else {
      probe = &*it;
    }
  }
  Json* cur = &root;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    auto it = cur->find(keys[i]);
    if (it == cur->end()) it = cur->emplace(keys[i], Json::object()).first;
    cur = &*it;
  }
  (*cur)[keys.back()] = std::move(value);
  return true;
}

Json* object_member(Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  if (it == parent.end()) it = parent.emplace(std::string(key), Json::object()).first;
  return it->is_object() ? &*it : nullptr;
}

Json* find_member(Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

const Json* find_member(const Json& parent, std::string_view key) {
  if (!parent.is_object()) return nullptr;
  auto it = parent.find(key);
  return it == parent.end() ? nullptr : &*it;
}

const Json* find_path(const Json& root, const std::vector<std::string>& keys) {
  const Json* cur = &root;
  for (const auto& key : keys) {
    cur = find_member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

bool holds_string(const Json* list, std::string_view text) {
  if (!list || !list->is_array()) return false;
  for (const auto& e : *list) {
    if (e.is_string() && e.get_ref<const std::string&>() == text) return true;
  }
  return false;
}

JsonFile read_json_file(const fs::path& path) {
  JsonFile file;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    file.state = ReadState::Missing;
    file.error = "not found";
    return file;
  }
  auto text = common::read_file(path);
  if (!text) {
    file.state = ReadState::Unreadable;
    file.error = common::chained_text(text.error());
    return file;
  }
  if (!common::is_valid_utf8(*text)) {
    file.state = ReadState::Unreadable;
    file.error = "not valid UTF-8";
    return file;
  }
  file.text = std::move(*text);
  if (auto err = common::strict_json::parse_value(file.text, file.doc)) {
    file.state = ReadState::Invalid;
    file.error = err->message();
    file.doc = Json();
    return file;
  }
  file.state = ReadState::Ok;
  return file;
}

std::optional<fs::path> keep_dated_copy(const fs::path& path, std::string_view text) {
  std::error_code ec;
  const std::string prefix = path.filename().string() + ".corrupt-";
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    auto kept = common::read_file(entry.path());
    if (kept && *kept == text) return entry.path();
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path copy = path;
  copy.replace_filename(prefix + stamp);
  for (int n = 1; fs::exists(copy, ec); ++n) {
    copy.replace_filename(prefix + stamp + "-" + std::to_string(n));
  }
  if (!common::write_file_atomic(copy, text, common::kSecretFileMode)) return std::nullopt;
  return copy;
}

common::Status write_agent_config(const Json& doc) {
  return write_json_atomic(agent_config_path(), doc, common::kSecretFileMode);
}

}  // namespace base
