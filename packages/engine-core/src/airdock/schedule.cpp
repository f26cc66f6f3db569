// Intervals and cron lines, and the next time each fires.
#include <engine_core/airdock/plan.hpp>
#include <engine_core/airdock/schedule.hpp>
#include <engine_core/common/local_zone.hpp>
#include <engine_core/common/text.hpp>

#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <vector>

namespace engine_core::airdock::schedule {

namespace ch = std::chrono;

namespace {

// Interval bounds in seconds: one minute and 30 days, matching the messages parse_every gives.
constexpr std::uint64_t kMinInterval = 60;
constexpr std::uint64_t kMaxInterval = 2'592'000;

std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }

// Digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Only one leading + is allowed, so -1 and 1.5 fail. from_chars then reports values past 64 bits
  // as errors, and those fail too.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Relies on first_word returning a view inside s, so the pointer difference gives how far to skip.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  while (auto w = text::first_word(s)) {
    out.push_back(*w);
    s = s.substr(static_cast<std::size_t>(w->data() + w->size() - s.data()));
  }
  return out;
}

// Keeps empty pieces and always returns at least one piece, so 1,,2 gives 1, an empty piece and 2,
// and the empty one later fails to parse.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Marks the values of one field's items in `marks` (indexes lo..hi); false when it does not parse.
template <std::size_t N>
bool parse_field(std::string_view field, unsigned lo, unsigned hi, std::bitset<N>& marks) {
  for (std::string_view item : split(field, ',')) {
    std::uint64_t step = 1;
    auto slash = item.find('/');
    std::string_view base = item.substr(0, slash);
    if (slash != std::string_view::npos) {
      auto s = parse_unsigned(item.substr(slash + 1));
      if (!s || *s == 0) return false;
      step = *s;
    }
    std::uint64_t a = 0, b = 0;
    if (base == "*") {
      a = lo;
      b = hi;
    } else if (auto dash = base.find('-'); dash != std::string_view::npos) {
      auto x = parse_unsigned(base.substr(0, dash));
      auto y = parse_unsigned(base.substr(dash + 1));
      if (!x || !y) return false;
      a = *x;
      b = *y;
    } else {
      auto x = parse_unsigned(base);
      if (!x) return false;
      a = *x;
      b = slash != std::string_view::npos ? hi : *x;
    }
    // Out-of-range values and reversed ranges such as 20-10 fail.
    if (a < lo || a > b || b > hi) return false;
    for (std::uint64_t v = a;; v += step) {
      marks.set(static_cast<std::size_t>(v));
      if (b - v < step) break;  // a huge step must not wrap around
    }
  }
  return true;
}

}  // namespace

// Lowercases and trims, then reads the last character as the unit. 2H gives 7200 seconds, and 15 m
// works because the number is trimmed. 30s fails as shorter than a minute, and 1.5h does not
// parse.
Result<std::uint64_t> parse_every(std::string_view raw) {
  std::string t(text::trim(raw));
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto not_interval = [&t] {
    return fail(
        fmt::format("\"{}\" is not an interval. Write a number and a unit, for example 15m, 2h or 1d.", t));
  };
  if (t.empty()) return not_interval();
  std::uint64_t unit = 0;
  switch (t.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return not_interval();
  }
  auto n = parse_unsigned(text::trim(std::string_view(t).substr(0, t.size() - 1)));
  if (!n) return not_interval();
  std::uint64_t seconds = 0;
  // A product that overflows 64 bits is reported as too long, like any value past 30 days.
  if (__builtin_mul_overflow(*n, unit, &seconds)) return fail("The longest interval is 30 days.");
  if (seconds < kMinInterval) return fail("A bot can fly at most once a minute.");
  if (seconds > kMaxInterval) return fail("The longest interval is 30 days.");
  return seconds;
}

Result<Cron> Cron::parse(std::string_view raw) {
  std::string_view t = text::trim(raw);
  // The @ shorthands are rewritten into five fields first. Any other text must have exactly five
  // whitespace-separated fields.
  if (t == "@daily" || t == "@midnight")
    t = "0 0 * * *";
  else if (t == "@hourly")
    t = "0 * * * *";
  else if (t == "@weekly")
    t = "0 0 * * 0";
  else if (t == "@monthly")
    t = "0 0 1 * *";
  auto fields = split_words(t);
  if (fields.size() != 5)
    return fail("A cron schedule has five fields: minute, hour, day of month, month, day of week.");
  Cron c;
  std::bitset<8> weekdays;
  auto bad = [&](std::string_view name, std::string_view field) {
    return fail(fmt::format("The cron {} field \"{}\" is not valid.", name, field));
  };
  if (!parse_field(fields[0], 0, 59, c.minutes)) return bad("minute", fields[0]);
  if (!parse_field(fields[1], 0, 23, c.hours)) return bad("hour", fields[1]);
  if (!parse_field(fields[2], 1, 31, c.days)) return bad("day of month", fields[2]);
  if (!parse_field(fields[3], 1, 12, c.months)) return bad("month", fields[3]);
  if (!parse_field(fields[4], 0, 7, weekdays)) return bad("day of week", fields[4]);
  // Day of week accepts 0..7, and 7 is folded into 0 so both mean Sunday.
  for (std::size_t d = 0; d < 7; ++d) c.weekdays[d] = weekdays[d];
  if (weekdays[7]) c.weekdays.set(0);
  c.days_star = fields[2] == "*";
  c.weekdays_star = fields[4] == "*";
  return c;
}

