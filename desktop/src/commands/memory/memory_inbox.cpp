#include "commands/memory/memory_inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>

#include <unicode/unistr.h>

#include "base/agent_platform/agent_file.h"
#include "base/agent_platform/agent_paths.h"
#include "base/agent_platform/agent_platform.h"
#include "commands/memory/inbox_tails.h"
#include "commands/memory/logging.h"
#include "commands/memory/memory_export.h"
#include "commands/memory/memory_store.h"
#include "common/fs.h"
#include "common/log.h"
#include "common/random.h"
#include "common/text.h"

namespace commands::memory {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemplate =
    "# Assistant Memory Inbox\n"
    "\n"
    "> This file is for assistants to save memories for the user.\n"
    "> Quenmarle imports these into the Memory screen automatically on startup.\n"
    "> The user can also click \"Import from assistant\" in the Memory screen.\n"
    "> After import, entries move to the bottom of this file as a record.\n"
    "\n"
    "<!-- FORMAT: Append entries like this:\n"
    "\n"
    "## Title of the memory\n"
    "category: notes\n"
    "tags: optional, comma, separated\n"
    "source_ref: optional reference\n"
    "\n"
    "Content goes here. Multiple lines are fine.\n"
    "\n"
    "---\n"
    "-->\n"
    "\n";

std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

bool is_heading(std::string_view raw) {
  return raw.size() >= 3 && raw.starts_with("## ");
}

bool known_category(const std::string& c) {
  return c == "notes" || c == "people" || c == "topics" || c == "projects" || c == "decisions";
}

// Builds one block as lines arrive; closes into an entry.
struct Block {
  std::optional<InboxEntry> open;
  std::vector<std::string> content;

  void start(std::string_view heading, std::size_t line) {
    open = InboxEntry{};
    open->title = std::string(common::trim_ascii_space(heading.substr(3)));
    open->first_line = line;
    content.clear();
  }
  void close(std::size_t last_line, std::vector<InboxEntry>& out) {
    if (!open) return;
    std::string joined;
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (i) joined += '\n';
      joined += content[i];
    }
    open->content = std::string(common::trim_ascii_space(joined));
    open->last_line = last_line;
    if (!open->title.empty() && !open->content.empty()) out.push_back(std::move(*open));
    open.reset();
  }
};

std::mutex& import_mutex() {
  static std::mutex m;
  return m;
}

std::string record_of(const InboxEntry& e) {
  std::string out = "## " + e.title + " (imported)\n" + "category: " + e.category + "\n";
  if (!e.tags.empty()) {
    out += "tags: ";
    for (std::size_t i = 0; i < e.tags.size(); ++i) out += (i ? ", " : "") + e.tags[i];
    out += "\n";
  }
  if (e.source_ref) out += "source_ref: " + *e.source_ref + "\n";
  out += "\n" + e.content + "\n\n---\n\n";
  return out;
}

// The record is for the user to look back on; the store keeps the memories and spots a block
// read twice. Only the newest part is kept, so the app's own record never grows the inbox
// towards the reader's cap.
constexpr std::size_t kRecordKeepBytes = 256u << 10;
constexpr std::size_t kRunLinesKept = 50;

// The old record's kept lines: the newest run lines (which come first) and the newest whole
// blocks (which come last) within kRecordKeepBytes.
std::vector<std::string_view> trimmed_record(const std::vector<std::string>& record,
                                             const std::vector<bool>& record_drop) {
  std::vector<std::string_view> runs;
  std::vector<std::string_view> blocks;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (record_drop[i]) continue;
    if (blocks.empty() && !is_heading(record[i])) {
      if (runs.size() < kRunLinesKept) runs.push_back(record[i]);
      continue;
    }
    blocks.push_back(record[i]);
  }
  std::size_t bytes = 0;
  for (auto l : runs) bytes += l.size() + 1;
  for (auto l : blocks) bytes += l.size() + 1;
  std::size_t from = 0;
  // Whole blocks go from the front (the oldest) until the rest fits.
  while (bytes > kRecordKeepBytes && from < blocks.size()) {
    std::size_t end = from;
    while (end < blocks.size() && common::trim_ascii_space(blocks[end]) != "---") {
      bytes -= blocks[end++].size() + 1;
    }
    if (end < blocks.size()) bytes -= blocks[end++].size() + 1;
    while (end < blocks.size() && common::trim_ascii_space(blocks[end]).empty()) {
      bytes -= blocks[end++].size() + 1;
    }
    from = end;
  }
  if (!runs.empty() && !common::trim_ascii_space(runs.back()).empty()) runs.emplace_back();
  runs.insert(runs.end(), blocks.begin() + static_cast<std::ptrdiff_t>(from), blocks.end());
  return runs;
}

