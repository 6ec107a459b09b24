#include "velmoran/service/run_service.h"

#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <utility>  // before Asio (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "common/fs.h"
#include "common/log.h"
#include "http_server.h"
#include "io_contexts.h"
#include "linked_files.h"
#include "online_window.h"
#include "platform/app_folders.h"
#include "platform/open_file_limit.h"
#include "runtime.h"
#include "store_access.h"
#include "velmoran/core/store.h"
#include "velmoran/service/prompt_expiry.h"
#include "velmoran/service/routes.h"
#include "velmoran/service/service_config.h"
#include "velmoran/service/service_state.h"
#include "velmoran/service/startup.h"
#include "velmoran/service/version.h"

namespace velmoran::service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kDefaultFilter =
    "info,velmoran_service=info,velmoran_service::api=info,velmoran_core=info,"
    "velmoran_core::policy=info,velmoran_service::http=warn";

void setup_logging() {
  common::LogOptions options;
  options.default_filter = kDefaultFilter;
  options.env_var = "VELMORAN_LOG";
  (void)common::init_logging(options);  // no file sink, nothing that can fail
}

// Start-up failures: context first, then the error and its causes, one per line.
int fail(std::string_view context, const common::Error& error) {
  std::vector<std::string> lines = error.causes();
  lines.insert(lines.begin(), error.message);
  std::ostringstream out;
  out << "Error: " << context << "\n\nCaused by:\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines.size() == 1) {
      out << "    " << lines[i] << "\n";
    } else {
      out << "    " << i << ": " << lines[i] << "\n";
    }
  }
  std::cerr << out.str() << std::flush;
  return 1;
}

// Tests shorten the waits below; nothing else sets these variables.
std::chrono::milliseconds test_interval(const char* name, std::chrono::milliseconds fallback) {
  if (const char* env = std::getenv(name)) {
    char* end = nullptr;
    long ms = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return fallback;
}

std::chrono::milliseconds keepalive_interval() {
  return test_interval("VELMORAN_SSE_KEEPALIVE_MS", std::chrono::seconds(15));
}

// Connections get what the descriptor limit leaves after the store's connections (a database,
// WAL and shared-memory file each), logs and listeners.
ConnectionLimits connection_limits(std::size_t store_threads) {
  ConnectionLimits limits;
  std::uint64_t descriptors = platform::raise_open_file_limit();
  std::uint64_t kept = 3 * (store_threads + 4) + 64;
  std::uint64_t room = descriptors > kept + 16 ? descriptors - kept : 16;
  limits.max_connections = static_cast<std::size_t>(std::min<std::uint64_t>(room, 4096));
  limits.reserve = std::clamp<std::size_t>(limits.max_connections / 8, 4, 64);
  limits.header_timeout = test_interval("VELMORAN_HEADER_TIMEOUT_MS", limits.header_timeout);
  limits.idle_timeout = test_interval("VELMORAN_IDLE_TIMEOUT_MS", limits.idle_timeout);
  return limits;
}

asio::awaitable<void> expiry_task(ServiceState state, Runtime& runtime) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto pass = [db_path = state.db_path(), state]() -> std::vector<std::string> {
      auto db = thread_store(db_path);
      if (!db) return {};
      settle_online_window(**db, state, common::now_utc());
      return expire_prompts_once(**db, common::now_utc());
    };
    auto ids = co_await runtime.run_store(std::move(pass));
    // Waiters of an expired prompt get the deny now instead of at their own time-out.
    for (const auto& id : ids) state.waiters().resolve(id, "deny", "timeout");
    next += std::chrono::seconds(10);
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (runtime.stopping()) co_return;
  }
}

}  // namespace