// Finds the first wall-clock minute strictly after t0 that fits every field, skipping whole
// months, days and hours that cannot match. It gives up after 1464 days, so 0 0 31 2 * returns
// nothing.
std::optional<ch::local_seconds> Cron::next_naive(ch::local_seconds t0) const {
  ch::local_seconds t = ch::floor<ch::minutes>(t0) + ch::minutes(1);
  const ch::local_seconds bound = t + ch::days(1464);
  while (t < bound) {
    const auto day = ch::floor<ch::days>(t);
    const ch::year_month_day ymd{day};
    if (!months[static_cast<unsigned>(ymd.month())]) {
      // Jumps to midnight on the first of the next month.
      t = ch::local_days{ch::year_month_day{ymd.year() / ymd.month() / 1} + ch::months(1)};
      continue;
    }
    const bool d = days[static_cast<unsigned>(ymd.day())];
    const bool w = weekdays[ch::weekday{day}.c_encoding()];
    // When either day field is *, both must match, which reduces to the other field. When both are
    // restricted, either may match, so 0 9 1 * 1 fires on the 1st and on every Monday.
    if (!((days_star || weekdays_star) ? (d && w) : (d || w))) {
      t = day + ch::days(1);
      continue;
    }
    const auto since_midnight = t - day;
    const auto hour = ch::floor<ch::hours>(since_midnight);
    if (!hours[static_cast<std::size_t>(hour.count())]) {
      // Jumps to the start of the next hour.
      t = day + hour + ch::hours(1);
      continue;
    }
    if (!minutes[static_cast<std::size_t>(ch::floor<ch::minutes>(since_midnight - hour).count())]) {
      t += ch::minutes(1);
      continue;
    }
    return t;
  }
  return std::nullopt;
}

Result<Schedule> Schedule::from_trigger(std::optional<std::string_view> every,
                                        std::optional<std::string_view> cron) {
  std::string_view e = every ? text::trim(*every) : std::string_view{};
  std::string_view c = cron ? text::trim(*cron) : std::string_view{};
  // Exactly one of every and cron must be non-blank after trimming. Blank text counts as absent,
  // and the same message is given when both are missing.
  if (e.empty() == c.empty())
    return fail("A schedule needs either an interval (every) or a cron line, not both.");
  if (!c.empty()) {
    auto parsed = Cron::parse(c);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return Schedule{std::move(*parsed)};
  }
  auto seconds = parse_every(e);
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  return Schedule{Every{*seconds}};
}

std::optional<std::uint64_t> Schedule::next_after(std::uint64_t after, std::uint64_t anchor,
                                                  const date::time_zone* zone) const {
  // Past year 9999 there is no slot to give; it also keeps the sums below from wrapping.
  constexpr std::uint64_t kLastMs = 253'402'300'799'999;
  if (after > kLastMs || anchor > kLastMs) return std::nullopt;
  if (const auto* every = std::get_if<Every>(&rule)) {
    // Times are milliseconds since the Unix epoch.
    const std::uint64_t i = every->seconds * 1000;
    if (i == 0) return std::nullopt;
    if (after < anchor) return anchor + i;
    // Slots lie on the grid anchor + k*interval with k at least 1, and the result is the first
    // slot strictly after after. With anchor 0 and a one-minute interval, an after of 120000 and
    // an after of 130000 both give 180000.
    return anchor + i * (1 + (after - anchor) / i);
  }
  const Cron& cron = std::get<Cron>(rule);
  // A null zone falls back to local_zone(). If that is null too, cron lines run on UTC.
  if (!zone) zone = local_zone();
  // Sub-second parts are dropped, then the offset in force at that instant turns the time into
  // wall-clock time for next_naive.
  const auto instant = ch::floor<ch::seconds>(ch::sys_time<ch::milliseconds>(ch::milliseconds(after)));
  const auto offset = zone ? zone->get_info(instant).offset : ch::seconds(0);
  auto n = cron.next_naive(ch::local_seconds(instant.time_since_epoch() + offset));
  while (n) {
    if (!zone) return static_cast<std::uint64_t>(n->time_since_epoch().count()) * 1000;
    const auto info = zone->get_info(date::local_seconds(n->time_since_epoch()));
    // A wall time skipped by a forward clock change is passed over, and the search continues from
    // it.
    if (info.result != date::local_info::nonexistent) {
      auto off = info.first.offset;
      // A repeated wall time uses the smaller offset, which gives the later of the two instants.
      if (info.result == date::local_info::ambiguous) off = std::min(info.first.offset, info.second.offset);
      return static_cast<std::uint64_t>((n->time_since_epoch() - off).count()) * 1000;
    }
    n = cron.next_naive(*n);
  }
  return std::nullopt;
}

}  // namespace engine_core::airdock::schedule

namespace engine_core::airdock::plan {

// Re-parses each schedule trigger in order. A trigger that fails to parse is left out rather than
// reported.
std::vector<schedule::Schedule> FlightPlan::schedules() const {
  std::vector<schedule::Schedule> out;
  for (const Trigger& t : triggers) {
    const auto* s = std::get_if<ScheduleTrigger>(&t.kind);
    if (!s) continue;
    auto parsed = schedule::Schedule::from_trigger(s->every, s->cron);
    if (parsed) out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace engine_core::airdock::plan
