/*
 * Points HOME at a fresh temporary directory for a TempHome's lifetime and puts the previous HOME
 * and USERPROFILE back afterwards, alongside small file helpers used by the tests.
 */
#include "temp_home.hpp"

#include <engine_core/host/paths.hpp>
#include <platform/file_write.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

fs::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the created directory's
  // name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

namespace {
std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}
void restore(const char* name, const std::optional<std::string>& v) {
  if (v)
    ::setenv(name, v->c_str(), 1);
  else
    ::unsetenv(name);
}
}  // namespace

TempHome::TempHome() : path_(make_temp_dir()), old_home_(get("HOME")), old_profile_(get("USERPROFILE")) {
  ::setenv("HOME", path_.c_str(), 1);
  ::unsetenv("USERPROFILE");
  // The engine's path cache is reset on entry and on exit, so its paths follow whichever HOME is
  // in effect.
  engine_core::paths::reset_location_cache_for_tests();
}

TempHome::~TempHome() {
  restore("HOME", old_home_);
  restore("USERPROFILE", old_profile_);
  engine_core::paths::reset_location_cache_for_tests();
  std::error_code ec;
  // Owner permissions are restored first, so a test that locked a directory does not block
  // removal; error codes keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void take_every_set_aside_name(const fs::path& p) {
  // Occupies every set-aside name from 1 to kMaxSetAsides for p with a small file.
  for (unsigned n = 1; n <= platform::file_write::kMaxSetAsides; ++n)
    write_file(platform::file_write::set_aside_name(p, n), "taken");
}

}  // namespace test_support
