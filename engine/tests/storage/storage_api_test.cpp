// The move's work in process: the copy road with its throttled progress on a fake clock,
// roll-back after a failed read or a throwing rename, a client that leaves while the plan
// is measured, and the runtime refused while the folders move.
#include "host/app_state.hpp"
#include "host/lifecycle.hpp"
#include "runtime/runtime_install.hpp"
#include "storage/storage_api.hpp"

#include <engine_core/common/time.hpp>
#include <engine_core/host/paths.hpp>

#include <temp_home.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace storage = engine_core::storage;
namespace paths = engine_core::paths;
using namespace zorvelle_engine;
using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// Drives one coroutine to completion on a private io_context and returns its value; an exception
// thrown inside it comes back out of get().
template <class T>
T run(asio::awaitable<T> coro) {
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, std::move(coro), asio::use_future);
  ctx.run();
  return done.get();
}

// The path an open descriptor names.
std::string path_of(int fd) {
  char buf[4096];
  // Reads the /proc/self/fd link for the descriptor, so this works only where /proc exists;
  // readlink writes no terminator, hence the string built from the returned length, and a failure
  // yields an empty string.
  auto n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The data root holds 25 bytes in three planned items: models 15 (10 plus 5 in a subfolder), packs
// 7 and engine/runtime 3. The plan is measured before any test swaps the file operations, and the
// fake clock is shared with the move settings.
class MoveWork : public ::testing::Test {
 protected:
  MoveWork() {
    // Resetting the cache keeps a location left by another test from leaking in.
    paths::reset_location_cache_for_tests();
    root_ = home_.data_root();
    target_ = home_.path() / "Elsewhere";
    write_file(root_ / "models" / "m1", std::string(10, 'm'));
    write_file(root_ / "models" / "sub" / "m2", std::string(5, 'n'));
    write_file(root_ / "packs" / "p1", std::string(7, 'p'));
    write_file(root_ / "engine" / "runtime" / "r1", std::string(3, 'r'));
    plan_ = storage::plan_move(target_);
    for (const auto& m : plan_) total_ += m.bytes;
    settings_.clock = clock_;
  }
  ~MoveWork() override {
    // Clearing the saved location and the cache puts the next test back at the default root.
    paths::set_location(std::nullopt);
    paths::reset_location_cache_for_tests();
  }

  // Renames fail as across drives, except where `renamable` says otherwise.
  void copy_everything(std::function<bool(const fs::path&)> renamable = [](const fs::path&) {
    return false;
  }) {
    // A rename that is not allowed reports cross_device_link, which pushes the move onto its copy
    // road; either end of the rename may allow it.
    settings_.ops.rename = [renamable](const fs::path& from, const fs::path& to, std::error_code& ec) {
      if (renamable(from) || renamable(to)) return fs::rename(from, to, ec);
      ec = std::make_error_code(std::errc::cross_device_link);
    };
  }

  // Each progress event is stamped with the fake clock's time at the moment it is reported.
  storage::Status move() {
    return storage_api::run_move(
        plan_, target_, total_,
        [this](json d) {
          events_.push_back({d, clock_->steady_now()});
        },
        settings_);
  }

  test_support::TempHome home_;
  fs::path root_, target_;
  storage::Plan plan_;
  std::uint64_t total_ = 0;
  std::shared_ptr<platform::FakeClock> clock_ = std::make_shared<platform::FakeClock>();
  storage_api::MoveSettings settings_;
  std::vector<std::pair<json, platform::Clock::Steady>> events_;
};

TEST_F(MoveWork, CopiesAcrossDrivesWithProgressAtMostEveryQuarterSecond) {
  ASSERT_EQ(plan_.size(), 3u);
  ASSERT_EQ(total_, 25u);
  copy_everything();
  // Two bytes per read, each read taking 100 ms of the fake clock.
  settings_.ops.read = [this](int fd, char* buf, std::size_t len) -> long {
    clock_->advance(std::chrono::milliseconds(100));
    return ::read(fd, buf, std::min<std::size_t>(len, 2));
  };
  auto r = move();
  ASSERT_TRUE(r) << r.error();

  ASSERT_GE(events_.size(), 4u);
  EXPECT_EQ(events_.front().first,
            json({{"copied", 0}, {"item", "models"}, {"stage", "moving"}, {"total", 25}}));
  EXPECT_EQ(events_.back().first["copied"], 25);
  std::vector<std::string> items;
  std::uint64_t last_copied = 0;
  for (std::size_t i = 0; i < events_.size(); ++i) {
    const auto& [data, at] = events_[i];
    if (items.empty() || items.back() != data["item"].get<std::string>())
      items.push_back(data["item"].get<std::string>());
    EXPECT_GE(data["copied"].get<std::uint64_t>(), last_copied);
    last_copied = data["copied"];
    // Reports that have reached the full 25 are exempt from the gap check.
    if (i > 0 && data["copied"] != 25) {
      EXPECT_GE(at - events_[i - 1].second, std::chrono::milliseconds(250)) << data.dump();
    }
  }
  EXPECT_EQ(items, (std::vector<std::string>{"models", "packs", "runtime"}));

  EXPECT_EQ(paths::location(), target_);
  EXPECT_EQ(read_file(target_ / "Data" / "models" / "sub" / "m2"), "nnnnn");
  // engine/runtime lands under Data/runtime at the target, not under an engine folder.
  EXPECT_EQ(read_file(target_ / "Data" / "runtime" / "r1"), "rrr");
  for (const char* gone : {"models", "packs", "engine/runtime"})
    EXPECT_FALSE(fs::exists(root_ / gone)) << gone;
}

TEST_F(MoveWork, AReadFailingInPacksPutsModelsBackAndKeepsTheLocation) {
  // models are renamed (same drive), packs and runtime must be copied.
  copy_everything([this](const fs::path& p) { return p == root_ / "models"; });
  settings_.ops.read = [](int fd, char* buf, std::size_t len) -> long {
    // The file the descriptor points at decides the failure, so only reads of files under packs
    // fail, with EIO.
    if (path_of(fd).find("/packs/") != std::string::npos) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, buf, len);
  };
  auto r = move();
  ASSERT_FALSE(r);
  // The error names the file and gives the system's text for EIO.
  EXPECT_EQ(r.error(), "Could not read " + (root_ / "packs" / "p1").string() + ": Input/output error");
  EXPECT_EQ(read_file(root_ / "models" / "m1"), std::string(10, 'm'));
  EXPECT_EQ(read_file(root_ / "packs" / "p1"), std::string(7, 'p'));
  EXPECT_FALSE(fs::exists(target_ / "Data" / "models"));
  EXPECT_FALSE(fs::exists(target_ / "Data" / "packs"));  // the partial copy is gone
  EXPECT_FALSE(paths::location());
  EXPECT_FALSE(fs::exists(home_.data_root() / "location.json"));
}

