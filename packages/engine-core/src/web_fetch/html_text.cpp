/*
 * Turns an HTML page into plain text and an optional title without building a tree. html_to_text
 * walks the input once: it copies text runs through the entity decoder and drops tags. It skips
 * whole elements such as script or style, content included. For structural tags it leaves a
 * newline, "# ", "- " or space marker in a buffer, which clean_lines then reduces to single spaces
 * and at most one empty line in a row. Tag names and markers are found in a lowercased copy whose
 * positions are applied to the original, so the text keeps its case. decode_entities is also
 * offered alone for short runs such as titles.
 */
#include <engine_core/web_fetch/html_text.hpp>

#include <engine_core/common/text.hpp>

#include <cstdint>
#include <utility>

namespace engine_core::web_fetch {

namespace {

// none drops a tag, skipped drops the tag and its content, and the other kinds leave a marker in
// the buffer.
enum class Kind { none, skipped, block, heading, item, cell };

Kind kind_of(std::string_view name) {
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  static constexpr Entry table[] = {
      {"svg", Kind::skipped},      {"head", Kind::skipped},     {"style", Kind::skipped},
      {"script", Kind::skipped},   {"iframe", Kind::skipped},   {"canvas", Kind::skipped},
      {"noscript", Kind::skipped}, {"template", Kind::skipped}, {"p", Kind::block},
      {"br", Kind::block},         {"ul", Kind::block},         {"ol", Kind::block},
      {"tr", Kind::block},         {"h4", Kind::block},         {"h5", Kind::block},
      {"h6", Kind::block},         {"hr", Kind::block},         {"dt", Kind::block},
      {"dd", Kind::block},         {"div", Kind::block},        {"nav", Kind::block},
      {"pre", Kind::block},        {"main", Kind::block},       {"aside", Kind::block},
      {"table", Kind::block},      {"header", Kind::block},     {"footer", Kind::block},
      {"figure", Kind::block},     {"section", Kind::block},    {"article", Kind::block},
      {"blockquote", Kind::block}, {"h1", Kind::heading},       {"h2", Kind::heading},
      {"h3", Kind::heading},       {"li", Kind::item},          {"td", Kind::cell},
      {"th", Kind::cell},
  };
  // The longest names in the table have 10 letters, so a longer name is answered without the scan.
  // Only h1 to h3 are headings; h4 to h6 are plain blocks.
  if (name.empty() || name.size() > 10) return Kind::none;
  for (const auto& e : table)
    if (e.name == name) return e.kind;
  return Kind::none;
}

// Only lowercase letters count, because names are read from the lowered copy. A name ends at the
// first other byte, so in "<br/>" the name is "br".
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Standard UTF-8 encoding: 0x2014 is at least 0x800, so it becomes E2 80 94. Its only caller
// passes values up to 0x10FFFF outside the surrogate range.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// Returns -1 for any byte that is not a digit in the radix; letters count only in base 16.
int digit_value(char c, unsigned radix) {
  if (c >= '0' && c <= '9') return c - '0';
  if (radix == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (radix == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends what the reference `name` (between "&" and ";") stands for; false when it is
// not one this converter knows.
bool decode_reference(std::string_view name, std::string& out) {
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"lt", "<"},   {"gt", ">"},         {"amp", "&"},        {"quot", "\""},       {"apos", "'"},
      {"nbsp", " "}, {"mdash", "\u2014"}, {"ndash", "\u2013"}, {"hellip", "\u2026"},
  };
  for (const auto& [n, v] : named)
    if (name == n) {
      out += v;
      return true;
    }
  // Numeric form: "#65" and "#x41" both append "A". An optional "+" after the prefix is accepted;
  // a bare "#" or "#x" is refused.
  if (!name.starts_with('#')) return false;
  name.remove_prefix(1);
  unsigned radix = 10;
  if (!name.empty() && (name.front() == 'x' || name.front() == 'X')) {
    radix = 16;
    name.remove_prefix(1);
  }
  if (name.starts_with('+')) name.remove_prefix(1);
  if (name.empty()) return false;
  std::uint32_t value = 0;
  for (char c : name) {
    const int d = digit_value(c, radix);
    if (d < 0) return false;
    // The value is checked after every digit, so it stays below 0x10FFFF * 16 + 16 and cannot
    // overflow 32 bits.
    value = value * radix + unsigned(d);
    if (value > 0x10FFFF) return false;  // the caller's window keeps the digits few
  }
  // Surrogate code points cannot be encoded alone, so such references stay literal.
  if (value >= 0xD800 && value <= 0xDFFF) return false;
  append_utf8(out, char32_t(value));
  return true;
}

void decode_entities_into(std::string& out, std::string_view run) {
  std::size_t i = 0;
  for (;;) {
    // Decoding takes one pass: after a reference, the scan resumes past its ';'. So "&amp;lt;"
    // becomes "&lt;" and is not decoded again.
    const auto amp = run.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(run.substr(i));
      return;
    }
    out.append(run.substr(i, amp - i));
    // A reference ends within 12 bytes of its "&" or is none.
    const auto window = run.substr(amp, 12);
    const auto semi = window.find(';');
    // The window includes the "&", so at most 10 name bytes fit before the ';'. When the first ';'
    // does not close a known reference, only the "&" is copied and the scan resumes on the next
    // byte, so "&&amp;" yields "&&".
    if (semi != std::string_view::npos && decode_reference(window.substr(1, semi - 1), out)) {
      i = amp + semi + 1;
    } else {
      out.push_back('&');
      i = amp + 1;
    }
  }
}

std::size_t space_at(std::string_view s, std::size_t i) {
  // ASCII spaces and whitespace control bytes are one byte wide. Other bytes below 0xC2,
  // continuation bytes included, cannot start a multi-byte space, so the library lookup sees only
  // lead bytes; it returns the width or 0.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b < 0xC2) return 0;
  return text::white_space_at(s, i);
}

// Appends the line's words joined by single spaces; false when it holds none.
bool append_words(std::string& out, std::string_view line) {
  // Words are runs of non-space bytes, and multi-byte spaces separate them too.
  bool any = false;
  std::size_t i = 0;
  while (i < line.size()) {
    if (auto w = space_at(line, i)) {
      i += w;
      continue;
    }
    std::size_t end = i + 1;
    while (end < line.size() && space_at(line, end) == 0) ++end;
    if (any) out.push_back(' ');
    out.append(line.substr(i, end - i));
    any = true;
    i = end;
  }
  return any;
}

// One space between words, at most one empty line between lines, trimmed.
std::string clean_lines(std::string_view buffer) {
  std::string out;
  out.reserve(buffer.size());
  // blank counts word-less lines since the last line with words. Only the first line of such a run
  // emits a newline, so "a\n\n\n\nb" becomes "a\n\nb".
  std::size_t blank = 0;
  std::size_t start = 0;
  for (;;) {
    const auto nl = buffer.find('\n', start);
    auto line = buffer.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A '\r' is cut only before a '\n'. A final '\r' goes to append_words, which treats it as
    // space.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (append_words(out, line)) {
      out.push_back('\n');
      blank = 0;
    } else if (++blank == 1) {
      out.push_back('\n');
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Trimming removes the newline left by a leading empty line or by the last line.
  return std::string(text::trim(out));
}

std::optional<std::string> title_of(std::string_view html, std::string_view lower) {
  // Only the first "<title" counts. Positions found in lower index html, so the two must line up
  // byte for byte.
  const auto open = lower.find("<title");
  if (open == std::string_view::npos) return std::nullopt;
  const auto gt = lower.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  const auto close = lower.find("</title", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // Trimmed before decoding: a title of only "&nbsp;" is one space, not none.
  auto title = decode_entities(text::trim(html.substr(gt + 1, close - gt - 1)));
  // A title that is empty after decoding counts as no title.
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace

std::string decode_entities(std::string_view run) {
  std::string out;
  out.reserve(run.size());
  decode_entities_into(out, run);
  return out;
}

PageText html_to_text(std::string_view html) {
  // Tags, names and markers are searched for in the copy; text is taken from the input.
  const std::string lower_copy = text::ascii_lower(html);
  const std::string_view lower = lower_copy;
  PageText page;
  page.title = title_of(html, lower);

  std::string buffer;
  // This is a guess at how much of the page is text; the buffer still grows as needed.
  buffer.reserve(html.size() / 3);
  std::string closing_tag;
  const std::size_t n = html.size();
  std::size_t p = 0;
  while (p < n) {
    if (html[p] != '<') {
      auto next = html.find('<', p);
      if (next == std::string_view::npos) next = n;
      // Text between tags is decoded as it is copied. Raw newlines in it survive until
      // clean_lines.
      decode_entities_into(buffer, html.substr(p, next - p));
      p = next;
      continue;
    }
    if (lower.substr(p, 4) == "<!--") {
      // Searched from the "<" itself, so "<!-->" is a whole comment.
      const auto end = lower.find("-->", p);
      // An unclosed comment ends the conversion, and everything after it is dropped.
      if (end == std::string_view::npos) break;
      p = end + 3;
      continue;
    }
    // The first '>' ends the tag, with no regard for quoted attributes. A '<' with no later '>'
    // also ends the conversion.
    const auto gt = lower.find('>', p + 1);
    if (gt == std::string_view::npos) break;
    // Leading slashes are skipped, so "</p>" and "<//p>" both give "p". closing looks only at the
    // byte right after '<', which exists because gt was found from p + 1.
    std::size_t start = p + 1;
    while (start < gt && lower[start] == '/') ++start;
    std::size_t end = start;
    while (end < gt && is_alnum(lower[end])) ++end;
    const auto name = lower.substr(start, end - start);
    const bool closing = lower[p + 1] == '/';
    const Kind kind = kind_of(name);
    // A closing tag of a skipped kind, such as a stray "</script>", reaches the switch and is
    // dropped.
    if (kind == Kind::skipped && !closing) {
      // Up to the first closing tag of that name, by prefix, nesting not counted.
      closing_tag.assign("</").append(name);
      // The match is by prefix, so "</scriptx" also ends a script. An unclosed skipped element
      // drops the rest of the page.
      const auto match = lower.find(closing_tag, gt + 1);
      if (match == std::string_view::npos) break;
      const auto match_end = lower.find('>', match);
      if (match_end == std::string_view::npos) break;
      p = match_end + 1;
      continue;
    }
    switch (kind) {
      // Opening and closing blocks both break the line, so "<p>a</p><p>b</p>" gives "a" and "b" on
      // separate lines.
      case Kind::block:
        buffer.push_back('\n');
        break;
      case Kind::heading:
        // A heading opens a "# " line and ends with a newline, so the text after it starts a new
        // line.
        buffer.append(closing ? "\n" : "\n# ");
        break;
      case Kind::item:
        // A closing item adds nothing; the next item or block supplies the break.
        if (!closing) buffer.append("\n- ");
        break;
      case Kind::cell:
        // Cells in a row are split by a space; the row itself is a block.
        buffer.push_back(' ');
        break;
      // Unknown tags vanish without a separator, so "a<span>b</span>c" gives "abc".
      case Kind::none:
      case Kind::skipped:
        break;
    }
    p = gt + 1;
  }
  page.text = clean_lines(buffer);
  return page;
}

}  // namespace engine_core::web_fetch
