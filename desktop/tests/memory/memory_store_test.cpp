// The memory store as the Memory screen uses it, and its Markdown mirror in the workspace.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/memory/memory_export.h"
#include "commands/memory/memory_store.h"
#include "common/fs.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace commands::memory;
using common::Json;

namespace {

class MemoryStoreTest : public ::testing::Test {
 protected:
  testing_support::TempHome home_;

  // A failed memory_list records a non-fatal failure with its message and yields an empty array,
  // so later expectations still run and simply fail on content.
  Json list(MemoryQuery q = {}) {
    auto items = memory_list(q);
    EXPECT_TRUE(items) << (items ? "" : items.error().message);
    return items ? *items : Json::array();
  }
  // Returns the saved row's id, or "" when the save failed, so a failed save shows up in the next
  // check rather than stopping the test.
  std::string save(MemoryDraft d) {
    auto saved = memory_save(d);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? (*saved)["id"].get<std::string>() : "";
  }
  // Opens its own connection for raw statements that bypass memory_save. In a void helper an
  // ASSERT only returns from the helper, not from the calling test.
  void sql(const std::string& statement) {
    auto db = open_memory_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(statement)) << statement;
  }
  // A missing mirror file reads as "", so every find() on it then fails instead of crashing.
  std::string exported() {
    auto text = common::read_file(memory_export_path());
    return text ? *text : "";
  }
};

// The first list() call creates the database file. The name sqlite_autoindex_memory_1 is the index
// SQLite builds itself for a PRIMARY KEY or UNIQUE constraint on the memory table, so these four
// names pin the schema's indexes.
TEST_F(MemoryStoreTest, FirstUseCreatesTheStoreAndListsNothing) {
  EXPECT_EQ(list(), Json::array());
  EXPECT_TRUE(fs::exists(memory_db_path()));
  auto db = open_memory_db();
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT name FROM sqlite_master WHERE type='index' ORDER BY name");
  ASSERT_TRUE(stmt);
  std::vector<std::string> names;
  while (*stmt->step()) names.push_back(*stmt->text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"idx_memory_category", "idx_memory_created",
                                             "idx_memory_pinned", "sqlite_autoindex_memory_1"}));
}

TEST_F(MemoryStoreTest, SaveEditPinAndDeleteKeepTheRowsAndTheMirrorInStep) {
  auto id = save({std::nullopt, "people", "Ana", "Likes tea", std::nullopt, "https://x",
                  std::vector<std::string>{"family", "tea"}});
  // Only the length is checked: 36 characters is the hyphenated UUID text form.
  ASSERT_EQ(id.size(), 36u);
  auto items = list();
  ASSERT_EQ(items.size(), 1u);
  auto first = items[0];
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  // A draft with no source is stored as "user".
  EXPECT_EQ(first["source"], "user");
  EXPECT_EQ(first["source_ref"], "https://x");
  EXPECT_EQ(first["tags"], Json({"family", "tea"}));
  EXPECT_EQ(first["related_to"], Json::array());
  EXPECT_EQ(first["pinned"], false);
  EXPECT_TRUE(first["previous_value"].is_null());
  // Each save rewrites the Markdown mirror, where a memory's title becomes a level-three heading.
  EXPECT_NE(exported().find("### Ana\n"), std::string::npos);

  // Same content: no previous value; no source or reference: back to user, reference gone.
  save({id, "people", "Ana B.", "Likes tea", std::nullopt, std::nullopt, std::nullopt});
  // Changing only the title leaves previous_value null. Passing no tags stores an empty array, not
  // the old tags.
  auto same = list()[0];
  EXPECT_TRUE(same["previous_value"].is_null());
  EXPECT_TRUE(same["source_ref"].is_null());
  EXPECT_EQ(same["tags"], Json::array());
  // GE rather than GT because two quick saves may get the same timestamp.
  EXPECT_GE(same["updated_at"].get<std::string>(), first["updated_at"].get<std::string>());

  // Two content changes keep only the content before the second.
  save({id, "people", "Ana", "Likes coffee", "chat", std::nullopt, std::nullopt});
  save({id, "people", "Ana", "Likes water", "chat", std::nullopt, std::nullopt});
  auto changed = list()[0];
  // previous_value keeps one step of history: "Likes tea" was dropped when "Likes coffee" was
  // replaced by "Likes water".
  EXPECT_EQ(changed["previous_value"], "Likes coffee");
  EXPECT_EQ(changed["changed_at"], changed["updated_at"]);
  EXPECT_EQ(changed["created_at"], first["created_at"]);

  auto pinned = memory_pin(id, true);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(*pinned);
  // Pinning shows in the mirror as a " (pinned)" suffix on the heading.
  EXPECT_NE(exported().find("### Ana (pinned)\n"), std::string::npos);
  // An unknown id gives a successful result holding false, not an error, for both pin and delete.
  EXPECT_FALSE(*memory_pin("no-such-id", true));
  EXPECT_FALSE(*memory_delete("no-such-id"));
  EXPECT_TRUE(*memory_delete(id));
  EXPECT_EQ(list(), Json::array());
  EXPECT_NE(exported().find("*No memories saved yet.*\n"), std::string::npos);
}

