/*
 * Checks ai_label, which stamps a file with an XMP label for AI-generated media. xmp_packet builds
 * the one-line packet. label puts it into a PNG as an iTXt chunk right after IHDR, into an MP4 as
 * a uuid box at the end, and into a GLB as KHR_xmp_json_ld JSON-LD packets. The fixtures build
 * inputs byte by byte, so each expected size follows from the packet length. Further tests require
 * that relabelling changes nothing and that any file the code cannot parse, or that is already
 * labelled, comes back byte for byte.
 */
#include "media_fixtures.hpp"

#include <engine_core/studio/ai_label.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace {

namespace ai_label = engine_core::ai_label;
using nlohmann::json;
using namespace studio_fixtures;

// The two digital source type values label can write; label's third argument picks the composite
// one.
const std::string kPlain(ai_label::kTrainedAlgorithmicMedia);
const std::string kComposite(ai_label::kCompositeWithTrainedAlgorithmicMedia);

// One labelled GLB split apart: the parsed JSON chunk, its raw text with the pad spaces, and every
// byte after it (an optional BIN chunk).
struct GlbParts {
  json root;
  std::string json_text;
  std::string rest;
};

// Reads the GLB layout: total length at byte 8, JSON chunk length at 12, chunk type at 16 and
// chunk data from 20. EXPECT is used instead of ASSERT because a helper that returns a value
// cannot use fatal assertions. A chunk length that is not a multiple of 4 breaks the GLB padding
// rule.
GlbParts glb_parts(const std::string& file) {
  EXPECT_GE(file.size(), 20u);
  EXPECT_EQ(read_le32(file, 8), file.size()) << "header length";
  auto len = read_le32(file, 12);
  EXPECT_EQ(len % 4, 0u);
  EXPECT_EQ(file.substr(16, 4), "JSON");
  auto text = file.substr(20, len);
  return {json::parse(text), text, file.substr(20 + len)};
}

}  // namespace

// The expected packet escapes &, <, > and the double quote. It leaves the apostrophe and the UTF-8
// é as they are, and it does not escape the produced &amp; a second time.
TEST(XmpPacket, IsOneExactLineWithTheNameEscapedOnce) {
  const std::string name = "A&B <\"x\"> l'été";
  const std::string expected =
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\""
      " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
      " Iptc4xmpExt:DigitalSourceType=\"http://cv.iptc.org/newscodes/digitalsourcetype/"
      "trainedAlgorithmicMedia\""
      " Iptc4xmpExt:AISystemUsed=\"A&amp;B &lt;&quot;x&quot;&gt; l'été\""
      " xmp:CreatorTool=\"Zorvelle Studio\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  EXPECT_EQ(ai_label::xmp_packet(kPlain, name), expected);

  // The sizes are fixed: 496 bytes with an empty name, and 13 more for the composite term, the
  // length of "compositeWith". A name adds exactly its own length, so an empty name still yields
  // an empty AISystemUsed attribute rather than none.
  struct Case {
    std::string_view source;
    std::size_t size;
  } cases[] = {{kPlain, 496}, {kComposite, 509}};
  for (const auto& c : cases) {
    EXPECT_EQ(ai_label::xmp_packet(c.source, "").size(), c.size) << c.source;
    EXPECT_EQ(ai_label::xmp_packet(c.source, "Flux").size(), c.size + 4) << c.source;
  }
}

// 530 bytes = 4 length + 4 type + 518 data + 4 CRC. The data is the 17-byte keyword and 5 zero
// bytes, then the 496-byte packet: 17 + 5 + 496 = 518 = 0x206. The zero bytes are the keyword
// terminator, the compression flag and method, and the terminators of the empty language tag and
// translated keyword.
TEST(AiLabel, PngGainsOneCheckedITxtChunkRightAfterIhdr) {
  const auto in = png_1x1();
  const auto out = ai_label::label(in, "", false);
  ASSERT_EQ(out.size(), in.size() + 530);
  // The 8-byte signature plus the IHDR chunk: 13 data bytes and 12 bytes of length, type and CRC.
  const std::size_t at = 8 + 25;  // signature, IHDR
  EXPECT_EQ(out.substr(0, at), in.substr(0, at));
  EXPECT_EQ(out.substr(at + 530), in.substr(at));
  const auto chunk = out.substr(at, 530);
  EXPECT_EQ(chunk.substr(0, 8), std::string("\x00\x00\x02\x06iTXt", 8));
  const std::string data =
      std::string("XML:com.adobe.xmp") + std::string(5, '\0') + ai_label::xmp_packet(kPlain, "");
  EXPECT_EQ(chunk.substr(8, data.size()), data);
  // png_chunk computes the CRC afresh over type and data, so this equality also checks the CRC
  // that label wrote.
  EXPECT_EQ(chunk, png_chunk("iTXt", data)) << "the CRC covers type and data";
}

