// Helpers for run.sh: seed a store with rules or audit entries, hold long-polls and event streams
// open against a running service, check the audit chain afterwards, time the disk's own flushes,
// the audit writer's own ceiling and single GETs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "common/json.h"
#include "common/random.h"
#include "velmoran/core/audit.h"
#include "velmoran/core/audit_writer.h"
#include "velmoran/core/store.h"
#include "velmoran/core/store_records.h"

namespace core = velmoran::core;

namespace {

int seed(const std::string& db_path, int count) {
  auto db = core::open_database(db_path);
  if (!db) {
    std::cerr << db.error().message << "\n";
    return 1;
  }
  const core::ActionType kinds[] = {core::ActionType::FsRead, core::ActionType::FsWrite,
                                    core::ActionType::NetConnect, core::ActionType::FsDelete};
  const core::Effect effects[] = {core::Effect::Allow, core::Effect::Deny, core::Effect::Prompt};
  auto now = common::now_utc();
  for (int i = 0; i < count; ++i) {
    core::Rule rule;
    rule.id = "bench-" + std::to_string(i);
    rule.effect = effects[i % 3];
    rule.action_type = kinds[i % 4];
    rule.precedence = 100 + i;
    rule.created_at = rule.updated_at = now;
    // NetConnect rules get a host pattern; every other kind gets a path glob.
    if (rule.action_type == core::ActionType::NetConnect) {
      rule.target_spec.host_pattern = "host-" + std::to_string(i) + ".example.com";
    } else {
      rule.target_spec.path_glob = "/data/area-" + std::to_string(i) + "/**";
    }
    if (auto st = core::upsert_rule(*db, rule); !st) {
      std::cerr << st.error().message << "\n";
      return 1;
    }
  }
  // Reads under /srv are allowed by the last rule the evaluation reaches.
  core::Rule allow;
  allow.id = "bench-allow-srv";
  allow.effect = core::Effect::Allow;
  allow.action_type = core::ActionType::FsRead;
  // Precedence 1 is below every seeded rule (100 and up).
  allow.precedence = 1;
  allow.target_spec.path_glob = "/srv/**";
  allow.created_at = allow.updated_at = now;
  // Starts as a copy of the allow rule so it shares its timestamps and precedence; the empty
  // target_spec sets no path, host or command on it.
  core::Rule ask = allow;
  ask.id = "bench-ask-exec";
  ask.effect = core::Effect::Prompt;
  ask.action_type = core::ActionType::Exec;
  ask.target_spec = {};
  (void)core::upsert_rule(*db, allow);
  (void)core::upsert_rule(*db, ask);
  // The printed total includes the two fixed rules added above.
  std::cout << "seeded " << count + 2 << " rules\n";
  return 0;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; on any error or
    // zero send the rest is dropped silently.
    auto n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Returns whatever arrived, whether or not `needle` was seen; it stops at the needle, at the
// deadline, or when the peer closes or errors. The time left is recomputed on each pass, so the
// total wait stays within timeout_ms.
std::string read_until(int fd, const std::string& needle, int timeout_ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[8192];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// One request per connection; callers pass "}" as the needle, a rough sign that the JSON body has
// arrived.
std::string request(int port, const std::string& text, const std::string& needle) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, text);
  auto got = read_until(fd, needle, 10000);
  close(fd);
  return got;
}

// Connection: close, so the server ends the connection after answering; Content-Length is the
// body's byte count.
std::string post(const std::string& path, const std::string& token, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
         token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Opens `polls` long-polls on a few prompts and `streams` event streams, signals readiness on
// stdout, holds them for `seconds`, then decides the prompts and counts the answered waiters.
int hold(int port, const std::string& admin, const std::string& plugin, int polls, int streams,
         int seconds) {
  constexpr int kPrompts = 10;
  std::vector<std::string> ids;
  for (int i = 0; i < kPrompts; ++i) {
    // Each request names a different tool, "hold-0" to "hold-9", and the answer is expected to
    // carry a prompt_id.
    auto answer = request(port,
                          post("/api/authorize", plugin,
                               R"({"action_type":"exec","tool_name":"hold-)" + std::to_string(i) +
                                   R"(","params":{"command":"echo"}})"),
                          "}");
    auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    auto json = common::parse_lenient(body);
    if (!json || !(*json)["prompt_id"].is_string()) {
      std::cerr << "no prompt: " << answer << "\n";
      return 1;
    }
    ids.push_back((*json)["prompt_id"]);
  }
  std::vector<int> stream_fds, poll_fds;
  // Event stream requests do not send Connection: close, so the connections stay open until closed
  // below.
  for (int i = 0; i < streams; ++i) {
    int fd = connect_loopback(port);
    send_all(fd,
             "GET /api/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin + "\r\n\r\n");
    stream_fds.push_back(fd);
  }
  for (int i = 0; i < polls; ++i) {
    int fd = connect_loopback(port);
    // Long-poll i waits on prompt i % 10: with 25 polls, prompts 0 to 4 get three waiters each and
    // prompts 5 to 9 get two.
    send_all(fd, "GET /api/prompts/" + ids[static_cast<std::size_t>(i % kPrompts)] +
                     "/wait?timeout_secs=600 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                     plugin + "\r\n\r\n");
    poll_fds.push_back(fd);
  }
  std::cout << "holding " << polls << " long-polls and " << streams << " event streams"
            << std::endl;
  // The connections are held open for this long before any prompt is decided.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (const auto& id : ids) {
    // Each prompt is denied once; the decision should wake every long-poll waiting on it.
    request(port,
            post("/api/prompts/" + id + "/decide", admin, R"({"decision":"deny","scope":"once"})"),
            "}");
  }
  int answered = 0;
  for (int fd : poll_fds) {
    // Each poll is read in turn for up to 10 s, so every unanswered poll can add 10 s to the
    // total.
    if (read_until(fd, "\"status\":\"decided\"", 10000).find("decided") != std::string::npos) {
      ++answered;
    }
    close(fd);
  }
  for (int fd : stream_fds) close(fd);
  std::cout << "answered " << answered << " of " << polls << " long-polls" << std::endl;
  // Exit status 0 only if every long-poll was answered.
  return answered == polls ? 0 : 1;
}

int chain(const std::string& db_path) {
  auto db = core::open_database(db_path);
  if (!db) return 1;
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db->handle(), "SELECT count(*) FROM audit_log", -1, &count, nullptr) !=
      SQLITE_OK) {
    return 1;
  }
  // -1 if the count query returns no row.
  const long entries = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
  sqlite3_finalize(count);
  auto status = core::verify_audit_chain(*db);
  if (!status) return 1;
  std::cout << "audit_entries " << entries << " chain_ok " << (status->ok ? 1 : 0) << std::endl;
  // Exit status follows the chain check; the entry count is only printed.
  return status->ok ? 0 : 1;
}

