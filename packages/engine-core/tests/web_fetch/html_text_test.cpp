/*
 * Tests html_to_text, which returns the page text and an optional title, and decode_entities. Text
 * keeps block structure as line breaks, with "- " for list items and "# " for the top two heading
 * levels. Skipped elements, comments and unclosed markup each cut text out. Entities are decoded
 * after markup is removed, so escaped tags stay text.
 */
#include <engine_core/web_fetch/html_text.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using engine_core::web_fetch::decode_entities;
using engine_core::web_fetch::html_to_text;

struct Case {
  std::string html, text;
};

// Takes the table by reference to an array so its size N is deduced.
template <std::size_t N>
void expect_texts(const Case (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html).text, c.text) << c.html;
}

TEST(HtmlToText, MarksBlocksHeadingsItemsAndCells) {
  const Case cases[] = {
      {"<html><head><title>T</title></head><body><p>Hello</p></body></html>", "Hello"},
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"a\n\n\n\n\n\nb", "a\n\nb"},
      {"<ul><li>One</li><li>Two</li></ul>", "- One\n- Two"},
      {"<h2>Intro</h2><p>Hello</p>", "# Intro\n\nHello"},
      {"<H1>Big</H1>", "# Big"},
      {"x<h4>Small</h4>y", "x\nSmall\ny"},
      {"<table><tr><td>a</td><td>b</td></tr></table>", "a b"},
      {"<th>a</th>b", "a b"},
      {"<P CLASS=\"x\">A<BR/>B</P>", "A\nB"},
      {"<div id=a>x</div><span>y</span><b>z</b>", "x\nyz"},
      {"  lots   of\t\tspace\u00A0and\u2028nbsp  ", "lots of space and nbsp"},
      {"a\r\nb", "a\nb"},
      {"<blockquote>q</blockquote><section>s</section>", "q\n\ns"},
      {"<!DOCTYPE html><?xml x?>t</ p>", "t"},
      {"<>a</>b< p>c", "abc"},  // tags without a name
      {"<p1>x</p1>", "x"},      // a name is every letter and digit: p1 is not p
      {"<//p>x", "x"},          // slashes before the name: a closing p
      {"", ""},
  };
  expect_texts(cases);
}

// Skipping runs to the first "</" followed by the element's name as a prefix: nesting is not
// counted, and without such a tag the rest of the input is dropped.
TEST(HtmlToText, SkippedElementsEndAtTheirFirstClosingTag) {
  const Case cases[] = {
      {"a<script>var x = '<p>';</script>b", "ab"},
      {"a<STYLE>p{}</STYLE >b", "ab"},
      {"a<svg><text>t</text></svg>b<iframe>i</iframe>c<canvas>c</canvas>d", "abcd"},
      {"a<noscript>n</noscript>b<template>t</template>c", "abc"},
      {"<head><title>T</title><p>not shown</p></head>body", "body"},
      {"a<script>no end", "a"},
      {"a<script>x</script", "a"},                 // a closing tag without ">"
      {"a<svg><svg>in</svg>out</svg>b", "aoutb"},  // nesting is not counted
      {"a<svg/>drawn</svg>b", "ab"},               // self-closing still skips
      {"a<script>x</scripts>b", "ab"},             // by prefix
      {"a</script>b", "ab"},                       // a lone closing tag is nothing
  };
  expect_texts(cases);
}

// A comment ends at the first "-->" searched from its "<", so "<!-->" already closes. A "<" with
// no ">" after it drops the rest, while "< b >" is read as a tag.
TEST(HtmlToText, CommentsAndUnclosedMarkupDropTheRest) {
  const Case cases[] = {
      {"a<!-- <p>hidden</p> -->b", "ab"},
      {"a<!-->b", "ab"},  // searched from the "<": complete
      {"a<!--->b", "ab"},
      {"a<!-- never closed <p>x</p>", "a"},
      {"a < b", "a"},
      {"a < b > c", "a c"},
      {"a <p b", "a"},
  };
  expect_texts(cases);
}