// The whole output is searched for the exact packet, so both the name and the chosen source type
// must match.
TEST(AiLabel, ChoosesTheCompositeTermOnlyWhenAsked) {
  for (bool composite : {false, true}) {
    auto out = ai_label::label(png_1x1(), "m", composite);
    auto packet = ai_label::xmp_packet(composite ? kComposite : kPlain, "m");
    EXPECT_NE(out.find(packet), std::string::npos) << composite;
  }
}

// 520 = 0x208 bytes: 4 size + 4 "uuid" + 16 id + 496 packet. A box with a 64-bit largesize (size
// field 1, 16-byte box) and an unrelated uuid box do not stop labelling, and the original bytes
// stay untouched in front.
TEST(AiLabel, Mp4GainsOneXmpUuidBoxAtTheEnd) {
  struct Case {
    const char* what;
    std::string in;
  } cases[] = {
      {"32-bit sizes", mp4_skeleton()},
      {"a 64-bit size", mp4_skeleton() + be32(1) + "free" + be64(16)},
      {"a foreign uuid box", mp4_skeleton() + box("uuid", std::string(16, '\x01'))},
  };
  for (const auto& c : cases) {
    auto out = ai_label::label(c.in, "", false);
    ASSERT_EQ(out.size(), c.in.size() + 520) << c.what;
    EXPECT_EQ(out.substr(0, c.in.size()), c.in) << c.what;
    EXPECT_EQ(out.substr(c.in.size(), 24), std::string("\x00\x00\x02\x08uuid", 8) + kXmpBoxId) << c.what;
    EXPECT_EQ(out.substr(c.in.size() + 24), ai_label::xmp_packet(kPlain, "")) << c.what;
  }
}

// The input has no extensionsUsed, no top-level extensions and no asset extensions, and label adds
// all three. asset.extensions.KHR_xmp_json_ld.packet points at index 0, and the name goes into the
// JSON unescaped because no XML is involved.
TEST(AiLabel, GlbWithoutStructureGainsAllThreeAndKeepsItsBinaryChunk) {
  const std::string bin("\x01\x02\x03\x04", 4);
  const auto in = glb(R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":4}]})", bin);
  const auto name = std::string("A&B <\"x\">");
  auto parts = glb_parts(ai_label::label(in, name, false));
  EXPECT_EQ(parts.rest, le32(4) + std::string("BIN\0", 4) + bin);
  // The JSON chunk is padded with spaces to a multiple of 4. Stripping them must leave nlohmann's
  // compact dump, whose object keys come out sorted.
  auto trimmed = parts.json_text.substr(0, parts.json_text.find_last_not_of(' ') + 1);
  EXPECT_EQ(trimmed, parts.root.dump()) << "compact, keys in byte order";
  EXPECT_EQ(parts.root["extensionsUsed"], json::array({"KHR_xmp_json_ld"}));
  EXPECT_EQ(parts.root["asset"],
            json::parse(R"({"extensions":{"KHR_xmp_json_ld":{"packet":0}},"version":"2.0"})"));
  EXPECT_EQ(parts.root["extensions"]["KHR_xmp_json_ld"]["packets"],
            json::parse(R"([{"@context":{"Iptc4xmpExt":"http://iptc.org/std/Iptc4xmpExt/2008-02-29/",
                                          "xmp":"http://ns.adobe.com/xap/1.0/"},
                             "Iptc4xmpExt:AISystemUsed":"A&B <\"x\">",
                             "Iptc4xmpExt:DigitalSourceType":
                               "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia",
                             "xmp:CreatorTool":"Zorvelle Studio"}])"));
  EXPECT_EQ(parts.root["buffers"], json::parse(R"([{"byteLength":4}])"));
}

// With two packets already present, the new one lands at index 2 and the asset points there. Other
// asset keys and earlier extensionsUsed entries are kept, and no BIN chunk appears when the input
// had none.
TEST(AiLabel, GlbPacketsAppendAfterThoseThere) {
  const auto in = glb(R"({"asset":{"version":"2.0","generator":"g"},
      "extensions":{"KHR_xmp_json_ld":{"packets":[{"a":1},{"b":2}]}},"extensionsUsed":["KHR_other"]})");
  auto parts = glb_parts(ai_label::label(in, "m", true));
  EXPECT_EQ(parts.root["extensions"]["KHR_xmp_json_ld"]["packets"].size(), 3u);
  EXPECT_EQ(parts.root["extensions"]["KHR_xmp_json_ld"]["packets"][2]["Iptc4xmpExt:DigitalSourceType"]
                .get<std::string>(),
            kComposite);
  EXPECT_EQ(parts.root["asset"]["extensions"]["KHR_xmp_json_ld"]["packet"], 2);
  EXPECT_EQ(parts.root["asset"]["generator"], "g");
  EXPECT_EQ(parts.root["extensionsUsed"], json::array({"KHR_other", "KHR_xmp_json_ld"}));
  EXPECT_TRUE(parts.rest.empty());
}