// The file after a run: the active area without the imported blocks (stray lines, dropped and
// failed blocks stay to be read again), then the marker, this run's record line, the kept old
// record and this run's blocks.
std::string rewritten(const std::vector<std::string>& lines, const std::vector<bool>& drop,
                      const std::vector<std::string>& record, const std::vector<bool>& record_drop,
                      const std::vector<const InboxEntry*>& stored, const std::string& stamp) {
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!drop[i]) kept.push_back(lines[i]);
  }
  while (!kept.empty() && common::trim_ascii_space(kept.back()).empty()) kept.pop_back();
  std::string out;
  for (auto l : kept) {
    out += l;
    out += '\n';
  }
  out += "\n";
  out += kImportedMarker;
  out += "\n<!-- " + std::to_string(stored.size()) + " entries imported on " + stamp + " -->\n\n";
  for (auto l : trimmed_record(record, record_drop)) {
    out += l;
    out += '\n';
  }
  for (const auto* e : stored) out += record_of(*e);
  return out;
}

std::function<void()>& after_commit_hook() {
  static std::function<void()> hook;
  return hook;
}

constexpr const char* kInboxName = "assistant-memory-inbox.md";
// Where a run moves the inbox before reading it; one left by an interrupted run is read first.
constexpr const char* kAsideName = ".assistant-memory-inbox.importing";

// The memory folder, opened below the agent's home with no link followed on the way.
common::Result<common::Folder> open_memory_dir(common::FileFault* fault) {
  auto home = common::open_base(base::agent_home_dir(), fault);
  if (!home) return home.error();
  return common::open_dir_beneath(*home, fs::path("workspace") / "memory", fault);
}

// Writes `text` as the inbox only where there is none (the fault Exists when one is there).
common::Status place_inbox(const common::Folder& dir, std::string_view text,
                           common::FileFault* fault) {
  return common::write_beneath(dir, kInboxName, text, 0644, common::Existing::Keep, fault);
}

