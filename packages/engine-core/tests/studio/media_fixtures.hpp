#pragma once
// Small media files built in the tests: PNG chunks with their CRCs, a GLB from its JSON
// and binary chunks, ISO media boxes.
#include <boost/crc.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace studio_fixtures {

inline std::string be32(std::uint64_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

inline std::string be64(std::uint64_t v) { return be32(v >> 32) + be32(v & 0xFFFFFFFFu); }

inline std::string le32(std::uint32_t v) {
  std::string out;
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

inline std::uint32_t read_be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline std::uint32_t read_le32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A chunk with a correct CRC.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  boost::crc_32_type crc;
  crc.process_bytes(type.data(), type.size());
  crc.process_bytes(data.data(), data.size());
  return be32(data.size()) + std::string(type) + std::string(data) + be32(crc.checksum());
}

inline std::string ihdr(std::uint32_t width, std::uint32_t height) {
  // 8-bit grey, no interlace.
  return png_chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5));
}

// One black pixel: filter byte 0 and the pixel, deflated.
inline std::string idat_1x1() {
  return png_chunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10));
}

inline std::string iend() { return png_chunk("IEND", ""); }

// A decodable 1x1 PNG with `extra` chunks between IDAT and IEND.
inline std::string png_1x1(std::string_view extra = "") {
  return kPngSignature + ihdr(1, 1) + idat_1x1() + std::string(extra) + iend();
}

inline std::string glb(std::string json_text, std::string_view bin = "") {
  json_text.append((4 - json_text.size() % 4) % 4, ' ');
  std::string chunks = le32(static_cast<std::uint32_t>(json_text.size())) + "JSON" + json_text;
  if (!bin.empty())
    chunks += le32(static_cast<std::uint32_t>(bin.size())) + std::string("BIN\0", 4) + std::string(bin);
  return "glTF" + le32(2) + le32(static_cast<std::uint32_t>(12 + chunks.size())) + chunks;
}

inline std::string box(std::string_view type, std::string_view payload) {
  return be32(8 + payload.size()) + std::string(type) + std::string(payload);
}

// ftyp + moov + mdat.
inline std::string mp4_skeleton() {
  return box("ftyp", std::string("isom") + be32(0x200) + "isommp41") + box("moov", "") + box("mdat", "data");
}

inline const std::string kXmpBoxId("\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC", 16);
inline const std::string kContentCredentialsBoxId(
    "\xD8\xFE\xC3\xD6\x1B\x0E\x48\x3C\x92\x97\x58\x28\x87\x7E\xC4\x81", 16);

}  // namespace studio_fixtures
