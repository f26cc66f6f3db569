/*
 * Makes test archives by writing the files into a temporary folder and running bsdtar over them,
 * and makes digests by writing a temporary file for the pack installer's SHA-256. Each removes its
 * folder once the bytes or the digest are in hand.
 */
#include "archives.hpp"

#include "temp_home.hpp"

#include <engine_core/packs/install.hpp>
#include <io/process.hpp>

#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

std::string make_archive(const std::map<std::string, std::string>& files,
                         const std::vector<std::string>& args) {
  auto dir = make_temp_dir("zorvelle-archive-");
  for (const auto& [name, content] : files) write_file(dir / "in" / name, content);
  std::vector<std::string> argv{"bsdtar"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = dir / "out";
  // The member names given after -C are read relative to the input folder, so they match the keys
  // of `files`.
  argv.insert(argv.end(), {"-f", out.string(), "-C", (dir / "in").string()});
  for (const auto& [name, content] : files) argv.push_back(name);
  auto made = io::run_capture(argv);
  if (!made || made->status != 0) throw std::runtime_error("bsdtar could not make the archive");
  auto bytes = read_file(out);
  fs::remove_all(dir);
  return bytes;
}

std::string sha256_hex(const std::string& content) {
  auto dir = make_temp_dir("zorvelle-digest-");
  write_file(dir / "f", content);
  auto digest = engine_core::packs::sha256_file_blocking(dir / "f");
  fs::remove_all(dir);
  // The folder has already been removed when a digest error throws.
  if (!digest) throw std::runtime_error(digest.error());
  return *digest;
}

}  // namespace test_support