int service_main() {
  // Request work allocates and frees in many threads; returning memory to the kernel after each
  // burst costs TLB shootdowns on every core.
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  setup_logging();
  auto log = common::logger("velmoran_service");
  log->info("Dravimor Velmoran Service v{} starting...", kServiceVersion);

  auto config = load_service_config(process_env());
  if (!config) return fail("loading Velmoran config", config.error());
  log->info("Port: {}", config->port);
  log->info("DB: {}", config->db_path);

  if (auto single = give_store_single_links(config->db_path); !single) {
    return fail("initializing database", single.error());
  }
  // Created and migrated here, once, before anything listens; every later connection opens
  // this very file or refuses.
  auto db = core::open_database(config->db_path);
  if (!db) return fail("initializing database", db.error());
  auto store_id = core::store_file_id(config->db_path);
  if (!store_id) return fail("initializing database", {"the store file vanished after opening"});
  pin_store(config->db_path, *store_id);
  log->info("Database initialized at {}", config->db_path);
  run_store_repairs(*db);

  ServiceState state =
      new_service_state(*config, core::make_service_files(platform::app_data_dir(), config->db_path,
                                                          service_config_path(process_env())));
  // In the data folder, which no agent action may reach and the sandbox hides.
  const auto key_path = platform::app_data_dir() / "decision-key.pem";
  if (auto retired = retire_linked_decision_key(key_path); !retired) {
    return fail("loading the decision signing key", retired.error());
  }
  auto signer = DecisionSigner::load_or_create(key_path);
  if (!signer) return fail("loading the decision signing key", signer.error());
  // The public half beside it, for the app to hand to the plugin with its endpoint.
  using std::filesystem::perms;
  if (auto written = common::write_file_atomic(platform::app_data_dir() / "decision-key.pub",
                                               (*signer)->public_key() + "\n",
                                               perms::owner_read | perms::owner_write);
      !written) {
    log->warn("Could not write the decision public key: {}", common::chained_text(written.error()));
  }
  repair_plugin_entry(agent_config_path(), config->port, config->plugin_token);
  state.set_decision_signer(std::move(*signer));
  const auto threads = static_cast<unsigned>(IoContexts::usable_cpus());
  IoContexts loops(threads);
  asio::io_context& ioc = loops.main();
  // SQLite work blocks; it gets its own threads so I/O threads always answer. Enough of them
  // that concurrent audit appends form large commit groups.
  const unsigned store_threads = std::max(32u, threads * 4);
  asio::thread_pool store_pool(store_threads);
  ConnectionBudget budget(connection_limits(store_threads));
  Runtime runtime(store_pool, keepalive_interval());
  asio::co_spawn(ioc, expiry_task(state, runtime), asio::detached);
  Router router = build_router();

  HttpServer v4(loops, router, state, runtime, budget);
  tcp::endpoint v4_endpoint(asio::ip::make_address("127.0.0.1"), config->port);
  std::string v4_text = "127.0.0.1:" + std::to_string(config->port);
  if (auto bound = v4.listen(v4_endpoint); !bound) {
    return fail("binding to " + v4_text, bound.error());
  }
  log->info("Listening on http://{}", v4_text);
  HttpServer v6(loops, router, state, runtime, budget);
  std::string v6_text = "[::1]:" + std::to_string(config->port);
  bool v6_up = false;
  if (auto bound = v6.listen(tcp::endpoint(asio::ip::make_address("::1"), config->port)); !bound) {
    log->warn("Could not bind IPv6 loopback {}: {} (IPv6 may be disabled)", v6_text,
              common::chained_text(bound.error()));
  } else {
    log->info("Listening on http://{}", v6_text);
    v6_up = true;
  }
  log->info("Velmoran service ready. Token stored in config file.");
  v4.start();
  if (v6_up) v6.start();

  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  asio::steady_timer drain(ioc);
  std::function<void()> poll_drain;  // lives as long as the loop that runs it
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    log->info("Shutdown signal received");
    runtime.set_stopping();
    v4.stop_accepting();
    v6.stop_accepting();
    // Open event streams and prompt waits end now instead of holding the stop.
    state.events().close();
    state.waiters().close_all();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    poll_drain = [&, deadline] {
      v4.close_idle();
      v6.close_idle();
      if ((v4.open_connections() == 0 && v6.open_connections() == 0) ||
          std::chrono::steady_clock::now() >= deadline) {
        log->info("Velmoran service stopped.");
        loops.stop();
        return;
      }
      drain.expires_after(std::chrono::milliseconds(20));
      drain.async_wait([&](const boost::system::error_code&) { poll_drain(); });
    };
    poll_drain();
  });

  loops.run();
  store_pool.join();
  // Appends still queued finish now, while the loop their answers are posted to still exists.
  state.audit_writer().stop();
  spdlog::shutdown();
  return 0;
}

}  // namespace velmoran::service
