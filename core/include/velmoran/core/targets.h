// Request targets: finding the path, host and command in params, path normal form, the
// inside-a-folder test and the APIs-only host list.
//
// Path normal form: canonical when the file system resolves the path; else the canonical form
// of its longest existing prefix, a link right after it followed (also a dangling one), and
// the rest cleaned lexically; "/" as the only separator. Paths in Windows form (a drive letter, or
// backslashes) are lower-cased; on Linux other paths keep their case, since the file system
// tells "/home/u/WS" and "/home/u/ws" apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "velmoran/core/records.h"

namespace velmoran::core {

// Whether path texts compare case-insensitively on this platform.
bool paths_case_insensitive();

// The first text among the path keys, normalised.
std::optional<std::string> extract_path(const ActionRequest& request);
std::optional<std::string> extract_path(const Json& params);
// Every text among all path-bearing keys ("path", "destination", "new_path", "to", "from" ...,
// and the texts of an array under one), in a fixed key order; not normalised.
std::vector<std::string> extract_path_texts(const Json& params);
// The host that a connection to the first text among the host keys would reach: scheme,
// userinfo, port, path, query and fragment removed; bracketed IPv6 literals lose their brackets.
std::optional<std::string> extract_host(const ActionRequest& request);
std::optional<std::string> extract_host(const Json& params);
// First text among "command", "cmd", "program", "executable", "script"; else argv[0] text.
std::optional<std::string> extract_rule_command(const Json& params);

std::string normalize_path(std::string_view path);
// While one is open on a thread, normalize_path answers a text it already resolved there with
// the same answer: one evaluation judges every part of a request on one view of the file
// system, and resolves a folder the request names several times (a command's cwd) once. The
// answers are dropped when the outermost scope closes; the next request resolves anew.
class PathMemoScope {
 public:
  PathMemoScope();
  ~PathMemoScope();
  PathMemoScope(const PathMemoScope&) = delete;
  PathMemoScope& operator=(const PathMemoScope&) = delete;
};
// The path as written, made absolute and cleaned lexically; no link followed.
std::string lexical_path(std::string_view path);
// "c:" and the like: a Windows-form path, compared without case.
bool has_drive_prefix(std::string_view s);
// The canonical form as the OS resolves it ("/" separators, case kept), when it resolves.
std::optional<std::string> canonical_path_text(std::string_view path);
// Where an open file or folder is now, as the kernel tells it (Linux /proc); nullopt without it.
std::optional<std::string> descriptor_path(int fd);

bool is_path_within(std::string_view path, std::string_view root);
// The same test on paths already in normal form.
bool is_normal_path_within(std::string_view path, std::string_view root);
// Pattern: backslashes -> "/", lower-cased; matched against the whole path (backslashes in
// the path count as "/"). An invalid pattern matches nothing.
bool glob_match(std::string_view pattern, std::string_view path);
// Only a bare host name (letters, digits, "." and "-") on the list or below one of its entries.
bool is_api_host_allowed(std::string_view host);

}  // namespace velmoran::core