// Puts `text` in place as the inbox without losing what the agent appends meanwhile: the new
// file only lands where there is no inbox; an inbox the agent started since is taken in below.
common::Status install_inbox(const common::Folder& dir, std::string text, HeldInboxes& held) {
  const fs::path shown = memory_inbox_path();
  for (int attempt = 0; attempt < 64; ++attempt) {
    common::FileFault fault = common::FileFault::None;
    auto placed = place_inbox(dir, text, &fault);
    if (placed) return {};
    if (fault != common::FileFault::Exists) return placed;
    // The file moved below must be held: its writer may still write.
    if (!held.make_room(shown)) {
      return common::Error{"cannot write " + shown.string() +
                           ": the agent started a new one and no more moved inboxes can be held "
                           "yet"};
    }
    const std::string newer = ".inbox-" + common::random_alnum(10) + ".newer";
    if (::renameat(dir.get(), kInboxName, dir.get(), newer.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return common::Error{"cannot write " + shown.string(), std::strerror(errno)};
    }
    auto more = common::open_file_beneath(dir, newer);
    auto bytes =
        more ? read_settled(more->get(), 0, shown) : common::Result<std::string>(more.error());
    ::unlinkat(dir.get(), newer.c_str(), 0);
    if (!bytes) {
      log()->warn("import_memory_inbox: dropped what replaced the inbox: {}",
                  common::chained_text(bytes.error()));
      continue;
    }
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += *bytes;
    // A writer that opened it just before the rename still writes there: held like a
    // moved-aside inbox, what it gains is taken in later.
    (void)held.hold(std::move(*more), bytes->size(), shown);  // room was made above
  }
  return common::Error{"cannot write " + shown.string() + ": it kept changing"};
}

// Blocks below the record that are not records of earlier runs: the agent appended them.
std::vector<InboxEntry> blocks_below(const std::vector<std::string>& lines) {
  std::vector<InboxEntry> out;
  for (auto& e : parse_inbox(lines)) {
    if (!e.title.ends_with("(imported)")) out.push_back(std::move(e));
  }
  return out;
}

bool has_blocks_below(std::string_view text) {
  return !blocks_below(split_inbox_lines(text)).empty();
}

// Whether the text holds blocks to import, above the marker or appended below the record.
bool has_new_blocks(std::string_view text) {
  auto marker = text.find(kImportedMarker);
  if (!parse_inbox(split_inbox_lines(text.substr(0, marker))).empty()) return true;
  return marker != std::string_view::npos &&
         has_blocks_below(text.substr(marker + kImportedMarker.size()));
}

// Whether `name` in `dir` is the open file `fd`.
bool names_file(int dir, const char* name, int fd) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

HeldInboxes& held_inboxes() {
  static HeldInboxes held;  // guarded by import_mutex()
  return held;
}

using PutBack = std::function<common::Status(std::string text)>;

// Stores the blocks of the moved inbox `original` and of `tails` (what held files gained, read
// as appended below the record), then puts the inbox back through `put_back`: rewritten when
// something was stored, else as it was. The number newly stored; `recorded` once blocks are in
// the store and so moved to the record.
common::Result<std::uint32_t> store_blocks(const std::string& original, const std::string& tails,
                                           const PutBack& put_back, bool& recorded) {
  auto marker = original.find(kImportedMarker);
  std::string_view active = std::string_view(original).substr(0, marker);
  std::string_view old_record;
  if (marker != std::string::npos) {
    old_record = std::string_view(original).substr(marker + kImportedMarker.size());
    while (old_record.starts_with('\n') || old_record.starts_with("\r\n")) {
      old_record.remove_prefix(old_record.starts_with('\n') ? 1 : 2);
    }
  }
  std::string below_text(old_record);
  if (!tails.empty() && !below_text.empty() && !below_text.ends_with('\n')) below_text += '\n';
  below_text += tails;
  const auto lines = split_inbox_lines(active);
  const auto entries = parse_inbox(lines);
  // An agent that appends to the end of the file writes below the record: blocks there that
  // are not records of earlier runs are new, and are imported too.
  const auto record = split_inbox_lines(below_text);
  const auto below = blocks_below(record);
  if (entries.empty() && below.empty()) {
    (void)put_back(original);
    return 0u;
  }

  auto db = open_memory_db();
  if (!db) {
    (void)put_back(original);
    return db.error();
  }
  const std::string stamp = memory_timestamp();
  if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) {
    (void)put_back(original);
    return common::caused_by("Failed to read inbox", begun.error());
  }
  // Blocks stored now and blocks the store already holds (a run cut off after its commit):
  // both move to the record.
  std::vector<const InboxEntry*> moved;
  std::uint32_t inserted = 0;
  std::vector<bool> drop(lines.size(), false);
  std::vector<bool> record_drop(record.size(), false);
  auto store = [&](const std::vector<InboxEntry>& found, std::vector<bool>& area) {
    for (const auto& e : found) {
      auto held = has_agent_memory(*db, e.category, e.title, e.content);
      if (held && *held) {
        log()->info("import_memory_inbox: '{}' is stored already", e.title);
      } else {
        const std::string id = common::uuid_v4();
        auto added = held ? insert_agent_memory(*db, id, e.category, e.title, e.content,
                                                e.source_ref, e.tags, stamp)
                          : common::Status(held.error());
        if (!added) {
          log()->warn("import_memory_inbox: failed to import '{}': {}", e.title,
                      common::chained_text(added.error()));
          continue;
        }
        log()->info("import_memory_inbox: imported '{}' (category: {}, id: {})", e.title,
                    e.category, id);
        ++inserted;
      }
      moved.push_back(&e);
      for (auto i = e.first_line; i <= e.last_line && i < area.size(); ++i) area[i] = true;
    }
  };
  store(entries, drop);
  store(below, record_drop);
  if (moved.empty()) {
    (void)db->exec("ROLLBACK");
    (void)put_back(original);
    return 0u;
  }
  // The rows are committed before the inbox loses the blocks: a run cut off in between reads
  // them again, and the store keeps one copy.
  if (auto committed = db->exec("COMMIT"); !committed) {
    (void)db->exec("ROLLBACK");
    (void)put_back(original);
    return common::caused_by("Failed to store inbox entries", committed.error());
  }
  recorded = true;
  if (after_commit_hook()) after_commit_hook()();
  if (auto written = put_back(rewritten(lines, drop, record, record_drop, moved, stamp));
      !written) {
    log()->warn(
        "import_memory_inbox: the inbox could not be rewritten ({}); its blocks are read "
        "again next time",
        common::chained_text(written.error()));
  }
  if (inserted > 0) sync_memory_to_workspace();
  return inserted;
}

}  // namespace

