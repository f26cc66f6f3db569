// Recall: full-text candidates ranked by relevance, importance, freshness and use, cut to a
// count limit and a token budget.
#include <engine_core/memory/memory.hpp>

#include "unicode.hpp"

#include <engine_core/common/time.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace engine_core::memory {

namespace {

// Lower-case entries, compared against words after they have been lowered.
constexpr std::array<std::string_view, 37> kStopWords = {
    "the", "and", "for", "with", "what", "how",   "this", "that", "are", "is",  "to",  "of", "in",
    "on",  "a",   "an",  "we",   "do",   "does",  "it",   "be",   "or",  "use", "our", "my", "should",
    "bir", "ve",  "ile", "bu",   "ne",   "nasıl", "için", "mi",   "mı",  "da",  "de"};

constexpr std::size_t kMaxTerms = 12;
constexpr std::uint64_t kDefaultLimit = 8;
constexpr std::uint64_t kMaxLimit = 20;
constexpr std::uint64_t kDefaultBudget = 600;
constexpr std::uint64_t kMinBudget = 50;
constexpr std::uint64_t kMaxBudget = 4000;
// Rows are fetched before the kind filter, so filtering can leave fewer than `limit` candidates.
constexpr int kCandidateRows = 50;
constexpr double kDayMs = 86'400'000;

// Estimates tokens as characters/4, rounded up, plus 6 for overhead: 10 characters cost (13/4)+6 =
// 9.
std::uint64_t token_cost(std::string_view content) { return (detail::count_chars(content) + 3) / 4 + 6; }

}  // namespace

// Splits UTF-8 text at every code point that is not a letter, a digit or '_'. Words are lowered,
// and those under two characters, stop words and repeats are dropped, keeping at most 12 terms in
// first-seen order.
std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> terms;
  auto take = [&](std::string_view word) {
    if (word.empty() || terms.size() >= kMaxTerms) return;
    auto lowered = detail::lower(word);
    if (detail::count_chars(lowered) < 2) return;
    if (std::find(kStopWords.begin(), kStopWords.end(), lowered) != kStopWords.end()) return;
    if (std::find(terms.begin(), terms.end(), lowered) != terms.end()) return;
    terms.push_back(std::move(lowered));
  };
  std::int32_t i = 0, start = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < n && terms.size() < kMaxTerms) {
    const std::int32_t at = i;
    UChar32 c;
    // Advances i past one code point; ill-formed bytes give c < 0 and act as a separator.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && (c == U'_' || detail::is_alphanumeric(static_cast<char32_t>(c)))) continue;
    // The word runs from `start` up to the first byte of the separator.
    take(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    start = i;
  }
  // Flushes the final word; take ignores it if 12 terms were already collected.
  take(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  return terms;
}

// Quotes each term with its own quotes stripped and appends '*' to make an FTS5 prefix query,
// joined by OR: {"cache","redis"} gives "cache"* OR "redis"*.
std::string match_query(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += " OR ";
    out += '"';
    for (char c : term)
      if (c != '"') out += c;
    out += "\"*";
  }
  return out;
}

// Weights relevance 0.65, importance/5 0.15, freshness 0.15 and use 0.05, rounded to three
// decimals. Relevance 1, importance 5, age 0 and no uses give 0.95.
double recall_score(double relevance, const Item& item, std::int64_t now_ms) {
  // A future updated_at is clamped to age 0, so freshness never exceeds 1.
  const double age = static_cast<double>(std::max<std::int64_t>(now_ms - item.updated_at, 0));
  const double uses = static_cast<double>(std::max<std::int64_t>(item.uses, 0));
  const double score = 0.65 * relevance + 0.15 * item.importance / 5 + 0.15 * std::exp(-age / kDayMs / 45) +
                       0.05 * std::min(std::log(uses + 1) / 3, 1.0);
  return std::round(score * 1000) / 1000;
}

