#include "commands/memory/memory_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "commands/memory/memory_export.h"
#include "common/memory_table.h"
#include "common/random.h"
#include "common/time.h"
#include "platform/app_folders.h"

namespace commands::memory {

namespace fs = std::filesystem;
using common::Json;

namespace {

// How long, in milliseconds, a connection waits on a lock held by another connection before a call
// fails as busy.
constexpr int kBusyMs = 5000;

// WAL mode persists in the file, but foreign_keys is a per-connection setting, so both run on
// every open.
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";

// This order fixes the indexes item_of reads (0 is id, 10 is pinned, 12 is updated_at), so a moved
// or added column means changing both.
constexpr const char* kColumns =
    "id, category, title, content, source, source_ref, tags, related_to, previous_value, "
    "changed_at, pinned, created_at, updated_at";

std::string tags_text(const std::vector<std::string>& tags) {
  return common::to_compact(Json(tags));
}

// tags and related_to are stored as JSON text; NULL or text that parse_lenient rejects becomes an
// empty array.
Json parsed_or_empty_array(const std::optional<std::string>& text) {
  if (!text) return Json::array();
  auto parsed = common::parse_lenient(*text);
  return parsed ? *parsed : Json::array();
}

// What a save writes, bound as ?1 to ?8 in this order.
struct SavedFields {
  std::string_view id;
  std::string_view category;
  std::string_view title;
  std::string_view content;
  std::string_view source;
  // Every field borrows from the caller's strings, so a SavedFields must be bound before those
  // strings go away.
  const std::optional<std::string>& source_ref;
  std::string_view tags;
  std::string_view now;
};

Statement& bind_saved(Statement& stmt, const SavedFields& f) {
  return stmt.bind(1, f.id)
      .bind(2, f.category)
      .bind(3, f.title)
      .bind(4, f.content)
      .bind(5, f.source)
      .bind(6, f.source_ref)
      .bind(7, f.tags)
      .bind(8, f.now);
}

common::Status insert_row(Database& db, const SavedFields& fields) {
  // related_to starts as '[]' and pinned as 0, and ?8 fills both created_at and updated_at, so a
  // new row's two stamps are equal.
  auto insert = db.prepare(
      "INSERT INTO memory (id, category, title, content, source, source_ref, tags, related_to, "
      "pinned, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, '[]', 0, ?8, ?8)");
  if (!insert) return insert.error();
  bind_saved(*insert, fields);
  return insert->run();
}

Json item_of(const Statement& row) {
  // text turns NULL into "", while nullable keeps NULL as JSON null for the optional columns.
  auto text = [&row](int c) { return row.text(c).value_or(""); };
  auto nullable = [&row](int c) { return row.text(c) ? Json(*row.text(c)) : Json(nullptr); };
  // A NULL or non-integer pinned column reads as empty and yields false below.
  auto pinned = row.integer(10);
  return Json{{"id", text(0)},
              {"category", text(1)},
              {"title", text(2)},
              {"content", text(3)},
              {"source", text(4)},
              {"source_ref", nullable(5)},
              {"tags", parsed_or_empty_array(row.text(6))},
              {"related_to", parsed_or_empty_array(row.text(7))},
              {"previous_value", nullable(8)},
              {"changed_at", nullable(9)},
              {"pinned", pinned && *pinned != 0},
              {"created_at", text(11)},
              {"updated_at", text(12)}};
}

}  // namespace

fs::path memory_db_path() {
  return platform::app_data_dir() / "memory.db";
}

std::string memory_timestamp() {
  return common::to_rfc3339(common::now_utc(), common::Offset::PlusZero);
}

common::Result<Database> open_memory_db() {
  std::error_code ec;
  // The error code keeps a failure from throwing; a folder that cannot be made shows up as the
  // open failure below.
  fs::create_directories(platform::app_data_dir(), ec);
  // Made owner-only before SQLite creates it with 0644; its -wal and -shm take the same mode.
  if (int fd = ::open(memory_db_path().c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      fd >= 0) {
    ::close(fd);
  }
  auto db = Database::open(memory_db_path(), kBusyMs);
  if (!db) return common::caused_by("Failed to open memory.db", db.error());
  if (auto s = db->exec(kPragmas); !s) return common::caused_by("PRAGMA failed", s.error());
  if (auto s = db->exec(common::kMemoryTableSql); !s) {
    return common::caused_by("Memory schema init failed", s.error());
  }
  return db;
}

common::Result<Json> memory_list(const MemoryQuery& query) {
  auto db = open_memory_db();
  if (!db) return db.error();
  // The always-true "1=1" lets each optional filter be appended with " AND ".
  std::string sql = std::string("SELECT ") + kColumns + " FROM memory WHERE 1=1";
  // n numbers the placeholders in step with the binds below; with a category and a search,
  // category is ?1 and the pattern is ?2 used three times, and the bare "?" of LIMIT and OFFSET
  // take 3 and 4, one past the largest number so far.
  int n = 1;
  std::optional<std::string> pattern;
  if (query.category) sql += " AND category=?" + std::to_string(n++);
  if (query.search) {
    auto slot = std::to_string(n++);
    sql +=
        " AND (title LIKE ?" + slot + " OR content LIKE ?" + slot + " OR tags LIKE ?" + slot + ")";
    // The pattern matches the search text anywhere in title, content or the tags' JSON text.
    pattern = "%" + *query.search + "%";
  }
  sql += " ORDER BY pinned DESC, updated_at DESC LIMIT ? OFFSET ?";
  auto stmt = db->prepare(sql);
  if (!stmt) return common::caused_by("Query failed", stmt.error());
  int bound = 1;
  if (query.category) stmt->bind(bound++, std::string_view(*query.category));
  if (pattern) stmt->bind(bound++, std::string_view(*pattern));
  // No limit means 100 rows and no offset means starting at the first.
  stmt->bind(bound++, static_cast<std::int64_t>(query.limit.value_or(100)));
  stmt->bind(bound, static_cast<std::int64_t>(query.offset.value_or(0)));
  Json items = Json::array();
  // step gives true for each row and false at the end; a read error abandons the whole list.
  for (;;) {
    auto row = stmt->step();
    if (!row) return common::caused_by("Row read failed", row.error());
    if (!*row) break;
    items.push_back(item_of(*stmt));
  }
  return items;
}

common::Result<Json> memory_save(const MemoryDraft& draft) {
  auto db = open_memory_db();
  if (!db) return db.error();
  const std::string now = memory_timestamp();
  // Without an id the draft gets a fresh UUID and is inserted as a new row.
  const std::string id = draft.id ? *draft.id : common::uuid_v4();
  const std::string tags = tags_text(draft.tags.value_or(std::vector<std::string>{}));
  const std::string source = draft.source.value_or("user");

  std::optional<std::string> stored;
  bool found = false;
  // If the lookup cannot be prepared or stepped, found stays false and the save tries an insert; a
  // NULL content reads as "".
  if (auto lookup = db->prepare("SELECT content, previous_value FROM memory WHERE id=?1")) {
    lookup->bind(1, std::string_view(id));
    auto row = lookup->step();
    if (row && *row) {
      found = true;
      stored = lookup->text(0).value_or("");
    }
  }
  const SavedFields fields{id,     draft.category,   draft.title, draft.content,
                           source, draft.source_ref, tags,        now};
  if (!found) {
    if (auto s = insert_row(*db, fields); !s) return common::caused_by("Insert failed", s.error());
  } else {
    // Only a content change records history; saving "a" over "a" binds NULL to ?9 and ?10 so
    // COALESCE keeps the old values, while "a" to "b" sets previous_value to "a" and changed_at to
    // now.
    const bool changed = *stored != draft.content;
    auto update = db->prepare(
        "UPDATE memory SET category=?2, title=?3, content=?4, source=?5, source_ref=?6, "
        "tags=?7, updated_at=?8, previous_value=COALESCE(?9, previous_value), "
        "changed_at=COALESCE(?10, changed_at) WHERE id=?1");
    if (!update) return common::caused_by("Update failed", update.error());
    bind_saved(*update, fields)
        .bind(9, changed ? stored : std::nullopt)
        .bind(10, changed ? std::optional<std::string>(now) : std::nullopt);
    if (auto s = update->run(); !s) return common::caused_by("Update failed", s.error());
  }
  // Runs after every successful save, even one that changed nothing.
  sync_memory_to_workspace();
  return Json{{"id", id}, {"saved", true}};
}

common::Result<bool> memory_delete(const std::string& id) {
  auto db = open_memory_db();
  if (!db) return db.error();
  auto stmt = db->prepare("DELETE FROM memory WHERE id=?1");
  if (!stmt) return common::caused_by("Delete failed", stmt.error());
  stmt->bind(1, std::string_view(id));
  if (auto s = stmt->run(); !s) return common::caused_by("Delete failed", s.error());
  // changes() counts the latest statement on this connection, so it must follow run() directly; an
  // unknown id gives false and no sync.
  bool deleted = db->changes() > 0;
  if (deleted) sync_memory_to_workspace();
  return deleted;
}

// Pinning also updates updated_at; an id with no row gives false.
common::Result<bool> memory_pin(const std::string& id, bool pinned) {
  auto db = open_memory_db();
  if (!db) return db.error();
  const std::string now = memory_timestamp();
  auto stmt = db->prepare("UPDATE memory SET pinned=?2, updated_at=?3 WHERE id=?1");
  if (!stmt) return common::caused_by("Pin failed", stmt.error());
  stmt->bind(1, std::string_view(id))
      .bind(2, static_cast<std::int64_t>(pinned ? 1 : 0))
      .bind(3, std::string_view(now));
  if (auto s = stmt->run(); !s) return common::caused_by("Pin failed", s.error());
  bool changed = db->changes() > 0;
  if (changed) sync_memory_to_workspace();
  return changed;
}

// Matches on source, category, title and content exactly; a first step that yields a row means the
// block is present.
common::Result<bool> has_agent_memory(Database& db, const std::string& category,
                                      const std::string& title, const std::string& content) {
  auto stmt = db.prepare(
      "SELECT 1 FROM memory WHERE source='agent' AND category=?1 AND title=?2 AND content=?3 "
      "LIMIT 1");
  if (!stmt) return stmt.error();
  stmt->bind(1, std::string_view(category))
      .bind(2, std::string_view(title))
      .bind(3, std::string_view(content));
  auto row = stmt->step();
  if (!row) return row.error();
  return *row;
}

// source is always "agent" and tags are stored as compact JSON; unlike memory_save this neither
// looks up an existing id nor syncs the export.
common::Status insert_agent_memory(Database& db, const std::string& id, const std::string& category,
                                   const std::string& title, const std::string& content,
                                   const std::optional<std::string>& source_ref,
                                   const std::vector<std::string>& tags,
                                   const std::string& timestamp) {
  return insert_row(db, SavedFields{id, category, title, content, "agent", source_ref,
                                    tags_text(tags), timestamp});
}

}  // namespace commands::memory
