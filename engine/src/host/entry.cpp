#include "host/entry.hpp"

#include "airdock/airdock_telegram.hpp"
#include "airdock/flight_runner.hpp"
#include "airdock/scheduler.hpp"
#include "host/test_seams.hpp"
#include "analytics/sender.hpp"
#include "gateway/consent_watcher.hpp"
#include "gateway/gateway_server.hpp"
#include "gateway/relays.hpp"
#include "gpu/gpu_api.hpp"
#include "handoffs/handoffs_api.hpp"
#include "runtime/pulls_api.hpp"
#include "host/router.hpp"
#include "catalog/catalog_api.hpp"
#include "host/engine_log.hpp"
#include "host/settings.hpp"
#include "library/library_sync.hpp"
#include "library/own_files.hpp"
#include "studio/studio_api.hpp"
#include "usage/usage_api.hpp"
#include "phone/link.hpp"

#include <engine_core/host/clients.hpp>
#include <engine_core/library/own_index.hpp>
#include <engine_core/host/paths.hpp>
#include <platform/file_write.hpp>
#include <platform/secret_store.hpp>
#include <engine_core/host/process.hpp>
#include <engine_core/memory/memory.hpp>
#include <io/blocking.hpp>
#include <io/orphans.hpp>
#include <engine_core/common/time.hpp>
#include <http/server.hpp>
#include <io/runtime.hpp>
#include <io/task.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <iostream>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <limits>
#include <unistd.h>
#include <utility>

namespace zorvelle_engine::entry {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::milliseconds kStreamFlushGrace{1000};
constexpr std::chrono::milliseconds kStreamFlushStep{10};
constexpr std::chrono::milliseconds kOrphanGrace{3000};

int register_client(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::cerr << "usage: zorvelle-engine register-client <app> [--rotate]\n";
    return 2;
  }
  const auto& app = args[1];
  bool rotate = std::find(args.begin(), args.end(), "--rotate") != args.end();
  // A client file replaced while a hard link elsewhere holds it keeps the old secret there:
  // noted, so the running engine counts it as its own.
  static engine_core::library::OwnIndex own(engine_core::paths::home(), {platform::secret_store_folder()});
  platform::file_write::set_replace_watch(&own);
  engine_core::clients::Clients registry(engine_core::paths::engine_dir() / "clients");
  auto result = registry.register_app(app, rotate);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::cout << (engine_core::paths::engine_dir() / "clients" / (app + ".json")).string() << "\n";
  return 0;
}

// Each connection and each outgoing request holds a descriptor. The usual soft limit of
// 1,024 lets a handful of idle local clients lock every app out; the hard limit is ours.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Before any store writes: the engine's own folders private (0700) where they already
// exist, and what a crash left at the temporary names of every store removed: the settings
// and state files, the secret store, creations (studio/<collection>) and brands
// (design-systems, and each brand's assets). Airdock, the clients and the memory files
// sweep their own.
void tidy_own_folders() {
  namespace fw = platform::file_write;
  const fs::path root = engine_core::paths::home();
  fw::make_private_dir(root);
  for (const char* own : {"engine", "engine/clients", "engine/logs", "engine/memory", "engine/usage",
                          "engine/analytics", "airdock", "studio", "design-systems", "library", "apps"})
    fw::make_private_dir(root / own);
  const fs::path engine = engine_core::paths::engine_dir();
  for (const auto& folder : {root, engine, engine / "usage", engine / "analytics", root / "library",
                             root / "apps", platform::secret_store_folder()})
    fw::remove_leftover_tmp(folder);
  for (const auto& [folder, below] :
       {std::pair{root / "studio", fs::path()}, std::pair{root / "design-systems", fs::path("assets")}}) {
    fw::remove_leftover_tmp(folder);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (it->symlink_status(kind_ec).type() == fs::file_type::directory)
        fw::remove_leftover_tmp(below.empty() ? it->path() : it->path() / below);
    }
  }
}

int run_server(bool stay) {
  raise_descriptor_limit();
  std::unique_ptr<io::Workers> workers;
  try {
    workers = std::make_unique<io::Workers>(settings::workers());
  } catch (const std::exception& e) {
    std::cerr << "could not start the runtime: " << e.what() << "\n";
    return 1;
  }
  auto* w = workers.get();
  // The main task runs on a strand: the stop wait's branches and their cancellation must
  // run one at a time, whatever runs the first worker's context.
  asio::co_spawn(asio::make_strand(w->context(0)), serve(stay, [w] { return w->next(); }),
                 [w](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& err) {
                       std::cerr << "engine failed to start: " << err.what() << "\n";
                       std::_Exit(1);
                     }
                   }
                   w->stop();
                 });
  workers->run();
  return 0;
}