Outcome<RecallResult> Store::recall(const RecallQuery& query) {
  std::optional<std::string> key;
  if (query.project) key = project_key(*query.project);
  // Syncs the project's memory file before taking the lock; a sync failure aborts the recall.
  if (key)
    if (auto synced = sync_memory_file(*key); !synced) return std::unexpected(std::move(synced.error()));
  std::vector<Kind> kinds;
  for (const auto& t : query.types)
    if (auto k = Kind::parse(t)) kinds.push_back(*k);
  const std::uint64_t limit = std::clamp<std::uint64_t>(query.limit.value_or(kDefaultLimit), 1, kMaxLimit);
  const std::uint64_t budget =
      std::clamp<std::uint64_t>(query.budget_tokens.value_or(kDefaultBudget), kMinBudget, kMaxBudget);
  const auto terms = search_terms(query.query);

  // Held through the search and the use-count updates.
  std::lock_guard guard(mu_);
  auto fail = [](std::string e) { return std::unexpected(storage_error(std::move(e))); };
  struct Candidate {
    Item item;
    double raw = 1;
    double score = 0;
  };
  std::vector<Candidate> candidates;
  {
    // Without terms, candidates are ordered by importance and recency and every raw stays 1. With
    // terms, FTS5 bm25 ranks them, where more negative means a better match.
    auto stmt =
        terms.empty()
            ? db_.prepare(
                  fmt::format("SELECT {} FROM items WHERE superseded_by IS NULL AND (scope = 'user' OR "
                              "project = ?1) ORDER BY importance DESC, updated_at DESC LIMIT {}",
                              kItemColumns, kCandidateRows))
            : db_.prepare(fmt::format(
                  "SELECT {}, bm25(items_fts) FROM items_fts JOIN items ON items.rowid = items_fts.rowid "
                  "WHERE items_fts MATCH ?2 AND items.superseded_by IS NULL AND (items.scope = 'user' OR "
                  "items.project = ?1) ORDER BY bm25(items_fts) LIMIT {}",
                  kItemColumnsQualified, kCandidateRows));
    if (!stmt) return fail(std::move(stmt.error()));
    // An absent key binds NULL, and `project = NULL` is never true, so only user-scope items
    // match.
    if (auto r = stmt->bind(1, key); !r) return fail(std::move(r.error()));
    if (!terms.empty())
      if (auto r = stmt->bind(2, std::string_view(match_query(terms))); !r) return fail(std::move(r.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto item = item_from_row(*stmt);
      if (!item) return fail(std::move(item.error()));
      Candidate c{std::move(*item)};
      // Reads the bm25 value that follows the item columns and negates it so that larger means
      // more relevant.
      if (!terms.empty()) c.raw = -stmt->real(16);
      candidates.push_back(std::move(c));
    }
  }
  if (!kinds.empty())
    std::erase_if(candidates, [&](const Candidate& c) {
      return std::find(kinds.begin(), kinds.end(), c.item.kind) == kinds.end();
    });

  // The smallest positive double keeps `most` above zero, so the division below is never by zero.
  double most = std::numeric_limits<double>::min();
  for (const auto& c : candidates) most = std::max(most, c.raw);
  const auto now = static_cast<std::int64_t>(engine_core::now_ms());
  // The best raw score maps to relevance 1; raw values at or below zero clamp to 0.
  for (auto& c : candidates) c.score = recall_score(std::clamp(c.raw / most, 0.0, 1.0), c.item, now);
  // Stable, so equal scores keep the SQL order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  RecallResult result;
  result.budget_tokens = budget;
  // Once `limit` items are kept, the rest are dropped as "limit". An over-budget item is skipped
  // as "budget", yet a cheaper later item can still fit.
  for (auto& c : candidates) {
    if (result.items.size() >= limit) {
      result.dropped.push_back({c.item.id, "limit"});
      continue;
    }
    const auto cost = token_cost(c.item.content);
    if (result.used_tokens + cost > budget) {
      result.dropped.push_back({c.item.id, "budget"});
      continue;
    }
    result.used_tokens += cost;
    result.items.push_back({std::move(c.item), c.score});
  }

  // Bumping `uses` feeds the use term of later recalls.
  auto count = db_.prepare("UPDATE items SET uses = uses + 1, last_used_at = ?2 WHERE id = ?1");
  if (!count) return fail(std::move(count.error()));
  for (const auto& r : result.items) {
    // Resets the statement before rebinding it for each returned item.
    for (auto b : {count->reset(), count->bind(1, std::string_view(r.item.id)), count->bind(2, now)})
      if (!b) return fail(std::move(b.error()));
    if (auto done = count->run(); !done) return fail(std::move(done.error()));
  }
  return result;
}

}  // namespace engine_core::memory
