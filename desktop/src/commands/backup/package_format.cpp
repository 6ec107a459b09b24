/*
 * Builds and reads the zip packages that backups are made of. write_package turns a list of
 * PackSource items into a zip whose manifest records each file's name, size and BLAKE3 digest:
 * live stores are snapshotted through SQLite into memory, and other files are hashed in pieces now
 * and streamed at finish() from the same device and inode. On the way back, open_package checks
 * the manifest, the schema limit and the archive's entry names, count and sizes, and
 * validation_report hashes every listed entry again against the manifest. read_source and
 * free_space_problem also serve a restore's safety copy and its space check.
 */
#include "commands/backup/package_format.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <system_error>
#include <variant>

#include "common/beneath.h"
#include "common/blake3.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace commands::backup {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Drops the fraction first, then converts with localtime_r into a local buffer; the caller adds
// any fraction itself.
std::tm local_tm(common::TimePoint moment) {
  auto secs = std::chrono::floor<std::chrono::seconds>(moment);
  std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string path_text(const fs::path& p) {
  return common::lossy_utf8(p.string());
}

// The whole store as one consistent image, through the online backup API, so a store that is
// being written (and its write-ahead log) is copied as of one moment.
common::Result<std::string> snapshot_store(const fs::path& path) {
  // Both handles get a guard, because sqlite3_open_v2 can hand back a handle even when it fails,
  // and that handle must still be closed.
  sqlite3* src = nullptr;
  auto close = [](sqlite3* db) { sqlite3_close_v2(db); };
  int rc = sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(close)> src_guard(src, close);
  if (rc != SQLITE_OK) return common::Error{src ? sqlite3_errmsg(src) : sqlite3_errstr(rc)};
  // Lets the read wait up to five seconds for a writer's lock instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(src, 5000);
  sqlite3* mem = nullptr;
  rc = sqlite3_open_v2(":memory:", &mem, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(close)> mem_guard(mem, close);
  if (rc != SQLITE_OK) return common::Error{sqlite3_errstr(rc)};
  sqlite3_backup* backup = sqlite3_backup_init(mem, "main", src, "main");
  if (!backup) return common::Error{sqlite3_errmsg(mem)};
  // A page count of -1 copies the whole store in one step, so the image is of one moment; any
  // result but SQLITE_DONE fails the snapshot.
  rc = sqlite3_backup_step(backup, -1);
  // Finished whatever the step returned, so the backup object is always released before the
  // handles close.
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return common::Error{sqlite3_errstr(rc)};
  // The image is a plain rollback-journal file: a restored copy never waits for a WAL.
  sqlite3_exec(mem, "PRAGMA main.journal_mode=DELETE", nullptr, nullptr, nullptr);
  sqlite3_int64 size = 0;
  // With no flags sqlite3_serialize returns a fresh allocation, copied into the string and then
  // freed here.
  unsigned char* data = sqlite3_serialize(mem, "main", &size, 0);
  if (!data) return common::Error{"the store could not be serialised"};
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  sqlite3_free(data);
  return bytes;
}

std::string os_error_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

}  // namespace

// Prefix, local time as YYYYMMDD-HHMMSS (15 characters, well inside the buffer), then ".zip"; two
// exports in the same second get the same name.
std::string package_file_name(const PackageKind& kind, common::TimePoint moment) {
  auto tm = local_tm(moment);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return kind.file_prefix + buf + ".zip";
}

// Whole seconds print with no fraction; otherwise nine digits, cut to 3 or 6 when the rest are
// zeros. For example a remainder of 250000000 prints "250000000", divides by 1000000 and becomes
// ".250"; 1500 prints "000001500" and becomes ".000001".
std::string local_rfc3339(common::TimePoint moment) {
  auto tm = local_tm(moment);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  auto ns = (moment - std::chrono::floor<std::chrono::seconds>(moment)).count();
  if (ns != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(ns));
    std::string digits = frac;
    if (ns % 1000000 == 0) {
      digits.resize(3);
    } else if (ns % 1000 == 0) {
      digits.resize(6);
    }
    out += "." + digits;
  }
  // The offset comes from the converted local time, so it matches the digits above. For example
  // -16200 seconds gives '-', 16200 / 3600 = 4 and (16200 % 3600) / 60 = 30, so "-04:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + zone;
}