// A branch of the stop wait that completes on SIGINT or SIGTERM. The set is made right
// after the bind, so a signal sent before the wait starts is kept, not fatal.
asio::awaitable<std::string> wait_signal(asio::signal_set& signals, bool installed) {
  if (!installed) co_return "ctrl-c";
  int sig = co_await signals.async_wait(asio::use_awaitable);
  co_return sig == SIGTERM ? "terminated" : "ctrl-c";
}

}  // namespace

// Waits for the first stop reason and returns its text.
asio::awaitable<std::string> wait_for_stop(std::shared_ptr<api::AppState> state, http::Listener& listener,
                                           http::Listener::Placement place, asio::signal_set& signals,
                                           bool signals_installed);

int dispatch_args(const std::vector<std::string>& args) {
  if (args.empty()) return run_server(false);
  const auto& first = args[0];
  if (first == "serve") return run_server(std::find(args.begin(), args.end(), "--stay") != args.end());
  if (first == "--stay") return run_server(true);
  if (first == "--version") {
    std::cout << kVersion << "\n";
    return 0;
  }
  if (first == "register-client") return register_client(args);
  std::cerr << "unknown command: " << first << "\n";
  return 2;
}

asio::awaitable<void> serve(bool stay, http::Listener::Placement place) {
  auto ex = co_await asio::this_coro::executor;
  auto port = settings::port();
  auto listener = http::Listener::bind(ex, "127.0.0.1", port);
  if (!listener) {
    engine_log(
        fmt::format("port {} is taken ({}); another Engine is probably running", port, listener.error()));
    co_return;
  }
  // Port 0 lets the system choose; from here on the engine is reachable on the one it chose.
  port = listener->port();
  asio::signal_set signals(ex);
  boost::system::error_code sig_ec;
  signals.add(SIGINT, sig_ec);
  bool signals_installed = !sig_ec;
  signals.add(SIGTERM, sig_ec);
  io::set_error_sink([](std::string_view what) { engine_log(what); });
  // Nothing the engine starts may outlive it, also what its children leave behind.
  {
    std::error_code ec;
    auto data = std::filesystem::weakly_canonical(engine_core::paths::home(), ec);
    io::set_owner_scope((ec ? engine_core::paths::home() : data).string());
  }
  if (!io::become_subreaper()) engine_log("could not become the reaper of orphaned descendants");

  // Before the first change in the engine's places: what start-up removes (a crash's leftover
  // that another name holds) is noted. The library's index takes over once it is built.
  engine_core::library::OwnIndex early(engine_core::paths::home(), {platform::secret_store_folder()});
  platform::file_write::set_replace_watch(&early);
  co_await io::blocking(tidy_own_folders);
  // A runtime (and its children) left behind by an engine that crashed.
  co_await io::blocking([] { engine_core::process::kill_under(engine_core::paths::engine_runtime_dir()); });
  // Everything else an engine of this data folder left when it was killed: MCP servers,
  // runners and their descendants. Nobody waits for it; nothing new depends on it.
  asio::post(io::blocking_pool(), [] {
    if (int ended = io::end_leftovers(); ended > 0)
      engine_log(fmt::format("ended {} processes an earlier engine left running", ended));
  });

  auto idle_secs = settings::idle_secs();
  std::optional<std::chrono::seconds> idle;
  if (!stay) idle = settings::idle_duration(idle_secs);

  auto state = std::make_shared<api::AppState>(
      engine_core::paths::clients_dir(), lifecycle::Lifecycle::create(idle), engine_core::now_ms(), port,
      engine_core::account::AuthConfig::load(), engine_core::account::Account::Options{}, ex);

  // From here on the engine's own files are known by identity at the cost of a lookup.
  own_files::watch_replacements(*state);
  io::spawn(ex, own_files::keep_current(state), "own files");

  // The hooks first, so the gateway server never answers a call without them.
  gateway_link::install_hooks(state);
  // Before the router serves: the gateway's files, and its server when it is switched on.
  gateway::load_state(state->gateway, ex);

  // Background tasks: nobody waits for them; they end with the process.
  io::spawn(ex, handoffs::expiry_task(state), "handoff expiry");
  io::spawn(ex, analytics::sender::run(state), "analytics sender");
  io::spawn(ex, library_sync::run(state), "library backup");
  io::spawn(ex, studio_api::job_worker(state), "studio job worker");
  io::spawn(ex, usage_api::flush_loop(state), "usage flush");
  io::spawn(ex, catalog_api::refresh_task(state), "catalog refresh");
  io::spawn(ex, airdock_telegram::poll_updates(state), "telegram poller");
  if (!test_seams::get().airdock_hold) {
    airdock_api::SchedulerSettings scheduler;
    if (auto tick = test_seams::get().airdock_tick) scheduler.tick = *tick;
    io::spawn(ex, airdock_api::scheduler(state, scheduler), "airdock scheduler");
  }

  engine_log(fmt::format("started on 127.0.0.1:{}, pid {}, idle exit {}", port, ::getpid(),
                         stay ? std::string("off") : fmt::format("{}s", idle_secs)));
  io::spawn(ex, api::gpu_reaper(state), "gpu lease reaper");
  phone_link::LinkSettings link;
  if (auto step = test_seams::get().phone_step) link.second = *step;
  io::spawn(ex, phone_link::link_task(state, link), "phone link");
  io::spawn(ex, gateway_link::consent_watcher(state), "gateway consent watcher");

  auto reason = co_await wait_for_stop(state, *listener, std::move(place), signals, signals_installed);
  co_await shutdown(state, reason);
}

