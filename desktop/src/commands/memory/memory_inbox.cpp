#include "commands/memory/memory_inbox.h"

#include <mutex>
#include <system_error>

#include <unicode/unistr.h>

#include "base/agent_platform/agent_platform.h"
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

// The file after a run: the active area without the imported blocks (stray lines, dropped and
// failed blocks stay to be read again), then the marker, this run's record line, the old
// record and this run's blocks.
std::string rewritten(const std::vector<std::string>& lines, const std::vector<bool>& drop,
                      std::string_view appended, const std::vector<std::string>& record,
                      const std::vector<bool>& record_drop,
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
  if (!appended.empty()) {
    out += '\n';
    out += appended;
    if (!appended.ends_with('\n')) out += '\n';
  }
  out += "\n";
  out += kImportedMarker;
  out += "\n<!-- " + std::to_string(stored.size()) + " entries imported on " + stamp + " -->\n\n";
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (record_drop[i]) continue;
    out += record[i];
    out += '\n';
  }
  for (const auto* e : stored) out += record_of(*e);
  return out;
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
  fs::create_directories(path.parent_path(), ec);
  (void)common::write_file_atomic(path, kTemplate);
}

common::Result<std::uint32_t> import_memory_inbox_entries() {
  std::lock_guard lock(import_mutex());
  const auto path = memory_inbox_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return 0u;
  auto original = common::read_file(path);
  if (!original) return common::caused_by("Failed to read inbox", original.error());

  auto marker = original->find(kImportedMarker);
  std::string_view active = std::string_view(*original).substr(0, marker);
  std::string_view old_record;
  if (marker != std::string::npos) {
    old_record = std::string_view(*original).substr(marker + kImportedMarker.size());
    while (old_record.starts_with('\n') || old_record.starts_with("\r\n")) {
      old_record.remove_prefix(old_record.starts_with('\n') ? 1 : 2);
    }
  }
  const auto lines = split_inbox_lines(active);
  const auto entries = parse_inbox(lines);
  // An agent that appends to the end of the file writes below the record: blocks there that
  // are not records of earlier runs are new, and are imported too.
  const auto record = split_inbox_lines(old_record);
  std::vector<InboxEntry> below;
  for (auto& e : parse_inbox(record)) {
    if (!e.title.ends_with("(imported)")) below.push_back(std::move(e));
  }
  if (entries.empty() && below.empty()) return 0u;

  auto db = open_memory_db();
  if (!db) return db.error();
  const std::string stamp = memory_timestamp();
  // One transaction: when the inbox cannot be rewritten, nothing stays stored, so the blocks
  // read again next time never make duplicates.
  if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) {
    return common::caused_by("Failed to read inbox", begun.error());
  }
  std::vector<const InboxEntry*> stored;
  std::vector<bool> drop(lines.size(), false);
  std::vector<bool> record_drop(record.size(), false);
  auto store = [&](const std::vector<InboxEntry>& found, std::vector<bool>& area) {
    for (const auto& e : found) {
      const std::string id = common::uuid_v4();
      auto inserted =
          insert_agent_memory(*db, id, e.category, e.title, e.content, e.source_ref, e.tags, stamp);
      if (!inserted) {
        log()->warn("import_memory_inbox: failed to import '{}': {}", e.title,
                    common::chained_text(inserted.error()));
        continue;
      }
      log()->info("import_memory_inbox: imported '{}' (category: {}, id: {})", e.title, e.category,
                  id);
      stored.push_back(&e);
      for (auto i = e.first_line; i <= e.last_line && i < area.size(); ++i) area[i] = true;
    }
  };
  store(entries, drop);
  store(below, record_drop);
  if (stored.empty()) {
    (void)db->exec("ROLLBACK");
    return 0u;
  }

  // What the agent appended while this run read and stored goes back into the active area.
  auto now = common::read_file(path);
  if (!now || !now->starts_with(*original)) {
    (void)db->exec("ROLLBACK");
    log()->warn(
        "import_memory_inbox: the inbox changed during the import; it is read again next "
        "time");
    return 0u;
  }
  std::string_view appended = std::string_view(*now).substr(original->size());
  auto text = rewritten(lines, drop, appended, record, record_drop, stored, stamp);
  if (auto written = common::write_file_atomic(path, text); !written) {
    (void)db->exec("ROLLBACK");
    log()->warn("import_memory_inbox: the inbox could not be rewritten ({}); nothing imported",
                common::chained_text(written.error()));
    return 0u;
  }
  if (auto committed = db->exec("COMMIT"); !committed) {
    // The blocks were moved to the record; put them back so the next run reads them again.
    (void)common::write_file_atomic(path, *now);
    return common::caused_by("Failed to store inbox entries", committed.error());
  }
  sync_memory_to_workspace();
  return static_cast<std::uint32_t>(stored.size());
}

std::uint32_t import_memory_inbox() {
  auto count = import_memory_inbox_entries();
  if (!count) {
    log()->warn("import_memory_inbox failed: {}", common::chained_text(count.error()));
    return 0;
  }
  if (*count > 0) log()->info("import_memory_inbox: imported {} entries", *count);
  return *count;
}

}  // namespace commands::memory