// A path with a trailing separator has no filename, so its parent names the folder. The folder is
// then opened as one component beneath its own parent.
common::Result<common::Folder> open_folder_itself(const fs::path& dir) {
  const fs::path named = dir.has_filename() ? dir : dir.parent_path();
  auto parent = common::open_base(named.parent_path());
  if (!parent) return parent.error();
  return common::open_dir_beneath(*parent, named.filename());
}

namespace {

struct Digest {
  std::uint64_t size = 0;
  std::string blake3;
};

// An open file's size and digest, read in pieces so a large file is never held in memory;
// the text of what failed, or of a file past `cap` bytes.
std::variant<Digest, std::string> digest_of(int fd, std::uint64_t cap) {
  // Reads 64 KiB at a time and retries reads cut short by a signal. The size is checked before
  // each piece is hashed, so a file that grows past the cap stops the loop at the first piece that
  // crosses it.
  common::Blake3 hasher;
  Digest out;
  std::string buf(1u << 16, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error_text(errno);
    if (n == 0) break;
    out.size += static_cast<std::uint64_t>(n);
    if (out.size > cap) return "larger than " + common::size_text(cap);
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  out.blake3 = hasher.finalize_hex();
  return out;
}

// The finished package's digest.
common::Result<std::string> hash_file(const fs::path& path) {
  // O_NOFOLLOW keeps a link put at the package's name from being read in its place. With a cap of
  // UINT64_MAX the digest covers the whole finished zip.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return common::Error{"cannot open " + path_text(path) + ": " + os_error_text(errno)};
  auto digest = digest_of(fd.get(), UINT64_MAX);
  if (auto* why = std::get_if<std::string>(&digest)) {
    return common::Error{"cannot read " + path_text(path) + ": " + *why};
  }
  return std::get<Digest>(digest).blake3;
}

// Only for messages: a source read below a root is shown joined to that root.
fs::path shown_path(const PackSource& source) {
  return source.root.empty() ? source.path : source.root / source.path;
}

// A regular file, no link followed (below `root`, none on the way either).
common::Result<common::UniqueFd> open_source(const PackSource& source) {
  // With no root the path is opened by itself; otherwise it is resolved beneath the root folder.
  if (source.root.empty()) return common::open_regular_file(source.path);
  auto root = open_folder_itself(source.root);
  if (!root) return root.error();
  return common::open_file_beneath(*root, source.path);
}

// A file to pack: links are not followed, its size is capped and its digest taken in pieces;
// at finish() the same file (same device and inode) is opened again and read in pieces.
common::Result<ZipWriter::FileEntry> streamed_entry(const PackSource& source) {
  auto fail = [&source](const std::string& why) {
    return common::Error{"Failed to read " + path_text(shown_path(source)) + ": " + why};
  };
  auto fd = open_source(source);
  if (!fd) return fail(common::chained_text(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(os_error_text(errno));
  // The size from fstat turns away a file that is already too large before anything is read.
  // digest_of applies the cap again because the file may grow while it is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxEntryBytes) {
    return fail("larger than " + common::size_text(kMaxEntryBytes));
  }
  auto digest = digest_of(fd->get(), kMaxEntryBytes);
  if (auto* why = std::get_if<std::string>(&digest)) return fail(*why);
  ZipWriter::FileEntry entry;
  // Only the permission bits are kept; the file-type bits of st_mode are dropped.
  entry.mode = st.st_mode & 07777;
  entry.size = std::get<Digest>(digest).size;
  entry.blake3 = std::move(std::get<Digest>(digest).blake3);
  // Captures the source by value together with its device and inode. At finish() the path is
  // opened again, and a different file found there fails the export, so the bytes packed come from
  // the very file whose digest is in the manifest.
  entry.open_file = [source, dev = st.st_dev,
                     ino = st.st_ino]() -> common::Result<common::UniqueFd> {
    auto again = open_source(source);
    if (!again) return again.error();
    struct stat now {};
    if (::fstat(again->get(), &now) != 0 || now.st_dev != dev || now.st_ino != ino) {
      return common::Error{path_text(shown_path(source)) + " was replaced during the export"};
    }
    return again;
  };
  return entry;
}

}  // namespace

// A live store is snapshotted whole. Any other file is read through the same opening rules as
// packing and capped at kMaxEntryBytes. A restore's safety copy uses this function as well.
common::Result<std::string> read_source(const PackSource& source) {
  auto fail = [&source](const std::string& why) {
    return common::Error{"Failed to read " + path_text(shown_path(source)) + ": " + why};
  };
  if (source.live_store) {
    auto bytes = snapshot_store(source.path);
    if (!bytes) return fail(common::chained_text(bytes.error()));
    return bytes;
  }
  // Links are not followed and what was opened is what is read: a package holds the files
  // themselves.
  auto fd = open_source(source);
  if (!fd) return fail(common::chained_text(fd.error()));
  auto bytes = common::read_capped(fd->get(), shown_path(source), kMaxEntryBytes);
  if (!bytes) return fail(common::chained_text(bytes.error()));
  return bytes;
}

common::Result<Json> write_package(const PackageKind& kind, const fs::path& target_dir,
                                   const std::vector<PackSource>& sources,
                                   const ManifestHook& complete_manifest) {
  // Checked before anything is read: the restore refuses a package past these caps.
  if (sources.size() + 1 > kMaxEntries) {
    // The + 1 counts the manifest entry. The limit shown in the message gets thousands separators
    // from the right: "1234567" becomes "1234,567", then "1,234,567", and the loop stops once at
    // is 3 or less.
    std::string most = std::to_string(kMaxEntries - 1);
    for (auto at = most.size(); at > 3; at -= 3) most.insert(at - 3, ",");
    return common::Error{"The backup would hold more than the " + most +
                         " files a backup can hold. Leave out the folders with the most files "
                         "and try again."};
  }
  std::error_code ec;
  // The error is ignored; a folder that could not be made shows up as the open below failing.
  fs::create_directories(target_dir, ec);
  const auto moment = common::now_utc();
  const std::string filename = package_file_name(kind, moment);
  const fs::path zip_path = target_dir / filename;
  // The package holds tokens, the store and the memories: it is made 0600 before libzip's temp
  // file takes the target's mode, and removed again when the export fails.
  {
    // O_CREAT alone leaves an existing file's mode as it was, so fchmod sets 0600 either way;
    // O_NOFOLLOW refuses a link at the target name.
    common::UniqueFd made(
        ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made || ::fchmod(made.get(), 0600) != 0) {
      return common::Error{"Failed to create zip file: " + os_error_text(errno)};
    }
  }
  // Holds a reference to zip_path, which outlives it. Every return from here on deletes the file,
  // until keep is set after finish() succeeds.
  struct RemoveUnlessKept {
    const fs::path& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } unfinished{zip_path};
  auto zip = ZipWriter::create(zip_path);
  if (!zip) return zip.error();
  Json files = Json::array();
  std::uint64_t total = 0;
  for (const auto& source : sources) {
    Json entry{{"name", source.name}};
    if (!source.scope.empty()) entry["scope"] = source.scope;
    // A live store's snapshot is hashed in memory and added as bytes, so the digest describes
    // exactly what is packed.
    if (source.live_store) {
      auto bytes = read_source(source);
      if (!bytes) return bytes.error();  // the writer is discarded: no half-written package
      entry["size"] = bytes->size();
      entry["blake3"] = common::blake3_hex(*bytes);
      if (auto added = zip->add(source.name, std::move(*bytes)); !added) return added.error();
    } else {
      // Hashed now in pieces and packed in pieces at finish(), from the very file hashed.
      auto streamed = streamed_entry(source);
      if (!streamed) return streamed.error();
      entry["size"] = streamed->size;
      entry["blake3"] = streamed->blake3;
      if (auto added = zip->add_file(source.name, std::move(*streamed)); !added) {
        return added.error();
      }
    }
    // The running total is checked after each entry, so the export stops at the first entry that
    // crosses kMaxTotalBytes, the same cap archive_problem applies on restore.
    total += entry["size"].get<std::uint64_t>();
    if (total > kMaxTotalBytes) {
      return common::Error{"The backup would hold more than " + common::size_text(kMaxTotalBytes) +
                           ", more than a backup can hold. Leave out the largest folders and try "
                           "again."};
    }
    files.push_back(std::move(entry));
  }
  Json manifest{{"schema_version", kind.schema_version},
                {"app_version", kAppVersion},
                {"dravimor_pinned_version", kDravimorPinnedVersion},
                {"export_timestamp", local_rfc3339(moment)},
                {"files", files}};
  // Only kinds with a package_type write it; the identity restore refuses any manifest that has
  // one.
  if (kind.package_type) manifest["package_type"] = *kind.package_type;
  // The hook can add fields before the manifest is turned into text.
  if (complete_manifest) complete_manifest(manifest);
  // Added last and not listed in its own files array; open_package exempts kManifestName from the
  // listing check.
  if (auto added = zip->add(std::string(kManifestName), common::to_pretty(manifest)); !added) {
    return added.error();
  }
  if (auto finished = zip->finish(); !finished) return finished.error();
  unfinished.keep = true;
  (void)::chmod(zip_path.c_str(), 0600);
  // Size and digest are taken from the finished zip on disk and returned with the manifest for the
  // caller to log.
  auto size = fs::file_size(zip_path, ec);
  if (ec) return common::Error{"Stat error: " + ec.message()};
  auto digest = hash_file(zip_path);
  if (!digest) return common::caused_by("Read error", digest.error());
  return Json{{"path", path_text(zip_path)},
              {"filename", filename},
              {"size", size},
              {"blake3", *digest},
              {"manifest", manifest}};
}

// The read is capped at the size the entry itself declares.
common::Result<std::string> read_entry(const ZipReader& zip, const ZipEntryInfo& entry) {
  return zip.read(entry, entry.size);
}

// Checks the count first, then a duplicate name and the size of each entry, then the total. A name
// seen twice is refused because a lookup by name would see only one of the copies.
std::optional<std::string> archive_problem(const std::vector<ZipEntryInfo>& entries) {
  if (entries.size() > kMaxEntries) {
    return "Package holds " + std::to_string(entries.size()) + " entries, more than the " +
           std::to_string(kMaxEntries) + " a backup may hold. Import blocked.";
  }
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (!seen.insert(e.name).second) {
      return "Package contains the entry '" + e.name + "' more than once. Import blocked.";
    }
    if (e.size > kMaxEntryBytes) {
      return "Package entry '" + e.name + "' is too large (" + std::to_string(e.size) +
             " bytes). Import blocked.";
    }
    total += e.size;
  }
  if (total > kMaxTotalBytes) {
    return "Package is too large to restore (" + std::to_string(total) + " bytes). Import blocked.";
  }
  return std::nullopt;
}

std::optional<std::string> free_space_problem(const fs::path& folder, std::uint64_t bytes) {
  // Room kept free beside what is written, so the disk is never filled to the last block.
  constexpr std::uint64_t kSpare = 64ull << 20;
  struct statvfs vfs {};
  // When the disk cannot be queried, no problem is reported and the restore goes ahead.
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  // Blocks free to unprivileged users times the fragment size. For example 1,000,000 × 4096 bytes
  // is about 3.8 GiB, and a 100 MiB package needs 164 MiB of that.
  const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (bytes + kSpare <= available) return std::nullopt;
  return "the disk has " + common::size_text(available) + " free and the package needs " +
         common::size_text(bytes + kSpare);
}

common::Result<OpenedPackage> open_package(const fs::path& zip_path,
                                           std::string_view missing_manifest_message,
                                           std::uint64_t schema_limit, bool manifest_must_be_utf8) {
  std::error_code ec;
  // symlink_status makes a dangling link count as present. An error leaves the status as not
  // found.
  if (!fs::exists(fs::symlink_status(zip_path, ec))) return common::Error{"File not found"};
  {
    // Opened once by itself, so a failure carries the system's reason before the zip reader is
    // tried.
    int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return common::Error{"Failed to open zip: " + os_error_text(errno)};
    ::close(fd);
  }
  auto zip = ZipReader::open(zip_path);
  if (!zip) return zip.error();
  const auto* manifest_entry = zip->find(kManifestName);
  if (!manifest_entry) return common::Error{std::string(missing_manifest_message)};
  // The declared size is checked before reading, and the read itself is capped again.
  if (manifest_entry->size > kMaxManifestBytes) {
    return common::Error{"Failed to read manifest: the manifest is larger than allowed"};
  }
  auto text = zip->read(*manifest_entry, kMaxManifestBytes);
  if (!text) return common::caused_by("Failed to read manifest", text.error());
  if (!common::is_valid_utf8(*text)) {
    if (manifest_must_be_utf8) {
      return common::Error{"Failed to read manifest: stream did not contain valid UTF-8"};
    }
    return common::Error{"Invalid manifest JSON: the manifest is not UTF-8 text"};
  }
  Json manifest;
  try {
    manifest = Json::parse(*text);
  } catch (const Json::parse_error& e) {
    return common::Error{std::string("Invalid manifest JSON: ") + e.what()};
  }
  // A missing or non-unsigned schema_version counts as 0 and passes any limit. With a limit of 1,
  // a manifest saying 2 gets the update message.
  std::uint64_t schema = 0;
  if (manifest.is_object()) {
    auto it = manifest.find("schema_version");
    if (it != manifest.end() && it->is_number_unsigned()) schema = it->get<std::uint64_t>();
  }
  // The schema is checked before the shape of the manifest, so a newer package with a different
  // layout still gets the update message.
  if (schema > schema_limit) {
    return common::Error{"This backup was created by a newer version of Velmoran (schema v" +
                         std::to_string(schema) + "). Please update Velmoran before restoring."};
  }
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) {
    return common::Error{"Manifest is missing files list"};
  }

