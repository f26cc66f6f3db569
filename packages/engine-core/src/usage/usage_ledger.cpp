// The usage ledger: totals per local day, app and model, kept in usage/tokens.json.
#include <http/json.hpp>
#include <engine_core/common/files.hpp>
#include <engine_core/common/local_zone.hpp>
#include <engine_core/host/paths.hpp>
#include <engine_core/common/text.hpp>
#include <engine_core/usage/usage.hpp>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "saturating.hpp"

namespace engine_core::usage {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Zero-padded so that days compare correctly as plain strings, which the retention test relies on.
std::string format_day(date::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

using detail::sat_add;

// A row stays only when its day sorts strictly after the cutoff. With kKeepDays = N, that keeps
// today and the N−1 days before it; a row dated exactly on the cutoff is dropped.
void drop_old_rows(Data& d, std::string_view today) {
  auto cutoff = retention_cutoff(today);
  std::erase_if(d.rows, [&](const Row& r) { return !(r.day > cutoff); });
}

// ---- the file format ----

ordered_json row_json(const Row& r) {
  // Keys are written in this order. parse_file below reads the same names, with camelCase for the
  // multi-word fields.
  return ordered_json{{"day", r.day},
                      {"app", r.app},
                      {"model", r.model},
                      {"input", r.input},
                      {"output", r.output},
                      {"requests", r.requests},
                      {"estimated", r.estimated},
                      {"cacheRead", r.cache_read},
                      {"cacheWrite", r.cache_write},
                      {"reasoning", r.reasoning},
                      {"costMicros", r.cost_micros},
                      {"unpriced", r.unpriced},
                      {"creditMilli", r.credit_milli}};
}

ordered_json rows_json(const std::vector<Row>& rows) {
  auto out = ordered_json::array();
  for (const auto& r : rows) out.push_back(row_json(r));
  return out;
}

ordered_json names_json(const std::map<std::string, std::string>& names) {
  auto out = ordered_json::object();  // std::map order: ascending keys
  for (const auto& [app, name] : names) out[app] = name;
  return out;
}

// The replace handler writes U+FFFD for invalid UTF-8 in app or model names instead of throwing in
// the middle of a flush.
std::string file_text(const Data& d) {
  ordered_json doc;
  doc["rows"] = rows_json(d.rows);
  doc["names"] = names_json(d.names);
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Thrown by the readers below and caught inside parse_file, so any bad field rejects the whole
// file rather than a single row.
struct Unreadable {};

// Optional fields read as 0 when absent, so files without the newer counters still load.
std::uint64_t read_u64(const json& obj, const char* key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) throw Unreadable{};
    return 0;
  }
  // Negative, fractional or string values are rejected rather than converted.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  throw Unreadable{};
}

std::string read_text_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) throw Unreadable{};
  return it->get<std::string>();
}

std::optional<Data> parse_file(std::string_view text) {
  // A parse failure yields a non-object and so lands in the nullopt branch.
  auto doc = http::parse_json(text);
  if (!doc.is_object()) return std::nullopt;
  Data d;
  try {
    // A missing "rows" or "names" member is allowed and reads as empty; a member of the wrong type
    // rejects the file.
    if (auto rows = doc.find("rows"); rows != doc.end()) {
      if (!rows->is_array()) return std::nullopt;
      for (const auto& r : *rows) {
        if (!r.is_object()) return std::nullopt;
        Row row;
        row.day = read_text_member(r, "day");
        row.app = read_text_member(r, "app");
        row.model = read_text_member(r, "model");
        row.input = read_u64(r, "input", true);
        row.output = read_u64(r, "output", true);
        row.requests = read_u64(r, "requests", true);
        row.estimated = read_u64(r, "estimated", false);
        row.cache_read = read_u64(r, "cacheRead", false);
        row.cache_write = read_u64(r, "cacheWrite", false);
        row.reasoning = read_u64(r, "reasoning", false);
        row.cost_micros = read_u64(r, "costMicros", false);
        row.unpriced = read_u64(r, "unpriced", false);
        row.credit_milli = read_u64(r, "creditMilli", false);
        d.rows.push_back(std::move(row));
      }
    }
    if (auto names = doc.find("names"); names != doc.end()) {
      if (!names->is_object()) return std::nullopt;
      for (const auto& [app, name] : names->items()) {
        if (!name.is_string()) return std::nullopt;
        d.names[app] = name.get<std::string>();
      }
    }
  } catch (const Unreadable&) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

// ---- days ----

Calendar::Calendar() : clock_(platform::system_clock()), zone_(local_zone()) {}

// An unknown zone name is reported as invalid_argument, carrying the name and the library's
// message.
Calendar::Calendar(std::shared_ptr<const platform::Clock> clock, std::string_view zone)
    : clock_(std::move(clock)) {
  try {
    zone_ = date::locate_zone(zone);
  } catch (const std::exception& e) {
    throw std::invalid_argument(fmt::format("unknown time zone {}: {}", zone, e.what()));
  }
}

std::string Calendar::today() const {
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock_->wall_now());
  // Without a zone the day is taken in UTC.
  if (!zone_) return format_day(date::year_month_day(date::floor<date::days>(now)));
  auto local = zone_->to_local(now);
  return format_day(date::year_month_day(date::floor<date::days>(local)));
}

std::string today() { return Calendar().today(); }

std::string retention_cutoff(std::string_view day) {
  int y = 0;
  unsigned m = 0, d = 0;
  // Text that is not three numbers comes back unchanged as its own cutoff, so drop_old_rows then
  // keeps only rows that sort after it.
  if (std::sscanf(std::string(day).c_str(), "%d-%u-%u", &y, &m, &d) != 3) return std::string(day);
  auto ymd = date::year(y) / date::month(m) / date::day(d);
  // Subtracting in sys_days moves correctly across month and year ends before the result is
  // formatted again.
  return format_day(date::year_month_day(date::sys_days(ymd) - date::days(kKeepDays)));
}

