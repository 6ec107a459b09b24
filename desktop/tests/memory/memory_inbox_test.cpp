// The agent's memory inbox: the block grammar, and imports that never lose, drop or repeat a
// memory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "commands/memory/inbox_tails.h"
#include "commands/memory/memory_export.h"
#include "commands/memory/memory_inbox.h"
#include "commands/memory/memory_store.h"
#include "common/fs.h"
#include "common/unique_fd.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace commands::memory;
using common::Json;

namespace {

struct GrammarCase {
  const char* what;
  std::string text;
  // title|category|tags joined by ","|source_ref or "-"|content, one per entry
  std::vector<std::string> entries;
};

std::string describe(const InboxEntry& e) {
  std::string tags;
  for (const auto& t : e.tags) tags += (tags.empty() ? "" : ",") + t;
  return e.title + "|" + e.category + "|" + tags + "|" + e.source_ref.value_or("-") + "|" +
         e.content;
}

TEST(InboxGrammar, Table) {
  const std::vector<GrammarCase> cases = {
      {"plain block",
       "## A\ncategory: people\ntags: x\nsource_ref: r\n\nBody\n---\n",
       {"A|people|x|r|Body"}},
      {"no category, unknown category, capital category",
       "## A\nBody\n---\n## B\ncategory: ideas\nBody\n---\n## C\ncategory: Projects\nBody\n",
       {"A|notes||-|Body", "B|notes||-|Body", "C|projects||-|Body"}},
      {"tags trimmed, empty pieces dropped",
       "## A\ntags: a, , b ,c\nBody\n",
       {"A|notes|a,b,c|-|Body"}},
      {"empty tags and empty source_ref change nothing",
       "## A\ntags:\nsource_ref:   \nBody\n",
       {"A|notes||-|Body"}},
      {"keyword lines only: dropped", "## A\ncategory: notes\ntags: a\n\n---\n", {}},
      {"empty title: dropped", "##    \nBody\n---\n", {}},
      {"two headings in a row: the first is dropped", "## A\n## B\nBody\n", {"B|notes||-|Body"}},
      {"unclosed block at the end is kept",
       "## A\nline 1\n\nline 3\n\n",
       {"A|notes||-|line 1\n\nline 3"}},
      {"keywords are case-sensitive",
       "## A\nCategory: work\nBody\n",
       {"A|notes||-|Category: work\nBody"}},
      {"indented heading is content", "## A\n ## not a heading\n", {"A|notes||-|## not a heading"}},
      {"lines outside blocks are ignored",
       "stray\n## A\nBody\n---\nstray again\n## B\nX\n",
       {"A|notes||-|Body", "B|notes||-|X"}},
      {"CRLF line ends", "## A\r\ncategory: topics\r\nBody\r\n---\r\n", {"A|topics||-|Body"}},
      {"the template's example in a comment is not imported", std::string(inbox_template()), {}},
      {"a block inside a comment is skipped, one after it is read",
       "<!-- old\n## Hidden\nx\n-->\n## Shown\ny\n",
       {"Shown|notes||-|y"}},
      {"a one-line comment does not hide what follows",
       "<!-- note -->\n## A\nBody\n",
       {"A|notes||-|Body"}},
  };
  for (const auto& c : cases) {
    auto entries = parse_inbox(split_inbox_lines(c.text));
    std::vector<std::string> got;
    for (const auto& e : entries) got.push_back(describe(e));
    EXPECT_EQ(got, c.entries) << c.what;
  }
}

class InboxImportTest : public ::testing::Test {
 protected:
  // Each test is a fresh start: no inbox of an earlier test's home is held.
  InboxImportTest() { forget_held_inboxes_for_test(); }
  testing_support::TempHome home_;
  void write(const std::string& text) {
    fs::create_directories(memory_inbox_path().parent_path());
    ASSERT_TRUE(common::write_file_atomic(memory_inbox_path(), text));
  }
  std::string inbox() { return *common::read_file(memory_inbox_path()); }
  Json rows() { return *memory_list({}); }
  // Imports back to back while the agent appends block 0 to `blocks - 1` (and on until
  // `min_runs` imports ran), then once more after it is done; the titles stored (each as often
  // as stored) and the number of runs. `blocks` becomes the number appended.
  std::pair<std::multiset<std::string>, int> import_while(int& blocks,
                                                          const std::function<void(int)>& append,
                                                          int min_runs = 0) {
    std::atomic<bool> done{false};
    std::atomic<int> runs{0};
    int appended = 0;
    std::thread agent([&] {
      for (; appended < blocks || runs < min_runs; ++appended) append(appended);
      done = true;
    });
    while (!done) {
      EXPECT_TRUE(import_memory_inbox_entries());
      ++runs;
    }
    agent.join();
    blocks = appended;
    EXPECT_TRUE(import_memory_inbox_entries());
    MemoryQuery all;
    all.limit = static_cast<std::uint32_t>(blocks * 2);
    std::multiset<std::string> titles;
    const Json listed = *memory_list(all);
    for (const auto& row : listed) titles.insert(row["title"].get<std::string>());
    return {titles, runs};
  }
};

TEST_F(InboxImportTest, TheTemplateIsWrittenOnceAndImportsNothing) {
  ensure_memory_inbox();
  EXPECT_EQ(inbox(), inbox_template());
  EXPECT_EQ(inbox_template().size(), 502u);
  write("mine");
  ensure_memory_inbox();
  EXPECT_EQ(inbox(), "mine");
  write(std::string(inbox_template()));
  EXPECT_EQ(*import_memory_inbox_entries(), 0u);
  EXPECT_EQ(inbox(), inbox_template());
  EXPECT_EQ(rows(), Json::array());
}

TEST_F(InboxImportTest, ImportedBlocksMoveToTheRecordAndStrayLinesStay) {
  write(std::string(inbox_template()) +
        "## Trip\ncategory: projects\ntags: a, b\nsource_ref: chat\n\nLisbon in May\n---\n"
        "a stray note from the user\n"
        "## Empty\n---\n");
  ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  auto items = rows();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["source"], "agent");
  EXPECT_EQ(items[0]["category"], "projects");
  EXPECT_EQ(items[0]["tags"], Json({"a", "b"}));
  const std::string text = inbox();
  auto marker = text.find("<!-- IMPORTED -->");
  ASSERT_NE(marker, std::string::npos);
  const std::string active = text.substr(0, marker);
  EXPECT_NE(active.find("a stray note from the user\n"), std::string::npos);
  EXPECT_NE(active.find("## Empty\n---\n"), std::string::npos);
  EXPECT_EQ(active.find("## Trip"), std::string::npos);
  EXPECT_TRUE(active.starts_with(std::string(inbox_template()).substr(0, 100)));
  EXPECT_NE(text.find("<!-- 1 entries imported on "), std::string::npos);
  EXPECT_NE(text.find("## Trip (imported)\ncategory: projects\ntags: a, b\nsource_ref: chat\n\n"
                      "Lisbon in May\n\n---\n\n"),
            std::string::npos);

