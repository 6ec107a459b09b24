// Reading and rewriting the agent platform's JSON files. Documents are sorted by member name
// and printed with two-space indentation and no final line break.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace base {

using common::Json;
using common::write_json_atomic;

// Sets `value` under the path of member names (each taken literally), inserting empty objects
// where members are missing. False, with the document unchanged, when the path is empty, the
// root is not an object or a member along the way is not an object.
bool set_json_path(Json& root, const std::vector<std::string>& keys, Json value);

// The member `key` of `parent` as an object, inserted empty when absent; null when `parent`
// is not an object or the member holds another kind of value.
Json* object_member(Json& parent, std::string_view key);
// The member when present, else null; `parent` of any kind.
Json* find_member(Json& parent, std::string_view key);
const Json* find_member(const Json& parent, std::string_view key);
// Walks object members; null when one is missing or a step is not an object.
const Json* find_path(const Json& root, const std::vector<std::string>& keys);
// Whether `list` is an array holding the string `text`.
bool holds_string(const Json* list, std::string_view text);

enum class ReadState { Ok, Missing, Unreadable, Invalid };

struct JsonFile {
  ReadState state = ReadState::Missing;
  Json doc;
  std::string text;   // the file's content when it could be read
  std::string error;  // the reader's or parser's message ("... at line L column C")
};

// Reads and parses a whole file through read_agent_file (no link, regular files only, at most
// `max_bytes`): standard JSON only, nesting up to 128 levels; a refused file and text that is
// not UTF-8 count as unreadable, with the reason in `error`.
JsonFile read_json_file(const std::filesystem::path& path);
JsonFile read_json_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Keeps an unparsable file's bytes as "<name>.corrupt-<UTC time>" beside it (once per
// distinct content), so no later rewrite can lose what the user had. The copy's path, or
// nothing when it could not be made. Earlier copies are compared only when they are regular
// files no larger than `text` (a pipe, a link or a huge file is skipped with a log line); call
// it outside update_agent_config, whose lock every config command waits on.
std::optional<std::filesystem::path> keep_dated_copy(const std::filesystem::path& path,
                                                     std::string_view text);

// What a change to the agent's config asks for: nothing, `file.doc` or `file.text` written.
enum class ConfigWrite { Keep, Doc, Text };
using AgentConfigChange = std::function<common::Result<ConfigWrite>(JsonFile& file)>;

// The one read-modify-write of the agent's config (every change the app makes goes here, so
// two never interleave): under a process mutex and an flock on "agent-config.lock" in the
// app's data folder it reads the config through read_json_file and calls `change` with what
// was read (state Ok, Missing or Invalid). A file that cannot be read (a link, a pipe, too
// large) is an error: `change` is not called and nothing is written. The write goes through
// write_json_atomic, mode 0600 (the file holds tokens). Returns what was written. Not
// re-entrant: a change must not call it again.
common::Result<ConfigWrite> update_agent_config(const AgentConfigChange& change);

// update_agent_config for a command that edits the config's object and always writes it; its
// errors are the texts the pages show: "Failed to read config: ...", "Failed to parse config:
// ...", `not_object` (a root of another kind), the change's own, "Failed to write config: ...".
common::Status edit_agent_config(const std::function<common::Status(Json&)>& change,
                                 std::string_view not_object = "config is not an object");

}  // namespace base