// The second call uses a different name and the composite flag, yet returns the first output
// unchanged, so an existing label is detected instead of stacked.
TEST(AiLabel, LabellingALabelledFileChangesNothing) {
  for (const auto& in : {png_1x1(), mp4_skeleton(), glb(R"({"asset":{"version":"2.0"}})")}) {
    auto once = ai_label::label(in, "m", false);
    ASSERT_NE(once, in);
    EXPECT_EQ(ai_label::label(once, "other", true), once);
  }
}

// Every case is a file label must not alter. The cases cover empty or tiny input and formats it
// does not handle (JPEG, WebP, WAV). They also cover files already carrying XMP, a caBX chunk or
// the content-credentials uuid box. The rest are structures cut short or malformed, or with
// lengths near 2^32 or 2^64 where adding an offset would wrap. For GLB, any member of an
// unexpected JSON type, or JSON nested 600 deep, also stops labelling.
TEST(AiLabel, DoubtfulFilesComeBackAsExactCopies) {
  // 16 below 2^32, so adding a chunk's framing bytes to it in 32-bit arithmetic would wrap past
  // zero.
  const auto near_2_32 = be32(0xFFFFFFF0u);
  struct Case {
    const char* what;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"3 bytes", "\x89PN"},
      {"a JPEG",
       std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 22)},
      {"a WebP", "RIFF" + le32(12) + "WEBPVP8 " + le32(0)},
      {"a WAV", "RIFF" + le32(36) + "WAVEfmt " + le32(16) + std::string(16, '\0') + "data" + le32(0)},
      {"PNG signature alone", kPngSignature},
      {"PNG with caBX before IEND", png_1x1(png_chunk("caBX", "manifest"))},
      {"PNG with caBX before IHDR",
       kPngSignature + png_chunk("caBX", "m") + ihdr(1, 1) + idat_1x1() + iend()},
      {"PNG with XMP already",
       png_1x1(png_chunk("iTXt", std::string("XML:com.adobe.xmp") + std::string(5, '\0') + "<x/>"))},
      {"PNG without IHDR", kPngSignature + idat_1x1() + iend()},
      {"PNG whose chunk runs past the end", kPngSignature + ihdr(1, 1) + be32(100) + "IDAT" + "short"},
      {"PNG whose length is near 2^32",
       kPngSignature + ihdr(1, 1) + near_2_32 + "IDAT" + std::string(20, 'x')},
      {"MP4 with a trailing partial box", mp4_skeleton() + be32(100) + "free"},
      {"MP4 with 4 stray bytes", mp4_skeleton() + "abcd"},
      {"MP4 with a box of size 0", mp4_skeleton() + be32(0) + "mdat" + "rest"},
      {"MP4 with XMP already", mp4_skeleton() + box("uuid", kXmpBoxId + "<x/>")},
      {"MP4 with content credentials", mp4_skeleton() + box("uuid", kContentCredentialsBoxId + "c2pa")},
      {"MP4 with a cut uuid box", mp4_skeleton() + be32(8) + "uuid" + kXmpBoxId.substr(0, 8)},
      {"MP4 with a box smaller than its header", mp4_skeleton() + be32(4) + "free"},
      {"MP4 with a 64-bit size near 2^64", mp4_skeleton() + be32(1) + "free" + be64(0xFFFFFFFFFFFFFFF8ull)},
      {"MP4 with a 64-bit size cut short", mp4_skeleton() + be32(1) + "free" + "abc"},
      {"MP4 with a 32-bit size near 2^32", mp4_skeleton() + near_2_32 + "mdat"},
      {"glTF magic alone", "glTF"},
      {"GLB whose JSON length is near 2^32", "glTF" + le32(2) + le32(28) + le32(0xFFFFFFFCu) + "JSON{}  "},
      {"GLB whose first chunk is not JSON",
       "glTF" + le32(2) + le32(24) + le32(4) + std::string("BIN\0", 4) + "{}  "},
      {"GLB whose JSON chunk is not JSON", glb("{not json")},
      {"GLB whose JSON is an array", glb("[]")},
      {"GLB with extensionsUsed as a text", glb(R"({"asset":{"version":"2.0"},"extensionsUsed":"KHR"})")},
      {"GLB with extensions as an array", glb(R"({"extensions":[]})")},
      {"GLB with the extension as a text", glb(R"({"extensions":{"KHR_xmp_json_ld":"x"}})")},
      {"GLB with packets as an object", glb(R"({"extensions":{"KHR_xmp_json_ld":{"packets":{}}}})")},
      {"GLB with the extension without packets", glb(R"({"extensions":{"KHR_xmp_json_ld":{}}})")},
      {"GLB with asset as a text", glb(R"({"asset":"2.0"})")},
      {"GLB with asset extensions as a number", glb(R"({"asset":{"version":"2.0","extensions":1}})")},
      {"GLB already labelled", glb(R"({"extensionsUsed":["KHR_xmp_json_ld"]})")},
      {"GLB nested past the depth bound", glb(std::string(600, '[') + std::string(600, ']'))},
  };
  // Equality with the input rules out any partial edit; the name "m" never reaches the output.
  for (const auto& c : cases) EXPECT_EQ(ai_label::label(c.in, "m", false), c.in) << c.what;
}