// The floor under every durable decision: 40 KiB rewritten in place and fdatasync'd, over and
// over, in the folder the store lives in. Prints "<flushes> <p50 us> <p99 us> <max us>".
int flush_floor(const std::string& dir, int seconds) {
  // The probe file sits in the given folder, so its flushes hit the same disk as the store.
  const std::string path = dir + "/flush-probe";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  const std::string block(40 * 1024, 'x');
  std::vector<double> micros;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (off_t i = 0; Clock::now() < end; ++i) {
    // The offset cycles over 100 slots of 40 KiB, so the file never passes 4000 KiB and, after the
    // first pass, each write overwrites blocks that already exist: i=103 writes at 3 × 40960 =
    // 122880.
    if (::pwrite(fd, block.data(), block.size(), (i % 100) * 40 * 1024) < 0) break;
    // Only the fdatasync is timed, not the pwrite before it.
    auto t0 = Clock::now();
    if (::fdatasync(fd) != 0) break;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  ::unlink(path.c_str());
  if (micros.empty()) return 1;
  std::sort(micros.begin(), micros.end());
  // The index is q×(n−1) truncated: with 1000 samples, p99 is element 989.
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::cout << micros.size() << " " << at(0.5) << " " << at(0.99) << " " << micros.back()
            << std::endl;
  return 0;
}

// Appends `count` chained audit entries after the store's head in one transaction: a large log
// in seconds instead of hours of HTTP.
int seed_audit(const std::string& db_path, long count) {
  auto db = core::open_database(db_path);
  if (!db) return 1;
  // A negative cache_size is in KiB, so −262144 asks for a 256 MiB page cache; BEGIN IMMEDIATE
  // takes the write lock at once so all inserts below share one transaction.
  sqlite3_exec(db->handle(), "PRAGMA cache_size=-262144; BEGIN IMMEDIATE", nullptr, nullptr,
               nullptr);
  // The head is empty on a store with no entries; then the chain starts at seq 0 with a fixed
  // 64-character prev_hash.
  auto head = core::audit_chain_head(*db);
  if (!head) return 1;
  core::AuditEntry e;
  e.seq = *head ? (*head)->first + 1 : 0;
  e.prev_hash = *head ? (*head)->second : std::string(64, '0');
  e.action_type = core::ActionType::FsRead;
  e.decision = core::AuditDecision::Allow;
  e.subject = "agent-1";
  e.request_json = common::Json{{"path", "/srv/project/src/main.rs"}};
  e.rationale = "Allowed by rule bench-allow-srv";
  e.rule_id = "bench-allow-srv";
  // Each entry gets a new id and timestamp, then a hash over its fields including prev_hash; that
  // hash becomes the next entry's prev_hash. Example: a head at seq 41 is followed by 42, 43 and
  // so on.
  for (long i = 0; i < count; ++i, ++e.seq) {
    e.id = common::uuid_v4();
    e.ts = common::now_utc();
    e.entry_hash = core::hash_audit_entry(core::audit_hash_input(e));
    if (auto st = core::insert_audit_row(*db, e); !st) {
      std::cerr << st.error().message << "\n";
      return 1;
    }
    e.prev_hash = e.entry_hash;
  }
  // Nothing is written durably until this commit; on failure the tool returns 1.
  if (sqlite3_exec(db->handle(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
  std::cout << "seeded " << count << " audit entries" << std::endl;
  return 0;
}

// Write system calls of this process so far (pwrite, write and the like).
long write_syscalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

// The group-committing writer alone, `in_flight` records always queued, for `seconds`. As in
// the service, answers arrive on the writer's threads and new records are made and submitted
// on other threads. Prints "<durable entries per second> <write calls per commit> <entries per
// commit>".
int writer_ceiling(const std::string& db_path, int seconds, int in_flight) {
  {
    // Opens the store once in its own scope, closed again before the writer opens the same file; a
    // failure here ends the run early with 1.
    auto db = core::open_database(db_path);
    if (!db) return 1;
  }
  core::AuditWriter writer(db_path);
  core::AuditRecord record;
  record.action_type = core::ActionType::FsRead;
  record.subject = "agent-1";
  record.request = common::Json{{"path", "/srv/project/src/main.rs"}};
  record.decision = core::AuditDecision::Allow;
  record.rationale = "Allowed by rule bench-allow-srv";
  // Atomic because it is incremented on the writer's threads outside `mu`.
  std::atomic<long> done{0};
  std::mutex mu;
  std::condition_variable due_cv;
  // Starts at in_flight, so the clients submit that many records at once and from then on replace
  // each answered one.
  int due = in_flight;  // under mu: answered, to be replaced by a new record
  bool running = true;  // under mu
  // Counts only successful entries; every answer, failed or not, frees one slot for a client.
  auto answered = [&](common::Result<core::AuditEntry> e) {
    if (e) ++done;
    std::lock_guard lock(mu);
    ++due;
    due_cv.notify_one();
  };
  std::vector<std::thread> clients;
  // Four client threads make and submit records while the writer's threads deliver the answers.
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (;;) {
        {
          std::unique_lock lock(mu);
          due_cv.wait(lock, [&] { return due > 0 || !running; });
          if (!running) return;
          --due;
        }
        // Submitted outside the lock, because `answered` takes `mu` itself.
        writer.submit(record, answered);
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  const long writes_before = write_syscalls();
  // These baselines are taken after the clients start, so the window measured is the sleep below.
  const auto counts_before = writer.counts();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // All figures are read before the clients stop, so answers arriving after this point are not
  // counted.
  const long counted = done.load();
  const long writes = write_syscalls() - writes_before;
  const auto counts = writer.counts();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard lock(mu);
    running = false;
    // notify_all wakes every client waiting for a slot so each can see running == false and
    // return.
    due_cv.notify_all();
  }
  for (auto& c : clients) c.join();
  // Stopped only after the clients have joined, so nothing is submitted to a stopping writer.
  writer.stop();
  // At least 1 to avoid dividing by zero; example: 12000 entries over 300 commits prints 40
  // entries per commit.
  const double commits = std::max<double>(1, counts.commits - counts_before.commits);
  std::cout << static_cast<long>(counted / elapsed) << " " << writes / commits << " "
            << counted / commits << std::endl;
  return 0;
}

// `count` GETs of `target`, one connection each. Prints "<first ms> <p50 ms> <p99 ms>" of the
// rest; the first call is reported apart (it may have to read the whole log).
int timed_get(int port, const std::string& token, const std::string& target, int count) {
  // Connection: close lets the loop below read the whole response until the server closes.
  const std::string text = "GET " + target +
                           " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                           token + "\r\n\r\n";
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = connect_loopback(port);
    if (fd < 0) return 1;
    send_all(fd, text);
    std::string got;
    char buf[65536];
    // Reads until recv returns 0 (peer closed) or an error.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
    ::close(fd);
    // Any response not starting with "HTTP/1.1 200" ends the tool with 1 and prints its first 200
    // bytes.
    if (got.rfind("HTTP/1.1 200", 0) != 0) {
      std::cerr << "not 200: " << got.substr(0, 200) << "\n";
      return 1;
    }
    // Each time covers connect, send, the full read and close.
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  const double first = ms.front();
  std::vector<double> rest(ms.begin() + 1, ms.end());
  std::sort(rest.begin(), rest.end());
  // Same quantile rule as in flush_floor, applied to the calls after the first.
  auto at = [&](double q) { return rest[static_cast<std::size_t>(q * (rest.size() - 1))]; };
  std::cout << first << " " << at(0.5) << " " << at(0.99) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Each subcommand is chosen by its name and exact argument count; anything else prints the usage
  // and returns 2.
  if (args.size() == 3 && args[0] == "seed") return seed(args[1], std::atoi(args[2].c_str()));
  if (args.size() == 7 && args[0] == "hold") {
    return hold(std::atoi(args[1].c_str()), args[2], args[3], std::atoi(args[4].c_str()),
                std::atoi(args[5].c_str()), std::atoi(args[6].c_str()));
  }
  if (args.size() == 2 && args[0] == "chain") return chain(args[1]);
  if (args.size() == 3 && args[0] == "seed-audit") {
    return seed_audit(args[1], std::atol(args[2].c_str()));
  }
  if (args.size() == 4 && args[0] == "ceiling") {
    return writer_ceiling(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  }
  if (args.size() == 5 && args[0] == "get") {
    return timed_get(std::atoi(args[1].c_str()), args[2], args[3], std::atoi(args[4].c_str()));
  }
  if (args.size() == 3 && args[0] == "flush")
    return flush_floor(args[1], std::atoi(args[2].c_str()));
  std::cerr << "usage: bench_service_tool seed DB N | hold PORT ADMIN PLUGIN POLLS STREAMS SECS "
               "| chain DB | flush DIR SECS | seed-audit DB N | ceiling DB SECS IN_FLIGHT "
               "| get PORT TOKEN TARGET COUNT\n";
  return 2;
}