// ---- the ledger ----

Usage::Usage(fs::path file, Data data, Calendar calendar)
    : file_(std::move(file)), calendar_(std::move(calendar)), data_(std::move(data)) {}

std::shared_ptr<Usage> Usage::open(Log log) {
  return at(paths::engine_dir() / "usage" / "tokens.json", std::move(log));
}

std::shared_ptr<Usage> Usage::at(fs::path file, Log log, Calendar calendar) {
  std::optional<Data> data;
  // An unreadable, oversized or unparsable file all leave `data` empty.
  if (auto text = files::read_regular(file, files::kMaxStoreFileBytes)) data = parse_file(*text);
  std::error_code ec;
  // symlink_status counts a dangling link or a special file as present, so those are set aside
  // too. A file that simply does not exist starts an empty ledger with no log line.
  if (!data && fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec) {
    // The next write would replace it; keep it for the user instead of losing every row.
    fs::path kept_as;
    auto err = files::set_aside_bad(file, &kept_as);
    if (log) {
      log(err ? fmt::format("usage ledger {} could not be read and could not be set aside ({}); it is kept "
                            "as it is and no usage is saved until it can be",
                            file.string(), *err)
              : fmt::format("usage ledger {} could not be read; kept it as {} and started empty",
                            file.string(), kept_as.string()));
    }
  }
  Data d = data ? std::move(*data) : Data{};
  // Old rows are pruned at open time as well, so a ledger left unused for a long time does not
  // keep expired days.
  drop_old_rows(d, calendar.today());
  return std::make_shared<Usage>(std::move(file), std::move(d), std::move(calendar));
}

// The day is read before taking the lock. An empty or whitespace-only name leaves any stored name
// unchanged. Otherwise the name is repaired to valid UTF-8 and cut to 80 code points.
void Usage::record(std::string_view app, std::optional<std::string_view> name, std::string_view model,
                   const Counts& counts, const Cost& cost) {
  auto day = calendar_.today();
  std::optional<std::string> display;
  if (name) {
    auto clean = text::valid_utf8(*name) ? std::string(*name) : text::lossy_utf8(*name);
    if (!text::trim(clean).empty()) display = std::string(text::first_code_points(clean, 80));
  }
  {
    std::lock_guard lock(mu_);
    if (display) data_.names[std::string(app)] = std::move(*display);
    Row* row = nullptr;
    // Rows are appended in day order, so today's rows sit at the tail. The backward scan stops at
    // the first row from another day, keeping the search short.
    for (auto it = data_.rows.rbegin(); it != data_.rows.rend() && it->day == day; ++it) {
      if (it->app == app && it->model == model) {
        row = &*it;
        break;
      }
    }
    if (!row) {
      // Pruning happens only when a new row is needed. `row` is taken after the push_back, so
      // erasing here cannot leave it dangling.
      drop_old_rows(data_, day);
      data_.rows.push_back(Row{.day = day, .app = std::string(app), .model = std::string(model)});
      row = &data_.rows.back();
    }
    row->input = sat_add(row->input, counts.input);
    row->output = sat_add(row->output, counts.output);
    // Each call counts as one request. An estimated call adds 1 to `estimated`, whatever its token
    // counts.
    row->requests = sat_add(row->requests, 1);
    row->estimated = sat_add(row->estimated, counts.estimated ? 1 : 0);
    row->cache_read = sat_add(row->cache_read, counts.cache_read);
    row->cache_write = sat_add(row->cache_write, counts.cache_write);
    row->reasoning = sat_add(row->reasoning, counts.reasoning);
    // Exactly one of the three cost counters moves, chosen by the alternative the variant holds.
    // An unpriced call counts calls, not money.
    std::visit(
        [row](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Cost::Micros>)
            row->cost_micros = sat_add(row->cost_micros, c.amount);
          if constexpr (std::is_same_v<C, Cost::Unpriced>) row->unpriced = sat_add(row->unpriced, 1);
          if constexpr (std::is_same_v<C, Cost::CreditMilli>)
            row->credit_milli = sat_add(row->credit_milli, c.amount);
        },
        cost.value);
  }
  // Set after the lock is released. A concurrent flush that misses it still writes next time,
  // because exchange only clears a flag that was set.
  dirty_ = true;
}

ordered_json Usage::view() const {
  ordered_json v;
  // Computed before locking, so the clock and zone lookup never run under mu_.
  v["today"] = calendar_.today();
  v["keepDays"] = kKeepDays;
  std::lock_guard lock(mu_);
  v["rows"] = rows_json(data_.rows);
  v["names"] = names_json(data_.names);
  return v;
}

void Usage::clear() {
  {
    std::lock_guard lock(mu_);
    data_ = Data{};
  }
  dirty_ = true;
  // A clear is written straight away instead of waiting for the next scheduled flush.
  flush();
}

void Usage::flush() {
  // The whole write is serialised: two writers would share one temp file, and an older
  // snapshot could be renamed over a newer one.
  std::lock_guard write_lock(write_mu_);
  // Exchanging to false before the snapshot means a record that lands after the snapshot sets the
  // flag again and is written by the following flush.
  if (!dirty_.exchange(false)) return;
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = file_text(data_);
  }
  files::create_dirs(file_.parent_path());
  // A truthy result means the write failed; the flag is restored so the same data is written
  // again.
  if (files::write_atomic(file_, text)) dirty_ = true;  // the next flush tries again
}

// Returns a copy taken under the lock, so callers never hold a reference into shared state.
Data Usage::data() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace engine_core::usage
