#include "common/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using common::FileFault;
using common::Folder;
using common::Status;

void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every entry under `root` with what it is: a folder, a link's target or a file's text.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "folder";
    } else {
      out[rel] = slurp(e.path());
    }
  }
  return out;
}

Status status_of(const common::Result<std::string>& r) {
  return r ? Status{} : Status{r.error()};
}

// Each case runs twice: with openat2 (where the kernel has it) and walking component by
// component, as on a kernel without it.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam() && !common::openat2_available()) GTEST_SKIP() << "no openat2 here";
    common::resolve_by_walk_only(GetParam());
    std::string pattern = (fs::temp_directory_path() / "qm_beneath_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    base_path_ = root_ / "base";
    outside_ = root_ / "outside";
    fs::create_directories(base_path_);
  }
  void TearDown() override {
    common::resolve_by_walk_only(false);
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The same tree inside the base and outside it: a/b/f.txt and a/b/d/in.txt.
  void plant_trees() {
    fs::remove_all(base_path_);
    fs::remove_all(outside_);
    spit(base_path_ / "a/b/f.txt", "mine");
    spit(base_path_ / "a/b/d/in.txt", "mine");
    spit(outside_ / "a/b/f.txt", "the user's");
    spit(outside_ / "a/b/d/in.txt", "the user's");
  }
  // Replaces base/<rel> by a link to outside/<rel>; the link's path.
  fs::path plant_link(const fs::path& rel) {
    fs::remove_all(base_path_ / rel);
    fs::create_symlink(outside_ / rel, base_path_ / rel);
    return base_path_ / rel;
  }
  Folder base() {
    auto opened = common::open_base(base_path_);
    EXPECT_TRUE(opened) << common::chained_text(opened.error());
    return std::move(*opened);
  }

  fs::path root_, base_path_, outside_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, Beneath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// A link at the base's child, in the middle or at the leaf of the path: every operation either
// refuses naming the link or acts on the link itself; nothing outside is read, written or
// removed.
TEST_P(Beneath, LinksOnTheWayAreRefusedAndNothingOutsideIsTouched) {
  struct Op {
    const char* name;
    const char* leaf;  // the path's last component under a/b
    std::function<Status(const Folder&)> run;
    // When the leaf itself is a link: it is acted on (true) or refused (false).
    bool leaf_link_acted_on;
    std::function<void(const fs::path& base)> check_leaf = {};
  };
  const Op ops[] = {
      {"read", "f.txt", [](const Folder& b) { return status_of(read_beneath(b, "a/b/f.txt", 64)); },
       false},
      {"write", "f.txt", [](const Folder& b) { return write_beneath(b, "a/b/f.txt", "new"); }, true,
       [](const fs::path& b) {
         EXPECT_FALSE(fs::is_symlink(b / "a/b/f.txt"));
         EXPECT_EQ(slurp(b / "a/b/f.txt"), "new");
       }},
      {"mkdir", "d",
       [](const Folder& b) {
         auto made = make_dirs_beneath(b, "a/b/d/e");
         return made ? Status{} : Status{made.error()};
       },
       false},
      {"rename", "f.txt", [](const Folder& b) { return rename_beneath(b, "a/b/f.txt", "moved"); },
       true, [](const fs::path& b) { EXPECT_TRUE(fs::is_symlink(b / "moved")); }},
      {"remove", "d", [](const Folder& b) { return remove_beneath(b, "a/b/d"); }, true,
       [](const fs::path& b) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(b / "a/b/d")));
         EXPECT_TRUE(fs::is_directory(b / "a/b"));
       }},
  };
  for (const auto& op : ops) {
    for (const fs::path& level : {fs::path("a"), fs::path("a/b"), fs::path("a/b") / op.leaf}) {
      SCOPED_TRACE(std::string(op.name) + " with a link at " + level.string());
      plant_trees();
      const fs::path link = plant_link(level);
      const auto before = snapshot(outside_);
      const Status done = op.run(base());
      EXPECT_EQ(snapshot(outside_), before);
      if (level.filename() == op.leaf && op.leaf_link_acted_on) {
        EXPECT_TRUE(done) << common::chained_text(done.error());
        op.check_leaf(base_path_);
        continue;
      }
      ASSERT_FALSE(done);
      EXPECT_NE(common::chained_text(done.error()).find(link.string() + " is a link"),
                std::string::npos)
          << common::chained_text(done.error());
    }
  }
}

// The agent's state folder holds a link to the user's projects: removing the state removes the
// link and everything that is really in it, nothing in the projects.
TEST_P(Beneath, RemovingAFolderRemovesLinksInItNeverWhatTheyPointAt) {
  spit(base_path_ / "state/gateway/tokens/t.json", "{}");
  spit(base_path_ / "state/gateway/deep/er/still/x", "x");
  spit(outside_ / "Projects/tokens/keep.txt", "the user's");
  fs::create_symlink(outside_ / "Projects", base_path_ / "state/gateway/devices");
  fs::create_symlink(outside_ / "Projects/tokens/keep.txt", base_path_ / "state/gateway/k");
  const auto before = snapshot(outside_);

  ASSERT_TRUE(remove_beneath(base(), "state/gateway"));
  EXPECT_FALSE(fs::exists(base_path_ / "state/gateway"));
  EXPECT_TRUE(fs::is_directory(base_path_ / "state"));
  EXPECT_EQ(snapshot(outside_), before);
  EXPECT_TRUE(remove_beneath(base(), "state/gateway")) << "nothing there is no error";
}

