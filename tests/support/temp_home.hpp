#pragma once
// A fresh temporary folder used as HOME (and with USERPROFILE unset) for the life of
// the fixture, so nothing a test does touches the real data root.
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path data_root() const { return path_ / ".zorvelle"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_home_, old_profile_;
};

std::filesystem::path make_temp_dir(const std::string& prefix = "zorvelle-test-");
void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);
// A file at every name a set-aside of `p` may take, so the next one fails: that is how a
// test makes a damaged file stay where it is (root passes every permission).
void take_every_set_aside_name(const std::filesystem::path& p);

}  // namespace test_support
