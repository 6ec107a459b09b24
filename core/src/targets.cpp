/*
 * Pulls file paths, hosts and commands out of an agent tool's JSON parameters and turns paths into
 * one comparable text. normalize_path hands each path to resolve_path, which turns backslashes
 * into "/", lowercases drive-letter paths after a purely lexical cleanup, and otherwise makes the
 * path absolute and walks it through resolve_through_links, so symbolic links, even dangling ones,
 * are followed as the file system would follow them. canonical_path_text tries one O_PATH open and
 * one readlink under a cached /proc/self/fd descriptor before falling back to realpath. While a
 * PathMemoScope is open on a thread, repeated normalize_path calls reuse up to 64 stored answers
 * until the outermost scope closes. is_path_within and glob_match then compare these texts.
 */
#include "velmoran/core/targets.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "velmoran/core/glob.h"
#include "velmoran/core/text_forms.h"

namespace velmoran::core {

namespace {

// Tried in this order by extract_path, and only the first key holding a string counts, so "path"
// wins over "target" when both are present.
constexpr std::array<std::string_view, 8> kPathKeys = {
    "path", "file_path", "filename", "target", "destination", "src", "source", "dir"};
// Every key an agent tool may name a file with; a rename or copy names two.
constexpr std::array<std::string_view, 19> kAllPathKeys = {
    "path",  "file_path",   "filename",    "target",          "destination",
    "src",   "source",      "dir",         "new_path",        "old_path",
    "dest",  "to",          "from",        "directory",       "file",
    "paths", "target_path", "source_path", "destination_path"};
// Symbolic links followed while resolving one path, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;
// Tried in order by extract_host; only the first string value found is parsed for a host.
constexpr std::array<std::string_view, 5> kHostKeys = {"url", "host", "hostname", "domain",
                                                       "endpoint"};
// Tried before extract_rule_command falls back to the first element of "argv".
constexpr std::array<std::string_view, 5> kCommandKeys = {"command", "cmd", "program", "executable",
                                                          "script"};
// Hosts accepted by is_api_host_allowed, each also through any subdomain of it.
constexpr std::array<std::string_view, 10> kApiHosts = {
    "api.anthropic.com",
    "api.openai.com",
    "generativelanguage.googleapis.com",
    "api.cohere.com",
    "api.mistral.ai",
    "api.together.xyz",
    "openrouter.ai",
    "api.openrouter.ai",
    "bedrock.us-east-1.amazonaws.com",
    "bedrock-runtime.us-east-1.amazonaws.com",
};

// Returns the value of the first key in array order that holds a JSON string; a key holding a
// number or object is skipped rather than ending the search, and params that is not an object
// gives nullopt.
template <std::size_t N>
std::optional<std::string> first_text(const Json& params,
                                      const std::array<std::string_view, N>& keys) {
  if (!params.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Drops "." parts and resolves ".." lexically; `prefix` ("/" or "c:/") is kept as is.
std::string clean_lexically(std::string_view prefix, std::string_view rest) {
  // Empty parts from "//" are skipped, so prefix "/" with rest "a//./b/../c" keeps the parts a and
  // c and gives "/a/c".
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing before it is dropped, so no result climbs above the prefix: "/../etc"
      // becomes "/etc".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out(prefix);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out;
}

// getcwd with a null buffer allocates the text, which the unique_ptr frees; if the working
// directory cannot be read, "." is used and the result stays relative.
std::string current_dir() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string(".");
}

// Backslashes become "/" first, so "a\b" and "a/b" give the same text; any text not starting with
// "/" is put under the working directory.
std::string absolute_text(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (!s.empty() && s[0] == '/') return s;
  return current_dir() + "/" + s;
}

// Folder above an absolute folder: "/a/b" gives "/a", while "/a", "/" and a text with no slash all
// give "/".
std::string parent_of(const std::string& folder) {
  auto slash = folder.rfind('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

// Adds a "/" only when folder does not already end in one, so joining "/" and "x" gives "/x"
// rather than "//x".
std::string joined(const std::string& folder, std::string_view rest) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(rest);
  return out;
}

// Where the file system would put `path` (absolute, "/" separators): the canonical form of its
// longest existing prefix, a link found right after that prefix followed even when its target
// is missing, and the rest appended lexically.
std::string resolve_through_links(const std::string& path, int hops) {
  // When the whole path exists, its canonical form already has every link followed and needs no
  // further walk.
  if (auto canonical = canonical_path_text(path)) return *canonical;
  std::size_t cut = path.size();
  std::string base = "/";
  // Steps back one "/" at a time until a prefix exists; e.g. "/home/u/new/file" with only
  // "/home/u" present stops with base "/home/u" and rest "new/file". If even the first part is
  // missing, cut ends at 0 and base stays "/".
  while (cut > 0) {
    cut = path.rfind('/', cut - 1);
    if (cut == std::string::npos || cut == 0) {
      cut = 0;
      break;
    }
    if (auto canonical = canonical_path_text(path.substr(0, cut))) {
      base = std::move(*canonical);
      break;
    }
  }
  std::string_view rest = std::string_view(path).substr(cut + 1);
  // Strips leading "/" and "./" left by doubled separators, so the first part of rest is never
  // empty or "."; a lone "." is removed by the min of 2 and its size.
  while (rest.starts_with("/") || rest.starts_with("./") || rest == ".") {
    rest.remove_prefix(rest.starts_with("/") ? 1 : std::min<std::size_t>(2, rest.size()));
  }
  if (rest.empty()) return base;
  const std::size_t slash = rest.find('/');
  const std::string_view name = rest.substr(0, slash);
  const std::string_view tail =
      slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  // After kMaxLinkHops recursions the rest is only cleaned lexically, which keeps a loop of links
  // from recursing without end.
  if (hops >= kMaxLinkHops) return clean_lexically("/", joined(base, rest));
  // base is already canonical, so a ".." right after it moves to base's real parent and the rest
  // is resolved again from there.
  if (name == "..") return resolve_through_links(joined(parent_of(base), tail), hops + 1);
  const std::string candidate = joined(base, name);
  struct stat st {};
  // lstat rather than stat, so a link whose target is missing is still recognized as a link and
  // followed.
  if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(candidate.c_str(), buf, sizeof buf);
    // readlink writes no terminating NUL, hence the explicit length; a result that fills the whole
    // buffer may be cut short and is not followed.
    if (n > 0 && n < static_cast<ssize_t>(sizeof buf)) {
      std::string target(buf, static_cast<std::size_t>(n));
      // A relative link target is taken from the folder holding the link, which is base.
      std::string next = target[0] == '/' ? target : joined(base, target);
      if (!tail.empty()) next = joined(next, tail);
      return resolve_through_links(next, hops + 1);
    }
  }
  // Nothing below a missing part exists, so only a ".." can lead back to what does.
  std::string cleaned = clean_lexically("", rest);
  // The cleaned text differs only if rest held "..", "." or doubled slashes; e.g. base "/tmp" with
  // rest "x/../y" and x missing becomes "/tmp/y", which may exist and is resolved anew.
  if (cleaned != rest) return resolve_through_links(joined(base, cleaned), hops + 1);
  // No part left to simplify, so the missing rest is appended to base as written.
  return clean_lexically("/", joined(base, rest));
}

}  // namespace

// True for an ASCII letter followed by ":", such as "C:" or "c:\x"; other first characters never
// count.
bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) &&
         s[1] == ':';
}