// What the agent can plant where the app reads: refused at once with a text that says why; a
// pipe does not hold the reader, a huge sparse file is not read; a name cannot climb out.
TEST_P(Beneath, HostileFilesAreRefusedWithoutReading) {
  fs::create_directories(base_path_ / "folder");
  ASSERT_EQ(::mkfifo((base_path_ / "pipe").c_str(), 0600), 0);
  {
    std::ofstream(base_path_ / "huge");
    ASSERT_EQ(::truncate((base_path_ / "huge").c_str(), off_t{8} << 30), 0);
  }
  struct Case {
    const char* name;
    FileFault fault;
    std::string says;
  };
  const Case cases[] = {
      {"pipe", FileFault::NotRegular, (base_path_ / "pipe").string() + " is not a regular file"},
      {"huge", FileFault::TooLarge, (base_path_ / "huge").string() + " is larger than 1 MiB"},
      {"folder", FileFault::NotRegular,
       (base_path_ / "folder").string() + " is not a regular file"},
      {"none", FileFault::Missing, (base_path_ / "none").string() + " not found"},
      {"../outside", FileFault::Io,
       (base_path_ / "../outside").string() + " leaves " + base_path_.string()},
      {"/etc/hostname", FileFault::Io, "/etc/hostname leaves " + base_path_.string()},
  };
  const Folder b = base();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileFault fault = FileFault::None;
    auto read = common::read_beneath(b, c.name, 1u << 20, &fault);
    ASSERT_FALSE(read);
    EXPECT_EQ(fault, c.fault);
    EXPECT_EQ(read.error().message, c.says);
  }
  // The same through a path whose folders are the app's own.
  FileFault fault = FileFault::None;
  EXPECT_FALSE(common::read_regular_file(base_path_ / "pipe", 64, &fault));
  EXPECT_EQ(fault, FileFault::NotRegular);
  EXPECT_FALSE(common::write_beneath(b, "../escaped", "x"));
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
}

TEST_P(Beneath, WritesAreWholeWithExactModesAndAnyNameLength) {
  const mode_t old_umask = ::umask(022);
  auto made = common::make_dirs_beneath(base(), "x/y", 0700);
  ::umask(old_umask);
  ASSERT_TRUE(made) << common::chained_text(made.error());
  EXPECT_EQ(fs::status(base_path_ / "x/y").permissions(), fs::perms::owner_all);

  const std::string longest(NAME_MAX, 'n');
  ASSERT_TRUE(common::write_beneath(*made, longest, "secret", 0600));
  EXPECT_EQ(slurp(base_path_ / "x/y" / longest), "secret");
  EXPECT_EQ(fs::status(base_path_ / "x/y" / longest).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  auto listed = common::list_folder(*made);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->entries.size(), 1u) << "no temp file is left";

  FileFault fault = FileFault::None;
  EXPECT_FALSE(
      common::write_beneath(*made, longest, "other", 0644, common::Existing::Keep, &fault));
  EXPECT_EQ(fault, FileFault::Exists);
  EXPECT_EQ(slurp(base_path_ / "x/y" / longest), "secret");
}

// The user's home may itself be reached through a link (/home -> /var/home): the base is opened
// through it and the work beneath goes on.
TEST_P(Beneath, ABaseReachedThroughTheUsersLinkWorks) {
  fs::create_directories(root_ / "var/home/u/agent");
  fs::create_symlink(root_ / "var/home", root_ / "home");
  auto base = common::open_base(root_ / "home/u/agent");
  ASSERT_TRUE(base) << common::chained_text(base.error());
  auto state = common::make_dirs_beneath(*base, "state");
  ASSERT_TRUE(state);
  ASSERT_TRUE(common::write_beneath(*state, "paired.json", "{}"));
  EXPECT_EQ(common::read_beneath(*base, "state/paired.json", 64).value_or(""), "{}");
  EXPECT_EQ(slurp(root_ / "var/home/u/agent/state/paired.json"), "{}");
}

// A listing stops at its cap and says so; at exactly the cap it is whole.
TEST_P(Beneath, AListingStopsAtItsCapAndSaysItWasCut) {
  for (int i = 0; i < 5; ++i) spit(base_path_ / ("f" + std::to_string(i)), "x");
  fs::create_directory(base_path_ / "d");
  fs::create_symlink(outside_, base_path_ / "l");
  auto base = common::open_base(base_path_);
  ASSERT_TRUE(base);
  struct Case {
    std::size_t cap;
    std::size_t listed;
    bool cut;
  };
  for (const auto& c : {Case{0, 0, true}, Case{3, 3, true}, Case{6, 6, true}, Case{7, 7, false},
                        Case{8, 7, false}}) {
    auto listing = common::list_folder(*base, c.cap);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->entries.size(), c.listed) << c.cap;
    EXPECT_EQ(listing->cut, c.cut) << c.cap;
  }
  auto whole = common::list_folder(*base);
  ASSERT_TRUE(whole);
  std::map<std::string, common::DirEntry::Kind> kinds;
  for (const auto& e : whole->entries) kinds[e.name] = e.kind;
  EXPECT_EQ(kinds.size(), 7u);
  EXPECT_EQ(kinds["f0"], common::DirEntry::Kind::File);
  EXPECT_EQ(kinds["d"], common::DirEntry::Kind::Dir);
  EXPECT_EQ(kinds["l"], common::DirEntry::Kind::Link);
}

}  // namespace
