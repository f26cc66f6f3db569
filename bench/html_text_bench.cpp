// HTML to text on pages of ordinary markup at the fetch's body limit (2 MiB) and twice that:
// the time per page should double, not grow faster.
#include <engine_core/web_fetch/html_text.hpp>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Articles of headings, paragraphs with inline markup and entities, lists, a table, and
// the scripts, styles and comments a real page carries, repeated up to `bytes`.
std::string ordinary_page(std::size_t bytes) {
  const std::string article =
      "<article class=\"post\"><header><h2 id=\"t\">A heading of the article</h2>"
      "<nav><a href=\"/a\">Home</a> &raquo; <a href=\"/b\">News</a></nav></header>"
      "<p>Some text of the article with <a href=\"https://example.com/x?y=1&amp;z=2\">a link</a>, "
      "<strong>bold words</strong>, <em>emphasis</em> &mdash; and an entity &#8217; or two&hellip;</p>\n"
      "<p>Another paragraph, longer, about things people write on web pages every day; "
      "prices &lt; 10&nbsp;&euro; and &quot;quotes&quot; included.</p>\n"
      "<ul><li>First item</li><li>Second item with <code>code</code></li><li>Third</li></ul>\n"
      "<table><tr><th>Name</th><th>Value</th></tr><tr><td>alpha</td><td>1</td></tr></table>\n"
      "<script type=\"text/javascript\">window.dataLayer = window.dataLayer || []; function f(){}</script>"
      "<style>.post p { margin: 0 0 1em; }</style><!-- tracking pixel -->"
      "<div class=\"share\"><img src=\"/i.png\" alt=\"\"><span>Share</span></div></article>\n";
  std::string page =
      "<!DOCTYPE html><html><head><title>Bench page</title><meta charset=\"utf-8\"></head><body>";
  while (page.size() + article.size() < bytes) page += article;
  return page + "</body></html>";
}

void BM_HtmlToText(benchmark::State& state) {
  const std::string page = ordinary_page(std::size_t(state.range(0)) * 1024 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(engine_core::web_fetch::html_to_text(page));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.size()));
}
BENCHMARK(BM_HtmlToText)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