TEST_F(MoveWork, ARenameThatThrowsUndoesTheFoldersAlreadyMoved) {
  settings_.ops.rename = [this](const fs::path& from, const fs::path& to, std::error_code& ec) {
    // The throw comes after models was already renamed, so the check below shows it renamed back.
    if (from == root_ / "packs") throw std::runtime_error("rename exploded");
    fs::rename(from, to, ec);
  };
  auto r = move();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rename exploded");
  EXPECT_EQ(read_file(root_ / "models" / "m1"), std::string(10, 'm'));  // renamed back
  EXPECT_FALSE(fs::exists(target_ / "Data" / "models"));
  EXPECT_FALSE(paths::location());
}

TEST_F(MoveWork, ANewLocationThatCannotBeSavedUndoesEverything) {
  copy_everything([](const fs::path&) { return true; });
  // A directory standing where the temporary save file goes makes writing it fail, even though
  // every folder moved by rename.
  fs::create_directories(home_.data_root() / "location.json.tmp" / "x");  // the save cannot be written
  auto r = move();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Could not save the Zorvelle folder: ")) << r.error();
  EXPECT_TRUE(fs::exists(root_ / "models" / "m1"));
  EXPECT_TRUE(fs::exists(root_ / "engine" / "runtime" / "r1"));
  EXPECT_FALSE(fs::exists(target_ / "Data" / "packs"));
}