std::string_view inbox_template() {
  return kTemplate;
}

std::vector<std::string> split_inbox_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    auto nl = text.find('\n', from);
    auto end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(from, end - from);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    from = end + 1;
  }
  return lines;
}

std::vector<InboxEntry> parse_inbox(const std::vector<std::string>& lines) {
  std::vector<InboxEntry> out;
  Block block;
  bool in_comment = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    auto t = common::trim_ascii_space(raw);
    if (in_comment) {
      if (t.find("-->") != std::string_view::npos) in_comment = false;
      continue;
    }
    if (t.starts_with("<!--") && t.find("-->", 4) == std::string_view::npos) {
      block.close(i == 0 ? 0 : i - 1, out);
      in_comment = true;
      continue;
    }
    if (is_heading(raw)) {
      block.close(i == 0 ? 0 : i - 1, out);
      block.start(raw, i);
      continue;
    }
    if (!block.open) continue;
    if (t.size() >= 9 && t.starts_with("category:")) {
      auto value = lower(common::trim_ascii_space(t.substr(9)));
      if (known_category(value)) block.open->category = value;
    } else if (t.starts_with("tags:")) {
      block.open->tags.clear();
      auto rest = t.substr(5);
      std::size_t from = 0;
      while (from <= rest.size()) {
        auto comma = rest.find(',', from);
        auto piece = common::trim_ascii_space(
            rest.substr(from, comma == std::string_view::npos ? rest.size() - from : comma - from));
        if (!piece.empty()) block.open->tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    } else if (t.size() >= 11 && t.starts_with("source_ref:")) {
      auto value = common::trim_ascii_space(t.substr(11));
      if (!value.empty()) block.open->source_ref = std::string(value);
    } else if (t == "---") {
      block.close(i, out);
    } else {
      block.content.push_back(raw);
    }
  }
  block.close(lines.empty() ? 0 : lines.size() - 1, out);
  return out;
}

fs::path memory_inbox_path() {
  return base::workspace_dir() / "memory" / "assistant-memory-inbox.md";
}

void ensure_memory_inbox() {
  auto path = memory_inbox_path();
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (!ec) return;
  auto dir = base::make_agent_dir(path.parent_path());
  if (!dir) {
    log()->warn("ensure_memory_inbox: {}", common::chained_text(dir.error()));
    return;
  }
  // An inbox the agent started meanwhile is kept as it is.
  common::FileFault fault = common::FileFault::None;
  if (auto placed = place_inbox(*dir, kTemplate, &fault);
      !placed && fault != common::FileFault::Exists) {
    log()->warn("ensure_memory_inbox: {}", common::chained_text(placed.error()));
  }
}