  // The archive itself: every entry is named once and listed, and none is oversize or
  // compressed beyond reason.
  std::set<std::string> listed;
  // Items without a string name are skipped here; validation_report shows them as "?".
  for (const auto& f : manifest["files"]) {
    if (f.is_object() && f.contains("name") && f["name"].is_string()) {
      listed.insert(f["name"].get<std::string>());
    }
  }
  // Each zip entry other than the manifest must be listed. A listed file that has no entry is not
  // refused here; the report marks it "missing".
  for (const auto& e : zip->entries()) {
    if (e.name != kManifestName && !listed.contains(e.name)) {
      return common::Error{"Package contains a file its manifest does not list ('" + e.name +
                           "'). Import blocked."};
    }
  }
  if (auto problem = archive_problem(zip->entries())) return common::Error{*problem};
  return OpenedPackage{std::move(*zip), std::move(manifest), schema};
}

// For each listed file, before_check can supply the whole check and skip hashing, and decorate can
// add to each check afterwards. valid stays true only if every check reads "ok", so an empty files
// list is valid.
Json validation_report(const OpenedPackage& package, const IntegrityHooks& hooks) {
  const Json& m = package.manifest;
  auto text_or = [&m](const char* key, const char* fallback) {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  Json checks = Json::array();
  bool valid = true;
  for (const auto& element : m["files"]) {
    std::string name = "?";
    std::string expected;
    if (element.is_object()) {
      if (auto it = element.find("name"); it != element.end() && it->is_string()) name = *it;
      if (auto it = element.find("blake3"); it != element.end() && it->is_string()) expected = *it;
    }
    std::optional<Json> check;
    if (hooks.before_check) check = hooks.before_check(name, element);
    if (!check) {
      check = Json{{"name", name}};
      const auto* entry = package.zip.find(name);
      if (!entry) {
        (*check)["integrity"] = "missing";
      } else {
        // Hashed in pieces: an entry is never held whole.
        common::Blake3 hasher;
        std::uint64_t size = 0;
        // Streamed in pieces, capped at the entry's declared size, and the size reported is the
        // number of bytes actually read.
        auto read = package.zip.stream(*entry, entry->size, [&](std::string_view piece) {
          hasher.update(piece);
          size += piece.size();
          return common::Status();
        });
        if (!read) {
          (*check)["integrity"] = "read_error";
        } else {
          (*check)["size"] = size;
          (*check)["integrity"] = hasher.finalize_hex() == expected ? "ok" : "MISMATCH";
        }
      }
    }
    if (hooks.decorate) hooks.decorate(*check, element);
    if ((*check)["integrity"] != "ok") valid = false;
    checks.push_back(std::move(*check));
  }
  // The pinned version is passed on as whatever JSON the manifest holds, or null when the manifest
  // has none.
  auto pinned = m.find("dravimor_pinned_version");
  return Json{{"valid", valid},
              {"schema_version", package.schema_version},
              {"app_version", text_or("app_version", "unknown")},
              {"dravimor_pinned_version", pinned != m.end() ? *pinned : Json(nullptr)},
              {"export_timestamp", text_or("export_timestamp", "unknown")},
              {"file_count", m["files"].size()},
              {"files", checks},
              {"current_app_version", kAppVersion}};
}

}  // namespace commands::backup
