// Peak memory of a workspace package export with a large extra folder, in a temporary home.
// Run under `/usr/bin/time -v`; the folder size in MiB is the first argument (default 300).
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/agent_platform/agent_platform.h"
#include "commands/backup/workspace_package.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 300;
  char tmpl[] = "/tmp/qm-bench-export-XXXXXX";
  const char* home = ::mkdtemp(tmpl);
  if (!home) return 1;
  const std::string h(home);
  ::setenv("HOME", home, 1);
  ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
  const fs::path folder = base::workspace_dir() / "media";
  fs::create_directories(folder);
  // Random bytes: the archive cannot shrink them, as with photos or recordings.
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1u << 17);  // 1 MiB
  for (int f = 0; f < mib / 10; ++f) {
    std::ofstream out(folder / ("part-" + std::to_string(f) + ".bin"), std::ios::binary);
    for (int m = 0; m < 10; ++m) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof block[0]));
    }
  }
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto result = commands::backup::export_immortality_package(fs::path(h) / "out", {"media"});
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("export of %d MiB: %s; peak RSS %ld MiB before the export, %ld MiB after\n", mib,
              result ? "ok" : result.error().message.c_str(), before.ru_maxrss / 1024,
              after.ru_maxrss / 1024);
  std::error_code ec;
  fs::remove_all(h, ec);
  return result ? 0 : 1;
}