  // A second run reads nothing new, then a new block lands in the active area.
  EXPECT_EQ(*import_memory_inbox_entries(), 0u);
  std::string again = inbox();
  auto m2 = again.find("<!-- IMPORTED -->");
  again.insert(m2, "## Second\nMore\n---\n");
  write(again);
  ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  const std::string after = inbox();
  auto second_line = after.find("entries imported on");
  auto first_record = after.find("## Trip (imported)");
  auto second_record = after.find("## Second (imported)");
  EXPECT_LT(second_line, first_record);
  EXPECT_LT(first_record, second_record);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(InboxImportTest, BlocksTheAgentAppendsBelowTheRecordAreImportedOnce) {
  write("## First\nOne\n---\n");
  ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  write(inbox() + "## Later\ncategory: people\nTwo\n---\n");
  ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  const std::string text = inbox();
  EXPECT_EQ(text.find("## Later\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## Later (imported)\ncategory: people\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## First (imported)"), std::string::npos);
  EXPECT_EQ(*import_memory_inbox_entries(), 0u);
  EXPECT_EQ(rows().size(), 2u);
}

// A run that was cut off after moving the inbox aside: its blocks and the agent's newer ones
// are each imported once, and the agent's newer text survives in the inbox.
TEST_F(InboxImportTest, AnInboxLeftAsideByAnInterruptedRunIsImportedOnce) {
  write("## Newer\nfrom after the cut\n---\n");
  const fs::path aside = memory_inbox_path().parent_path() / ".assistant-memory-inbox.importing";
  ASSERT_TRUE(common::write_file_atomic(aside, "## Older\nmoved aside\n---\n"));
  ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_NE(inbox().find("## Newer\nfrom after the cut"), std::string::npos) << inbox();
  ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  ASSERT_EQ(*import_memory_inbox_entries(), 0u);
  std::vector<std::string> titles;
  for (const auto& row : rows()) titles.push_back(row["title"]);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Newer", "Older"}));
}

// The agent opens the inbox, appends one block and closes it, over and over, while imports
// run back to back, more of them than moved-aside files are held: every block is stored
// exactly once.
TEST_F(InboxImportTest, BlocksAppendedDuringImportsAreNeitherLostNorRepeated) {
  ensure_memory_inbox();
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "every 2 ms" : "flat out");
    int blocks = 400;
    const std::string tag = paced ? "Paced " : "Note ";
    const int min_runs = paced ? static_cast<int>(HeldInboxes::kMaxHeld) * 2 : 0;
    auto [titles, runs] = import_while(
        blocks,
        [&](int i) {
          const std::string block =
              "## " + tag + std::to_string(i) + "\nbody " + std::to_string(i) + "\n---\n";
          int fd = ::open(memory_inbox_path().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
          ::close(fd);
          if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        },
        min_runs);
    for (int i = 0; i < blocks; ++i) {
      EXPECT_EQ(titles.count(tag + std::to_string(i)), 1u) << i << " after " << runs << " runs";
    }
  }
}