asio::awaitable<std::string> wait_for_stop(std::shared_ptr<api::AppState> state, http::Listener& listener,
                                           http::Listener::Placement place, asio::signal_set& signals,
                                           bool signals_installed) {
  auto handler = api::router(state);
  auto accept = [&]() -> asio::awaitable<std::string> {
    co_return "server stopped: " + co_await listener.serve(handler, {}, place);
  };
  auto idle = [&]() -> asio::awaitable<std::string> {
    co_await state->lifecycle->wait_idle();
    co_return "idle";
  };
  auto requested = [&]() -> asio::awaitable<std::string> {
    co_await state->shutdown.wait();
    co_return "requested by the Hub";
  };
  auto result = co_await (accept() || idle() || requested() || wait_signal(signals, signals_installed));
  co_return std::visit([](auto& s) { return std::string(s); }, result);
}

asio::awaitable<void> shutdown(std::shared_ptr<api::AppState> state, std::string reason) {
  state->events.emit("engine.stopping", {{"reason", reason}});
  // Running model downloads end where they are; they send nothing more.
  api::abort_all_pulls(*state);
  // Every lease ends its GPU job; the scheduler's lock is taken after the table's.
  api::clear_leases(*state);
  // This is the end of the bus: open streams send what they still hold, "engine.stopping"
  // included, then end. Give them a short moment to get it out before the process goes.
  state->events.close();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (auto waited = std::chrono::milliseconds(0);
       state->lifecycle->connections() > 0 && waited < kStreamFlushGrace; waited += kStreamFlushStep) {
    pause.expires_after(kStreamFlushStep);
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // After that moment, so a start request still served on an open connection meanwhile
  // leaves no runtime behind. Stopping waits for the killed runtime to be reaped, so it
  // runs on the blocking pool.
  co_await io::blocking([s = state.get()] { s->ollama.stop(); });
  // Every live MCP server's process group, also while a reload holds their table.
  co_await io::blocking([s = state.get()] { s->mcp->shutdown(); });
  // A running pack install stops where it is and is recorded as paused, to resume later.
  state->packs->shutdown();
  gateway::shutdown(*state->gateway);
  // The apps' last counts: a count write still queued would be cut short by the exit.
  co_await io::blocking([g = state->gateway.get()] { engine_core::gateway::flush_counts(*g); });
  co_await io::blocking([s = state.get()] { s->sd_server.stop(); });
  // Recordings since the last periodic write.
  state->usage->flush();
  // Memory items otherwise stay in the database's write-ahead log beside it.
  co_await io::blocking([] { engine_core::memory::close_shared(); });
  // Every runner's tree ends here; its flight is recorded as stopped by the engine.
  co_await io::blocking([s = state.get()] { airdock_api::stop_all_flights(*s); });
  // What the ended trees left behind came to the engine: it goes too.
  co_await io::blocking([] { io::end_orphans_within(kOrphanGrace); });
  engine_log("stopped (" + reason + ")");
  // Workers are still running: end here without tearing the state down.
  std::_Exit(0);
}

int program(int argc, char** argv) {
  // Everything the engine and its children create under the data folder is the user's
  // alone (account, settings, usage, logs, models), whatever the caller's mask.
  ::umask(077);
  // A write to a child that has gone (an MCP server) must fail, not end the engine.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // Blocks of a MiB and more (an MCP server's big lines, bodies read whole) go back to the
  // system when freed. By default the allocator raises this bound to the largest block
  // freed and then keeps such blocks in each thread's arena: a few servers' 10 MB messages
  // left the engine at hundreds of MB.
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return dispatch_args(args);
  } catch (const std::exception& e) {
    // Start-up failures (the entropy source, the runtime) end the process with the cause.
    std::cerr << "zorvelle-engine: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace zorvelle_engine::entry
