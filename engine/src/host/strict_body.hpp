#pragma once
// A request body read by the strict record reader, refused before the handler does
// anything: 415 when not declared as JSON, 400 when not JSON, 422 with the reader's words
// when it is JSON of another shape (a key twice, a wrong type, a negative count...).
#include <engine_core/common/files.hpp>
#include <engine_core/model_choice/strict_json.hpp>
#include <http/extract.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvelle_engine::api {

// Bodies of one required boolean member, for switches and yes-or-no answers.
struct EnabledBody {
  bool enabled = false;
};
struct DecideBody {
  bool allow = false;
};
// The body of a route that fetches one address from the web.
struct FetchBody {
  std::string url;
};

// A body of one required member (other members are skipped): the reader of such a type.
template <class T>
engine_core::active_model::strict::Status read_one_member(T& out, const engine_core::active_model::strict::Node& n,
                                                          std::string_view member, std::string_view type) {
  namespace strict = engine_core::active_model::strict;
  const std::string_view known[] = {member};
  if (!n.is_object()) return strict::invalid_type(n, type);
  std::vector<bool> seen;
  auto r = strict::walk(n, known, seen,
                        [&](std::size_t, const strict::Node& v) { return strict::read_into(out, v); });
  if (!r) return r;
  return strict::require(known, seen, {0});
}

// Found by the strict reader through the argument's namespace.
inline engine_core::active_model::strict::Status read_into(EnabledBody& out,
                                                           const engine_core::active_model::strict::Node& n) {
  return read_one_member(out.enabled, n, "enabled", "struct EnabledBody");
}
inline engine_core::active_model::strict::Status read_into(DecideBody& out,
                                                           const engine_core::active_model::strict::Node& n) {
  return read_one_member(out.allow, n, "allow", "struct DecideBody");
}
inline engine_core::active_model::strict::Status read_into(FetchBody& out,
                                                           const engine_core::active_model::strict::Node& n) {
  return read_one_member(out.url, n, "url", "struct FetchBody");
}

template <class T>
std::expected<T, http::Response> strict_body(const http::Request& req) {
  auto json = http::json_body(req);
  if (!json) return std::unexpected(std::move(json.error()));
  auto read = engine_core::active_model::strict::read<T>(req.body);
  if (!read)
    return std::unexpected(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + read.error()));
  return std::move(*read);
}

// A small settings file read whole by the same reader: the record, or T{} (its defaults)
// when the file is missing, unreadable, over `max_bytes` or not a whole record.
template <class T>
T strict_file_or_defaults(const std::filesystem::path& file, std::size_t max_bytes = 64 * 1024) {
  auto text = engine_core::files::read_regular(file, max_bytes);
  if (!text) return T{};
  auto read = engine_core::active_model::strict::read<T>(*text);
  return read ? std::move(*read) : T{};
}

// Before a settings file is replaced: one that is there but is not a whole record (unreadable,
// over `max_bytes`, not T) is set aside as "<file>.bad" rather than lost. Called under the
// lock of the file's writes.
template <class T>
void set_aside_unless_record(const std::filesystem::path& file, std::size_t max_bytes = 64 * 1024) {
  engine_core::files::set_aside_unreadable(file, max_bytes, [](std::string_view text) {
    return engine_core::active_model::strict::read<T>(text).has_value();
  });
}

}  // namespace zorvelle_engine::api