common::Result<std::uint32_t> import_memory_inbox_entries() {
  std::lock_guard lock(import_mutex());
  const auto path = memory_inbox_path();
  common::FileFault fault = common::FileFault::None;
  auto dir = open_memory_dir(&fault);
  if (!dir) {
    if (fault == common::FileFault::Missing) return 0u;
    return common::caused_by("Failed to read inbox", dir.error());
  }
  HeldInboxes& held = held_inboxes();
  const std::string tails = held.take(path);
  auto aside = common::open_file_beneath(*dir, kAsideName, &fault);
  if (!aside && fault != common::FileFault::Missing) {
    ::unlinkat(dir->get(), kAsideName, 0);  // a link or pipe planted under our name
  }
  bool in_place = false;
  if (!aside) {
    auto current = common::open_file_beneath(*dir, kInboxName, &fault);
    if (!current) {
      if (fault == common::FileFault::Missing) return 0u;
      return common::caused_by("Failed to read inbox", current.error());
    }
    auto peek = common::read_capped(current->get(), path, kInboxMaxBytes);
    if (!peek) return common::caused_by("Failed to read inbox", peek.error());
    if (!has_new_blocks(*peek) && !has_blocks_below(tails)) return 0u;
    // The inbox is moved aside before it is read: the agent's appends from then on go to a new
    // inbox, which the rewrite takes in. With no place to hold one more moved file, it is read
    // where it is and left as it is: the store keeps one copy when it is read again.
    in_place = !held.has_room(path);
    if (!in_place) {
      if (::renameat(dir->get(), kInboxName, dir->get(), kAsideName) != 0) {
        return common::Error{"Failed to read inbox: cannot move " + path.string(),
                             std::strerror(errno)};
      }
      // Swapped between the check and the move: what was moved is not what was read.
      if (!names_file(dir->get(), kAsideName, current->get())) {
        ::unlinkat(dir->get(), kAsideName, 0);
        return common::Error{"Failed to read inbox: " + path.string() + " was replaced"};
      }
    }
    aside = std::move(current);
  }
  // Read from the start: the agent may have appended between the check and the move.
  auto original = read_settled(aside->get(), 0, path);
  if (!original) {
    // What was not read is put back for the next import, unless the agent made a new inbox.
    if (!in_place &&
        ::renameat2(dir->get(), kAsideName, dir->get(), kInboxName, RENAME_NOREPLACE) != 0) {
      ::unlinkat(dir->get(), kAsideName, 0);
    }
    return common::caused_by("Failed to read inbox", original.error());
  }
  bool name_gone = false;
  // Puts text in place as the new inbox and removes the moved file's name.
  auto put_back = [&](std::string text) -> common::Status {
    if (in_place) return {};
    auto installed = install_inbox(*dir, std::move(text), held);
    if (installed) {
      const bool ours = names_file(dir->get(), kAsideName, aside->get());
      // Its name stays where the file could not be held: it is read again next time.
      if (ours && !held.make_room(path)) return installed;
      if (::unlinkat(dir->get(), kAsideName, 0) == 0 && ours) name_gone = true;
    }
    return installed;
  };
  bool recorded = false;
  auto stored = store_blocks(*original, tails, put_back, recorded);
  // The agent may still write through a descriptor it opened before the move: the file is kept
  // open and what it gains past what was read is taken in by a later import.
  if (name_gone) (void)held.hold(std::move(*aside), original->size(), path);  // room was made
  // What the held files gave is in the store now; else it is read again.
  if (recorded) held.commit();
  return stored;
}

InboxImport import_memory_inbox_report() {
  auto count = import_memory_inbox_entries();
  if (!count) {
    const std::string why = common::chained_text(count.error());
    log()->warn("import_memory_inbox failed: {}", why);
    return InboxImport{0, why};
  }
  if (*count > 0) log()->info("import_memory_inbox: imported {} entries", *count);
  return InboxImport{*count, std::nullopt};
}

std::uint32_t import_memory_inbox() {
  return import_memory_inbox_report().imported;
}

void forget_held_inboxes_for_test() {
  std::lock_guard lock(import_mutex());
  held_inboxes() = HeldInboxes();
}

void after_inbox_commit_for_test(std::function<void()> hook) {
  after_commit_hook() = std::move(hook);
}

}  // namespace commands::memory