// Decided at compile time: true only on Windows builds.
bool paths_case_insensitive() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::optional<std::string> canonical_path_text(std::string_view path) {
  std::string s(path);
  // An embedded NUL would end the C string early and name a different file, and drive-letter texts
  // are never looked up here.
  if (s.empty() || s.find('\0') != std::string::npos || has_drive_prefix(s)) return std::nullopt;
  // One open and one readlink instead of realpath's readlink per part; a missing path costs a
  // single failed open.
  const int fd = ::open(s.c_str(), O_PATH | O_CLOEXEC);
  // open follows every link, so a dangling link or any missing part fails here at the cost of one
  // call.
  if (fd < 0) return std::nullopt;
  // The descriptor is closed before either result is returned.
  auto opened = descriptor_path(fd);
  ::close(fd);
  if (opened) return opened;
  // No /proc: fall back to the C library.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(s.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

namespace {

// This process's descriptor folder, opened once: a link read in it is one lookup in /proc where
// "/proc/self/fd/N" takes four. A forked child drops its copy, which lists the parent's
// descriptors, and opens its own.
std::atomic<int> g_descriptor_folder{-1};
// Registered at static initialization; the handler runs in the forked child and swaps in -1 so the
// child's next descriptor_folder call opens its own folder.
[[maybe_unused]] const int g_descriptor_folder_reset = ::pthread_atfork(nullptr, nullptr, [] {
  const int fd = g_descriptor_folder.exchange(-1);
  if (fd >= 0) ::close(fd);
});

// Opens /proc/self/fd on first use. When two threads race, compare_exchange keeps the descriptor
// stored first and the other thread closes its own; without /proc it returns -1 and tries the open
// again on each later call.
int descriptor_folder() {
  int fd = g_descriptor_folder.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int opened = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return -1;
  if (g_descriptor_folder.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) {
    return opened;
  }
  ::close(opened);  // another thread's is kept
  return fd;
}

}  // namespace

std::optional<std::string> descriptor_path(int fd) {
  const int folder = descriptor_folder();
  if (folder < 0 || fd < 0) return std::nullopt;
  // Holds any int in decimal plus the NUL written after the digits, which to_chars is kept from
  // overwriting.
  char name[16];
  const auto [end, ec] = std::to_chars(name, name + sizeof name - 1, fd);
  if (ec != std::errc()) return std::nullopt;
  *end = '\0';
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(folder, name, buf, sizeof buf);
  // A text not starting with "/" is refused, which covers kernel forms for descriptors with no
  // path such as pipes and sockets, and a full buffer may be truncated.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

namespace {

// What normalize_path answered during the innermost open PathMemoScope of this thread.
struct PathMemo {
  // Depth of nested PathMemoScope objects on this thread; answers are stored and used only while
  // it is above zero.
  int scopes = 0;
  // Input text and its answer, searched linearly in insertion order; being thread_local, it needs
  // no locking.
  std::vector<std::pair<std::string, std::string>> answers;
};
thread_local PathMemo t_path_memo;
constexpr std::size_t kMemoAnswers = 64;  // a command's worth of paths; past it, resolved anew

std::string resolve_path(std::string_view path);

}  // namespace

// Scopes nest; only the outermost destructor clears the answers, so a path resolved inside keeps
// its first answer until then even if links change on disk meanwhile.
PathMemoScope::PathMemoScope() {
  ++t_path_memo.scopes;
}

PathMemoScope::~PathMemoScope() {
  if (--t_path_memo.scopes == 0) t_path_memo.answers.clear();
}

// With no open scope every call resolves through the file system. Inside one, a stored input
// returns its answer; a new input is stored only while fewer than kMemoAnswers are held, so from
// the 65th distinct path on, such paths are resolved on each call.
std::string normalize_path(std::string_view path) {
  PathMemo& memo = t_path_memo;
  if (memo.scopes == 0) return resolve_path(path);
  for (const auto& [text, answer] : memo.answers) {
    if (text == path) return answer;
  }
  std::string answer = resolve_path(path);
  if (memo.answers.size() < kMemoAnswers) memo.answers.emplace_back(std::string(path), answer);
  return answer;
}

namespace {

std::string resolve_path(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (has_drive_prefix(s)) {
    // Windows form: drive letters and case do not tell files apart there.
    std::string prefix = s.substr(0, 2) + "/";
    // For example "C:\Dir\..\File" becomes "C:/Dir/../File", is cleaned to "C:/File" and is
    // returned as "c:/file".
    return to_lower(clean_lexically(prefix, std::string_view(s).substr(2)));
  }
  std::string out;
  if (s.find('\0') != std::string::npos) {
    out = lexical_path(s);  // names nothing the file system could resolve
  } else {
    const std::string absolute = absolute_text(s);
    // absolute_text gives a relative text only when the working directory could not be read; that
    // case is cleaned lexically instead of walked.
    out = absolute[0] == '/' ? resolve_through_links(absolute, 0) : lexical_path(s);
  }
  // On case-insensitive platforms both sides of any comparison are lowercased, so "A" and "a" name
  // the same file there.
  return paths_case_insensitive() ? to_lower(out) : out;
}

}  // namespace

// Same absolute form as normalize_path but without the file system: ".." removes the previous part
// even when that part is a link. Drive-letter texts go to normalize_path, which treats them
// lexically as well.
std::string lexical_path(std::string_view path) {
  if (has_drive_prefix(path)) return normalize_path(path);
  const std::string absolute = absolute_text(path);
  // The relative branch is reached only when the working directory was unreadable; it gets an
  // empty prefix instead of "/".
  std::string out =
      absolute[0] == '/' ? clean_lexically("/", absolute) : clean_lexically("", absolute);
  return paths_case_insensitive() ? to_lower(out) : out;
}

// Collects raw strings from every key in kAllPathKeys, with each string element of an array value;
// nothing is normalized, duplicates are kept and other value types are skipped.
std::vector<std::string> extract_path_texts(const Json& params) {
  std::vector<std::string> texts;
  if (!params.is_object()) return texts;
  for (std::string_view key : kAllPathKeys) {
    auto it = params.find(key);
    if (it == params.end()) continue;
    if (it->is_string()) texts.push_back(it->get<std::string>());
    if (!it->is_array()) continue;
    for (const auto& element : *it) {
      if (element.is_string()) texts.push_back(element.get<std::string>());
    }
  }
  return texts;
}

// Only the first key of kPathKeys that holds a string is used, so a second path such as "new_path"
// in a rename is not returned here.
std::optional<std::string> extract_path(const Json& params) {
  auto text = first_text(params, kPathKeys);
  if (!text) return std::nullopt;
  return normalize_path(*text);
}

std::optional<std::string> extract_path(const ActionRequest& request) {
  return extract_path(request.params);
}

std::optional<std::string> extract_host(const Json& params) {
  auto text = first_text(params, kHostKeys);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
  // Web clients read a backslash as "/", so it ends the authority too.
  s = s.substr(0, s.find_first_of("/?#\\"));
  // The last "@" ends any user part, so a "@" inside the user text cannot pose as the host.
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (s.starts_with('[')) {
    auto close = s.find(']');
    // A bracket with no closing "]" takes everything after "[" as the host.
    return std::string(s.substr(1, close == std::string_view::npos ? s.size() - 1 : close - 1));
  }
  return std::string(s.substr(0, s.find(':')));
}

std::optional<std::string> extract_host(const ActionRequest& request) {
  return extract_host(request.params);
}

// A named key holding a string wins over "argv", which counts only as a non-empty array whose
// first element is a string.
std::optional<std::string> extract_rule_command(const Json& params) {
  if (auto text = first_text(params, kCommandKeys)) return text;
  if (!params.is_object()) return std::nullopt;
  auto argv = params.find("argv");
  if (argv != params.end() && argv->is_array() && !argv->empty() && (*argv)[0].is_string()) {
    return (*argv)[0].get<std::string>();
  }
  return std::nullopt;
}

// Prefix test on a "/" boundary, with both sides already normalized: "/a/b" is within "/a" and
// "/a/", a path equals itself, but "/ab" is not within "/a".
bool is_normal_path_within(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (!path.starts_with(root)) return false;
  return (!root.empty() && root.back() == '/') ||
         (path.size() > root.size() && path[root.size()] == '/');
}

bool is_path_within(std::string_view path, std::string_view root) {
  // Both sides go through normalize_path, so links and ".." are resolved before the prefix test;
  // inside a PathMemoScope the answers are reused.
  return is_normal_path_within(normalize_path(path), normalize_path(root));
}

bool glob_match(std::string_view pattern, std::string_view path) {
  // Backslashes become "/" in both pattern and path before glob_matches runs.
  std::string glob(pattern);
  for (char& c : glob) {
    if (c == '\\') c = '/';
  }
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return glob_matches(to_lower(glob), text);
}

bool is_api_host_allowed(std::string_view host) {
  // Any character other than ASCII letters, digits, "." and "-" rejects the host, so ports, user
  // parts and escapes never reach the suffix test.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  for (std::string_view entry : kApiHosts) {
    if (host == entry) return true;
    // Matches the entry or a subdomain of it: "x." followed by the entry passes, while "x" fused
    // to the entry or a lone "." before it does not, because a dot must sit right before it and at
    // least one character before that.
    if (host.size() > entry.size() + 1 && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace velmoran::core
