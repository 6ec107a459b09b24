// What a workspace restore costs when the agent planted huge sparse files and a long name in
// its memory folder: time and bytes written, in a temporary home. The sparse size in MiB of
// each of the two files is the first argument (default 1536).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/agent_platform/agent_platform.h"
#include "commands/backup/workspace_package.h"
#include "commands/backup/zip_archive.h"
#include "common/blake3.h"
#include "common/json.h"

namespace fs = std::filesystem;

namespace {

// Returns the write_bytes figure of /proc/self/io, the bytes this process has caused to be sent to
// storage, or -1 if that line is absent; the loop reads the file as key/value pairs.
long long bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each file's sparse size in MiB; 1536 when no argument is given.
  const unsigned long long mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1536;
  char tmpl[] = "/tmp/qm-bench-restore-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) return 1;
  const std::string h(home);
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
  const fs::path memory = base::workspace_dir() / "memory";
  fs::create_directories(memory);
  for (const char* name : {"a.bin", "b.bin"}) {
    std::ofstream(memory / name) << "";
    // Extending an empty file with resize_file leaves it sparse, with no data blocks written; 1536
    // << 20 is 1610612736 bytes.
    fs::resize_file(memory / name, mib << 20);
  }
  // A file whose name is 245 characters long, next to the two sparse files.
  std::ofstream(memory / std::string(245, 'L')) << "long";

  const std::string identity = "restored identity";
  // The manifest lists only IDENTITY.md, with its byte size and the BLAKE3 hash of its contents.
  const common::Json manifest{{"schema_version", 2},
                              {"package_type", "immortality"},
                              {"files",
                               {{{"name", "IDENTITY.md"},
                                 {"size", identity.size()},
                                 {"blake3", common::blake3_hex(identity)}}}}};
  const fs::path zip_path = fs::path(h) / "package.zip";
  {
    // The writer lives only inside this block, so the archive is finished and closed before the
    // import reads it.
    auto zip = commands::backup::ZipWriter::create(zip_path);
    if (!zip || !zip->add("IDENTITY.md", identity) ||
        !zip->add("manifest.json", common::to_pretty(manifest)) || !zip->finish()) {
      return 1;
    }
  }
  // Taken after the package is built, so the figure printed counts only the restore's writes.
  const long long before = bytes_written();
  const auto start = std::chrono::steady_clock::now();
  // "replace" is the import mode asked for.
  auto result = commands::backup::import_immortality_package(zip_path, "replace");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::printf("restore beside two sparse %llu MiB files: %s in %lld ms, %lld bytes written\n", mib,
              result ? "ok" : result.error().message.c_str(), static_cast<long long>(ms),
              bytes_written() - before);
  std::error_code ec;
  fs::remove_all(h, ec);
  return result ? 0 : 1;
}