// The title is searched for anywhere, even inside a comment. It is trimmed before entities are
// decoded, so "&nbsp;" gives a one-space title while plain blanks give none.
TEST(HtmlToText, Title) {
  struct Titled {
    std::string html;
    std::optional<std::string> title;
    std::string text;
  } cases[] = {
      {"<title> Page &amp; more </title>", "Page & more", "Page & more"},  // outside the head: text too
      {"<TITLE lang=en>Up</TITLE>", "Up", "Up"},
      {"<title>&nbsp;</title>", " ", ""},
      {"<title>   </title>x", std::nullopt, "x"},
      {"<title>no end", std::nullopt, "no end"},
      {"<title", std::nullopt, ""},
      {"<!-- <title>c</title> -->", "c", ""},  // looked for everywhere
      {"<p>x</p>", std::nullopt, "x"},
  };
  for (const auto& c : cases) {
    auto page = html_to_text(c.html);
    EXPECT_EQ(page.title, c.title) << c.html;
    EXPECT_EQ(page.text, c.text) << c.html;
  }
}

// Only lower-case names are known. Numeric forms take an optional "+" and leading zeros but not
// surrogates, values past U+10FFFF, signs or empty digits. The entity must fit a fixed window
// after "&": nine decimal digits fit, ten do not, and the hex form loses a digit to its x.
TEST(HtmlEntities, DecodesOnlyWhatItKnows) {
  struct Decoded {
    std::string in, out;
  } cases[] = {
      {"&lt;p&gt;", "<p>"},
      {"&amp;&quot;&apos;&#39;&nbsp;", "&\"'' "},
      {"&mdash;&ndash;&hellip;", "\u2014\u2013\u2026"},
      {"&AMP; &copy; &Lt;", "&AMP; &copy; &Lt;"},
      {"&#65;&#x41;&#X41;&#+65;&#x+41;&#0065;", "AAAAAA"},
      {"&#x1F600;&#x1f600;", "\U0001F600\U0001F600"},
      {"&#xD800;&#1114112;&#x110000;&#-65;&#;&#x;&#a;", "&#xD800;&#1114112;&#x110000;&#-65;&#;&#x;&#a;"},
      {"&#1114111;", "\U0010FFFF"},
      {"&#10;", "\n"},
      {std::string("&#0;", 4), std::string("\0", 1)},
      {"&#000000065;", "A"},               // nine digits fit the window
      {"&#0000000065;", "&#0000000065;"},  // ten do not
      {"&#x00000041;", "A"},
      {"&#x000000041;", "&#x000000041;"},
      {"a & b; c", "a & b; c"},
      {"&&lt;", "&<"},
      {"&\u00E9\u00E9\u00E9\u00E9\u00E9;", "&\u00E9\u00E9\u00E9\u00E9\u00E9;"},  // multi-byte in the window
      {"&\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", "&\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9"},
      {"&lt", "&lt"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_entities(c.in), c.out) << c.in;
  // Entities are decoded after tags are removed, so escaped markup stays text.
  EXPECT_EQ(html_to_text("&lt;p&gt;x&lt;/p&gt;").text, "<p>x</p>") << "escaped markup is text";
  EXPECT_EQ(html_to_text("a&#10;b").text, "a\nb");
}

TEST(HtmlToText, LongInputsStayWhole) {
  std::string html;
  // Every item carries an entity and a script to skip; the first and last items show nothing was
  // truncated.
  for (int i = 0; i < 20000; ++i) html += "<li>item &amp; " + std::to_string(i) + "</li><script>x</script>";
  auto page = html_to_text(html);
  EXPECT_TRUE(page.text.starts_with("- item & 0\n- item & 1\n"));
  EXPECT_TRUE(page.text.ends_with("- item & 19999"));
}

}  // namespace
