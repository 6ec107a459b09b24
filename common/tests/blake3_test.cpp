#include "common/blake3.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// b3sum is the reference: the digest of our wrapper must equal it byte for byte.
std::string b3sum(const std::string& data) {
  auto path = std::filesystem::temp_directory_path() / "qm_blake3_input.bin";
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  std::string cmd = "b3sum --no-names " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? std::string(buf, 64) : "";
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(Blake3, MatchesReferenceAcrossChunkBoundaries) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum missing";
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 2049u, 100000u}) {
    std::string data = pattern(n);
    EXPECT_EQ(common::blake3_hex(data), b3sum(data)) << n << " bytes";
  }
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::string data = pattern(5000);
  common::Blake3 h;
  h.update(std::string_view(data).substr(0, 17));
  h.update(std::string_view(data).substr(17));
  EXPECT_EQ(h.finalize_hex(), common::blake3_hex(data));
  EXPECT_EQ(common::blake3_hex(""),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
