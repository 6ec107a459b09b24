// Hard links to the service's files, made while the service was down, stop reaching the live
// files at its next start, and the secrets they could read are replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/json.h"
#include "service_process.h"

namespace velmoran::service::testing {
namespace {

namespace fs = std::filesystem;

// The three secrets a restart with foreign links must replace; the defaulted == lets the unlinked
// pass compare all three at once.
struct Secrets {
  std::string token;
  std::string plugin_token;
  std::string decision_key;
  bool operator==(const Secrets&) const = default;
};

Secrets secrets_of(const ServiceProcess& service) {
  auto health = service.request("GET", "/health?nonce=0123456789abcdef").json();
  return {service.token(), service.plugin_token(), health["decision_key"].get<std::string>()};
}

std::string authorize_body(const std::string& id) {
  return common::to_compact(common::Json{{"action_type", "fs_read"},
                                         {"tool_name", "read"},
                                         {"correlation_id", id},
                                         {"params", {{"path", "/etc/hosts"}}}});
}

// Reads up to 1000 entries and checks the hash chain holds, so a count is only taken from an
// intact log.
std::size_t audit_rows(const ServiceProcess& service) {
  auto r = service.get("/api/audit?limit=1000");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["chain_integrity_ok"], true) << r.body;
  return r.json()["entries"].size();
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(SingleLink, LinksMadeBeforeAStartNoLongerReachTheLiveFiles) {
  // The unlinked pass is the control: the same kill and restart without links must keep every
  // secret.
  for (const bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "linked" : "not linked");
    ServiceProcess service;
    service.start();
    ASSERT_EQ(service
                  .request("POST", "/api/authorize", service.plugin_token(),
                           authorize_body("before"), {"Content-Type: application/json"})
                  .status,
              200);
    const auto rows = audit_rows(service);
    const Secrets before = secrets_of(service);
    // A crash leaves the write-ahead log beside the store: it is linked and kept too.
    service.kill9();
    const fs::path data = service.data_dir();
    const std::vector<fs::path> live = {data / "config.json", data / "decision-key.pem",
                                        service.db_path(), service.db_path().string() + "-wal",
                                        service.db_path().string() + "-head"};
    // The links sit inside the same temporary HOME, so they are on the data folder's file system,
    // as a hard link requires.
    const fs::path outside = service.home() / "agent-links";
    fs::create_directories(outside);
    std::vector<fs::path> links;
    for (const auto& file : live) {
      ASSERT_TRUE(fs::exists(file)) << file;
      links.push_back(outside / file.filename());
      if (linked) {
        ASSERT_EQ(::link(file.c_str(), links.back().c_str()), 0) << file;
      }
    }

    service.start();
    const Secrets after = secrets_of(service);
    if (!linked) {
      EXPECT_EQ(after, before) << "no link, nothing replaced";
      continue;
    }
    // Each link must end as an empty file with no other name, and each live file still present as
    // a new inode with one link and owner-only mode; a live file gone after the start is not
    // checked.
    for (std::size_t i = 0; i < live.size(); ++i) {
      const auto l = stat_of(links[i]);
      EXPECT_EQ(l.st_size, 0) << links[i] << " is emptied";
      EXPECT_EQ(l.st_nlink, 1u) << links[i];
      if (fs::exists(live[i])) {
        const auto f = stat_of(live[i]);
        EXPECT_NE(f.st_ino, l.st_ino) << live[i];
        EXPECT_EQ(f.st_nlink, 1u) << live[i];
        EXPECT_EQ(f.st_mode & 0777, 0600u) << live[i];
      }
    }
    EXPECT_NE(after.token, before.token);
    EXPECT_NE(after.plugin_token, before.plugin_token);
    EXPECT_NE(after.decision_key, before.decision_key);
    // Both old tokens are refused with 401, the admin one on /api/status and the plugin one on
    // /api/authorize.
    EXPECT_EQ(service.request("GET", "/api/status", before.token).status, 401);
    EXPECT_EQ(service
                  .request("POST", "/api/authorize", before.plugin_token,
                           authorize_body("old-token"), {"Content-Type: application/json"})
                  .status,
              401);
    // What the store held, the write-ahead log included, is still there, chain intact.
    EXPECT_EQ(audit_rows(service), rows);
    // The service's log reports the extra link it found.
    EXPECT_NE(service.output().find("had another hard link"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmoran::service::testing