// A draft id that matches no row is taken as the new row's id instead of being replaced by a
// generated one.
TEST_F(MemoryStoreTest, SaveWithAnUnknownIdCreatesThatId) {
  EXPECT_EQ(
      save({std::string("my-own-id"), "notes", "T", "C", std::nullopt, std::nullopt, std::nullopt}),
      "my-own-id");
  EXPECT_EQ(list()[0]["id"], "my-own-id");
}

// Raw rows set values memory_save would not produce: pinned 2, tags that are not JSON, an empty
// category.
TEST_F(MemoryStoreTest, ListFiltersSearchesOrdersAndPages) {
  sql("INSERT INTO memory (id, category, title, content, tags, pinned, created_at, updated_at) "
      "VALUES ('a', 'notes', 'Alpha', 'first', '[\"work\"]', 0, 't1', 't1'),"
      "('b', 'people', 'Bravo', '100% sure', '[]', 0, 't2', 't2'),"
      "('c', 'notes', 'Charlie', 'third', 'not json', 2, 't0', 't0'),"
      "('d', '', 'Delta', 'empty category', '[]', 0, 't3', 't3')");
  auto ids = [](const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["id"]);
    return out;
  };
  // Pinned first (a pinned column of 2 counts), then the newest update.
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"c", "d", "b", "a"}));
  // Expected order: c is pinned with the oldest time t0 yet comes first; the rest follow by
  // updated_at descending (d t3, b t2, a t1).
  EXPECT_EQ(list()[0]["pinned"], true);
  // Unparseable tags text comes back as an empty array rather than an error.
  EXPECT_EQ(list()[0]["tags"], Json::array());
  // The query fields are used positionally here: category, search text, limit, offset.
  EXPECT_EQ(ids(list({std::string("notes"), {}, {}, {}})), (std::vector<std::string>{"c", "a"}));
  // An empty category string matches only rows whose category is empty, unlike an absent category,
  // which matches all.
  EXPECT_EQ(ids(list({std::string(""), {}, {}, {}})), (std::vector<std::string>{"d"}));
  // A word only in a tag, case-blind ASCII, and % as a wildcard.
  EXPECT_EQ(ids(list({{}, std::string("WORK"), {}, {}})), (std::vector<std::string>{"a"}));
  // Matching "100% sure" shows % reaches the pattern as a wildcard: 0, anything, then s.
  EXPECT_EQ(ids(list({{}, std::string("0%s"), {}, {}})), (std::vector<std::string>{"b"}));
  EXPECT_EQ(list({{}, std::string(""), {}, {}}).size(), 4u);
  // A limit of 0 returns nothing; it is not read as "no limit".
  EXPECT_EQ(list({{}, {}, 0u, {}}), Json::array());
  // From the order c, d, b, a, offset 1 skips c and limit 2 keeps d and b.
  EXPECT_EQ(ids(list({{}, {}, 2u, 1u})), (std::vector<std::string>{"d", "b"}));
}