// A run killed after the store's commit and before the inbox is rewritten: the next run reads
// the blocks again and the store keeps one copy of each.
TEST_F(InboxImportTest, ARunKilledAfterItsCommitImportsAgainWithOneCopy) {
  write("## Kept once\nbody\n---\n## Also once\nmore\n---\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    after_inbox_commit_for_test([] { ::_exit(0); });
    (void)import_memory_inbox_entries();
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(*import_memory_inbox_entries(), 0u);
  EXPECT_EQ(rows().size(), 2u);
  const std::string text = inbox();
  EXPECT_NE(text.find("## Kept once (imported)"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, text.find("<!-- IMPORTED -->")).find("## Kept once"), std::string::npos)
      << text;
}

// An inbox whose record grew past the old 16 MiB cap still imports, and the rewritten record
// is trimmed so it never grows towards the cap again.
TEST_F(InboxImportTest, AnInboxPastTheOldCapImportsAndShrinks) {
  std::string record;
  for (int i = 0; record.size() < (17u << 20); ++i) {
    record += "## Old " + std::to_string(i) + " (imported)\ncategory: notes\n\n" +
              std::string(200, 'r') + "\n\n---\n\n";
  }
  write("# Inbox\n## Fresh\nnew one\n---\n\n<!-- IMPORTED -->\n\n" + record);
  ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  const std::string text = inbox();
  EXPECT_LT(text.size(), 1u << 20);
  EXPECT_NE(text.find("## Fresh (imported)"), std::string::npos);
  // The newest records are the ones kept.
  EXPECT_NE(text.find(record.substr(record.size() - 300)), std::string::npos);
  EXPECT_EQ(text.find("## Old 0 (imported)"), std::string::npos);
  // Many more runs keep the record's size level.
  for (int i = 0; i < 60; ++i) {
    std::string next = inbox();
    next.insert(next.find("<!-- IMPORTED -->"), "## Run " + std::to_string(i) + "\nx\n---\n");
    write(next);
    ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  }
  EXPECT_LT(inbox().size(), 1u << 20);
  EXPECT_EQ(inbox().find("\n\n\n\n"), std::string::npos);
}

// The agent keeps one descriptor open across imports and appends through it: what it writes
// after an import moved the file aside is still stored, each block exactly once.
TEST_F(InboxImportTest, BlocksAppendedThroughAHeldDescriptorAreNeitherLostNorRepeated) {
  ensure_memory_inbox();
  int blocks = 600;
  const int fd = ::open(memory_inbox_path().c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  auto [titles, runs] = import_while(blocks, [fd](int i) {
    // Long enough that some blocks straddle a page boundary of the file.
    const std::string block = "## Held " + std::to_string(i) + "\ncategory: topics\n\n" +
                              std::string(90, 'a' + i % 26) + "\n\n---\n";
    EXPECT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ::close(fd);
  EXPECT_EQ(*import_memory_inbox_entries(), 0u);
  MemoryQuery all;
  all.limit = blocks * 2;
  const Json listed = *memory_list(all);
  for (const auto& row : listed) {
    // A block caught half-written is never stored cut short.
    EXPECT_EQ(row["content"].get<std::string>().size(), 90u) << row["title"];
  }
  EXPECT_EQ(titles.size(), static_cast<std::size_t>(blocks)) << runs << " runs";
  for (int i = 0; i < blocks; ++i) {
    EXPECT_EQ(titles.count("Held " + std::to_string(i)), 1u) << i << " after " << runs << " runs";
  }
}

// What the agent can plant at the inbox or in place of its folder: a clear error, nothing
// stored, nothing read from or written to the file a link leads to.
TEST_F(InboxImportTest, HostileInboxesAreRefusedByName) {
  const fs::path user_file = home_.root() / "user-notes.md";
  ASSERT_TRUE(common::write_file_atomic(user_file, "## Private\nthe user's own\n---\n"));
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* says;
  };
  const fs::path folder = memory_inbox_path().parent_path();
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(memory_inbox_path().c_str(), 0600), 0); },
       "is not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", memory_inbox_path()); },
       "is a link"},
      {"link to a user file", [&] { fs::create_symlink(user_file, memory_inbox_path()); },
       "is a link"},
      {"linked memory folder",
       [&] {
         fs::remove_all(folder);
         fs::create_directories(home_.root() / "elsewhere" / folder.filename());
         ASSERT_TRUE(common::write_file_atomic(
             home_.root() / "elsewhere" / folder.filename() / memory_inbox_path().filename(),
             "## Elsewhere\nx\n---\n"));
         fs::create_symlink(home_.root() / "elsewhere" / folder.filename(), folder);
       },
       "is a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.plant();
    auto count = import_memory_inbox_entries();
    ASSERT_FALSE(count);
    EXPECT_NE(common::chained_text(count.error()).find(c.says), std::string::npos)
        << common::chained_text(count.error());
    // What the Memory screen shows: nothing came in, and why.
    const auto report = import_memory_inbox_report();
    EXPECT_EQ(report.imported, 0u);
    ASSERT_TRUE(report.problem);
    EXPECT_NE(report.problem->find(c.says), std::string::npos) << *report.problem;
    EXPECT_EQ(*common::read_file(user_file), "## Private\nthe user's own\n---\n");
  }
  EXPECT_EQ(rows(), Json::array());
  // The mirror is not written through the linked folder either.
  sync_memory_to_workspace();
  EXPECT_FALSE(fs::exists(home_.root() / "elsewhere" / "memory" / "quenmarle-memory.md"));
}