TEST(StorageReport, APathThatIsNotUtf8MakesTheReportNull) {
  test_support::TempHome home;
  // The cache is reset so the report is computed from the current HOME.
  paths::reset_location_cache_for_tests();
  EXPECT_TRUE(storage_api::storage_report().is_object());
  ::setenv("HOME", (home.path() / "caf\xe9").c_str(), 1);
  EXPECT_TRUE(storage_api::storage_report().is_null());
}

class MoveRoute : public ::testing::Test {
 protected:
  MoveRoute() {
    paths::reset_location_cache_for_tests();
    state_ =
        std::make_shared<api::AppState>(home_.data_root() / "engine" / "clients",
                                        lifecycle::Lifecycle::create(std::nullopt), engine_core::now_ms(), 0);
  }
  // MOVING is process-wide, so each test clears it whatever the test left behind.
  ~MoveRoute() override { storage::MOVING.store(false); }

  // A POST to the storage move route carrying the given JSON body, made as the hub caller.
  http::Request hub_request(std::string body) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/engine/v1/storage/move";
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
    req.caller = "hub";
    return req;
  }

  test_support::TempHome home_;
  std::shared_ptr<api::AppState> state_;
};

TEST_F(MoveRoute, AClientThatLeavesWhileThePlanIsMeasuredLeavesNoMoveRunning) {
  std::promise<void> measuring, go_on;
  auto go = go_on.get_future().share();
  storage_api::MoveSettings settings;
  // The plan step signals that measuring began and then blocks until the test releases it, holding
  // the move in that phase while the client leaves.
  settings.plan = [&measuring, go](const std::optional<fs::path>&) {
    measuring.set_value();
    go.wait();
    return storage::Plan{};
  };
  auto target = home_.path() / "L";
  asio::io_context ctx;
  asio::cancellation_signal leave;
  auto answer = asio::co_spawn(
      ctx, storage_api::move_folders(state_, hub_request(json{{"root", target.string()}}.dump()), settings),
      asio::bind_cancellation_slot(leave.slot(), asio::use_future));
  // The io_context runs on its own thread so the main thread can wait on measuring and release
  // go_on while the plan step blocks.
  std::thread runner([&] { ctx.run(); });
  measuring.get_future().wait();
  EXPECT_TRUE(storage::MOVING.load());
  // The emit is posted so the cancellation signal is used only on the io_context's thread, and it
  // is queued before the plan step is released.
  asio::post(ctx, [&] { leave.emit(asio::cancellation_type::terminal); });
  go_on.set_value();
  runner.join();
  // After the terminal cancellation the answer holds an exception, and the checks below show
  // nothing left behind: MOVING cleared, no job counted, no location saved.
  EXPECT_ANY_THROW(answer.get());
  EXPECT_FALSE(storage::MOVING.load());
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
  EXPECT_FALSE(paths::location());
}

TEST_F(MoveRoute, NothingStartsTheRuntimeWhileTheFoldersMove) {
  // With MOVING set, starting the runtime and the install route both refuse with the same message;
  // the route answers 409 with code "moving" and counts no job.
  storage::MOVING.store(true);
  auto started = run(state_->ollama.ensure_running());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Zorvelle is moving its files to the new folder. Try again when it is done.");

  http::Request req;
  req.method = "POST";
  req.caller = "hub";
  auto res = run(api::runtime_install(state_, req, {}));
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(
      json::parse(res.body),
      json({{"error",
             {{"code", "moving"},
              {"message", "Zorvelle is moving its files to the new folder. Try again when it is done."}}}}));
  EXPECT_EQ(state_->lifecycle->jobs(), 0u);
}

}  // namespace