TEST_F(MemoryStoreTest, AnAbsentLimitListsAtMostOneHundred) {
  std::string values;
  for (int i = 0; i < 120; ++i) {
    if (i) values += ",";
    values += "('id" + std::to_string(i) + "', 'notes', 't', 'c', 'x', 'x')";
  }
  sql("INSERT INTO memory (id, category, title, content, created_at, updated_at) VALUES " + values);
  EXPECT_EQ(list().size(), 100u);
  // An explicit limit above 100 is honoured, so the cap applies only when the limit is absent.
  EXPECT_EQ(list({{}, {}, 200u, {}}).size(), 120u);
}

// The mirror's text is fixed: the golden file shows every rule of the rendering at once.
TEST_F(MemoryStoreTest, TheWorkspaceMirrorMatchesTheGoldenFile) {
  // The rows cover edge cases for the renderer: a pipe in content, an empty source_ref, a
  // multi-line previous value, tags that are not JSON or not strings, a capitalised category and
  // fractional seconds.
  sql("INSERT INTO memory (id, category, title, content, source, source_ref, tags, "
      "previous_value, changed_at, pinned, created_at, updated_at) VALUES "
      "('m1', 'notes', 'Groceries', 'Milk | eggs', 'user', NULL, '[\"home\",\"weekly\"]', NULL, "
      "NULL, 0, '2026-03-01T10:00:00+00:00', '2026-03-01T10:00:00+00:00'),"
      "('m2', 'notes', 'Wifi', 'Password on the router', 'agent', '', '[]', "
      "'line one\nline two\nline three', '2026-03-02T08:00:00.5+00:00', 1, "
      "'2026-03-01T09:00:00+00:00', '2026-03-02T08:00:00.5+00:00'),"
      "('m3', 'decisions', 'Stack', '**C++20**', 'import', 'notes.md', 'oops', 'old', NULL, 0, "
      "'2026-03-03T00:00:00+00:00', '2026-03-04T00:00:00+00:00'),"
      "('m4', 'Work', 'Standup', 'Daily at 9', 'slack', 'https://example.test', '[1]', NULL, NULL, "
      "0, '2026-03-05T00:00:00+00:00', '2026-03-05T00:00:00+00:00'),"
      "('m5', 'people', 'Ana', 'Sister', 'chat', NULL, '[\"family\"]', NULL, NULL, 0, "
      "'2026-03-06T00:00:00+00:00', '2026-03-06T00:00:00+00:00')");
  auto db = open_memory_db();
  ASSERT_TRUE(db);
  std::size_t items = 0;
  auto text = render_memory_markdown(*db, items);
  ASSERT_TRUE(text);
  EXPECT_EQ(items, 5u);
  const fs::path golden = fs::path(QM_TEST_FIXTURES) / "memory" / "memory-export.golden.md";
  // With QM_UPDATE_GOLDEN set, the current output is written over the golden file before the
  // comparison, so that run passes by construction.
  if (std::getenv("QM_UPDATE_GOLDEN")) {
    ASSERT_TRUE(common::write_file_atomic(golden, *text));
  }
  auto expected = common::read_file(golden);
  ASSERT_TRUE(expected) << golden;
  EXPECT_EQ(*text, *expected);

  // The synced workspace file must equal the rendered text byte for byte.
  sync_memory_to_workspace();
  EXPECT_EQ(exported(), *expected);
}

TEST_F(MemoryStoreTest, AnEmptyStoreMirrorsTheHeaderAndTheEmptyLine) {
  auto db = open_memory_db();
  ASSERT_TRUE(db);
  // items starts at 7 to prove the render overwrites the count instead of adding to it or leaving
  // it alone.
  std::size_t items = 7;
  auto text = render_memory_markdown(*db, items);
  ASSERT_TRUE(text);
  EXPECT_EQ(items, 0u);
  // Only the length is checked: a header of 236 bytes plus the empty-store line.
  EXPECT_EQ(text->size(), 236u + std::string("*No memories saved yet.*\n").size());
}

}  // namespace