TEST_F(InboxImportTest, AnEntryWhoseInsertFailsStaysInTheActiveArea) {
  // A trigger refuses one title: that block stays to be read again; the other is imported.
  {
    auto db = open_memory_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        db->exec("CREATE TRIGGER refuse BEFORE INSERT ON memory WHEN NEW.title='Bad' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  write("## Good\nyes\n---\n## Bad\nno\n---\n");
  ASSERT_EQ(*import_memory_inbox_entries(), 1u);
  const std::string text = inbox();
  auto marker = text.find("<!-- IMPORTED -->");
  EXPECT_NE(text.substr(0, marker).find("## Bad\nno\n---\n"), std::string::npos);
  EXPECT_EQ(text.substr(0, marker).find("## Good"), std::string::npos);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["title"], "Good");
}

TEST_F(InboxImportTest, AMissingInboxImportsNothing) {
  EXPECT_EQ(*import_memory_inbox_entries(), 0u);
  EXPECT_FALSE(fs::exists(memory_db_path()));
}

// More moved-aside inboxes than places: at most kMaxHeld stay open, and what a file let go of
// held unread is still given, once.
TEST(HeldInboxesCap, AtMostKMaxHeldAreOpenAndNothingUnreadIsLost) {
  testing_support::TempHome home;
  HeldInboxes held;
  const int files = static_cast<int>(HeldInboxes::kMaxHeld) + 4;
  std::vector<common::UniqueFd> writers;
  for (int i = 0; i < files; ++i) {
    const fs::path path = home.root() / ("inbox-" + std::to_string(i));
    const std::string seen = "## Seen " + std::to_string(i) + "\nx\n---\n";
    ASSERT_TRUE(common::write_file_atomic(path, seen));
    common::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    common::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(reader && writer);
    fs::remove(path);
    EXPECT_TRUE(held.hold(std::move(reader), seen.size(), path));
    EXPECT_LE(held.held(), HeldInboxes::kMaxHeld);
    const std::string late = "## Late " + std::to_string(i) + "\ny\n---\n";
    ASSERT_EQ(::write(writer.get(), late.data(), late.size()), static_cast<ssize_t>(late.size()));
    writers.push_back(std::move(writer));
  }
  EXPECT_EQ(held.held(), HeldInboxes::kMaxHeld);
  const std::string given = held.take(home.root());
  for (int i = 0; i < files; ++i) {
    const std::string late = "## Late " + std::to_string(i) + "\n";
    EXPECT_NE(given.find(late), std::string::npos) << i;
    EXPECT_EQ(given.find(late), given.rfind(late)) << i;
    EXPECT_EQ(given.find("## Seen " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  // Not committed: given again; committed: never again, only what came since.
  EXPECT_EQ(held.take(home.root()), given);
  held.commit();
  const std::string more = "## More\nz\n---\n";
  ASSERT_EQ(::write(writers.back().get(), more.data(), more.size()),
            static_cast<ssize_t>(more.size()));
  EXPECT_EQ(held.take(home.root()), more);
}

// With the pending text full, a held file whose unread text cannot be kept is not let go of:
// one more is refused, left with the caller, and committed takes still give every tail, once.
TEST(HeldInboxesCap, AFileWhoseUnreadTextCannotBeKeptIsNeverLetGo) {
  testing_support::TempHome home;
  auto late = [](int i) { return "## Late " + std::to_string(i) + "\ny\n---\n"; };
  HeldInboxes held(/*max_pending=*/20);  // one tail at a time
  std::vector<common::UniqueFd> writers;
  // A moved-aside inbox the agent still appends to: its reader, `late(i)` written past it.
  auto moved = [&](int i) {
    const fs::path path = home.root() / ("inbox-" + std::to_string(i));
    EXPECT_TRUE(common::write_file_atomic(path, "## Seen\nx\n---\n"));
    common::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    common::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(reader && writer);
    fs::remove(path);
    const std::string text = late(i);
    EXPECT_EQ(::write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    writers.push_back(std::move(writer));
    return reader;
  };
  const int files = static_cast<int>(HeldInboxes::kMaxHeld) + 1;
  // The last hold lets go of the oldest, whose tail fills the pending text.
  for (int i = 0; i < files; ++i) {
    auto reader = moved(i);
    ASSERT_TRUE(held.hold(std::move(reader), 14, home.root())) << i;
  }
  auto extra = moved(files);
  EXPECT_FALSE(held.make_room(home.root()));
  EXPECT_FALSE(held.hold(std::move(extra), 14, home.root()));
  EXPECT_TRUE(extra) << "a refused file stays with the caller";
  EXPECT_EQ(held.held(), HeldInboxes::kMaxHeld);

  std::string given;
  for (int round = 0; round <= files; ++round) {
    given += held.take(home.root());
    held.commit();
  }
  for (int i = 0; i < files; ++i) {
    EXPECT_NE(given.find(late(i)), std::string::npos) << i;
    EXPECT_EQ(given.find(late(i)), given.rfind(late(i))) << i;
  }
}

}  // namespace
