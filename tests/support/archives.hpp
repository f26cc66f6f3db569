#pragma once
// Archives made with the system's bsdtar at test time, so nothing binary is committed.
#include <map>
#include <string>
#include <vector>

namespace test_support {

// The bytes of an archive of `files` (relative path -> content); `args` choose the format
// ("-cz" for a gzip tar, "--format", "zip", "-c" for a zip) and may rename members ("-s").
std::string make_archive(const std::map<std::string, std::string>& files,
                         const std::vector<std::string>& args);

// SHA-256 of `content` as 64 lower-case hex digits.
std::string sha256_hex(const std::string& content);

}  // namespace test_support
