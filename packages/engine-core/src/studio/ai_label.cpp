/*
 * Adds an AI-generation label to PNG, binary glTF and ISO media files as XMP metadata naming the
 * digital source type, the AI system used and the creator tool. label picks the format from the
 * leading bytes and calls one writer. Each writer scans the existing structure and declines when
 * the file is malformed or already carries one of the checked markers; otherwise it returns new
 * bytes with one added chunk, extension packet or box. A declined or unrecognised file comes back
 * unchanged, so label has no failure result.
 */
#include <engine_core/studio/ai_label.hpp>

#include <http/json.hpp>

#include <boost/crc.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace engine_core::ai_label {

namespace {

using nlohmann::json;

constexpr std::string_view kIptcExtNs = "http://iptc.org/std/Iptc4xmpExt/2008-02-29/";
constexpr std::string_view kXmpNs = "http://ns.adobe.com/xap/1.0/";
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kCreatorTool = "Zorvelle Studio";
constexpr std::string_view kGltfExtension = "KHR_xmp_json_ld";

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kXmpKeyword = "XML:com.adobe.xmp";
// The keyword and its NUL separator, as an existing XMP iTXt chunk starts.
constexpr std::string_view kXmpKeywordZ{"XML:com.adobe.xmp\0", 18};

constexpr unsigned char kXmpBoxId[16] = {0xBE, 0x7A, 0xCF, 0xCB, 0x97, 0xA9, 0x42, 0xE8,
                                         0x9C, 0x71, 0x99, 0x94, 0x91, 0xE3, 0xAF, 0xAC};
constexpr unsigned char kContentCredentialsBoxId[16] = {0xD8, 0xFE, 0xC3, 0xD6, 0x1B, 0x0E, 0x48, 0x3C,
                                                        0x92, 0x97, 0x58, 0x28, 0x87, 0x7E, 0xC4, 0x81};

// Views a 16-byte id as raw bytes so it can be compared with and appended to strings.
std::string_view as_text(const unsigned char (&id)[16]) {
  return {reinterpret_cast<const char*>(id), sizeof id};
}

// Big-endian read; callers must first check that four bytes exist at at.
std::uint64_t be32(std::string_view b, std::uint64_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint64_t be64(std::string_view b, std::uint64_t at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Little-endian read, the byte order glTF headers use.
std::uint64_t le32(std::string_view b, std::uint64_t at) {
  std::uint64_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// Escapes the characters that would break a double-quoted attribute value; the apostrophe is left
// alone because values are quoted with double quotes.
std::string escape_xml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string_view source_type(bool composite) {
  return composite ? kCompositeWithTrainedAlgorithmicMedia : kTrainedAlgorithmicMedia;
}

// Nothing means: leave the file as it is.
using Labelled = std::optional<std::string>;

// Walks chunks from just after the 8-byte signature. Each chunk is a 4-byte length, 4-byte type,
// data and 4-byte CRC, so it ends at p + n + 12. The new iTXt chunk goes right after IHDR. An
// overrunning chunk, a missing IHDR, a caBX chunk, or an iTXt starting with the XMP keyword and
// NUL leaves the file alone. Scanning stops at IEND, and bytes after it are kept.
Labelled label_png(std::string_view in, std::string_view packet) {
  const std::uint64_t size = in.size();
  // Anything shorter than the signature plus one empty chunk (8 + 12) cannot hold IHDR.
  if (size < 20) return std::nullopt;
  std::optional<std::uint64_t> insert_at;
  std::uint64_t p = 8;
  while (size - p >= 12) {
    const std::uint64_t n = be32(in, p);
    const std::uint64_t end = p + n + 12;  // n < 2^32: no overflow
    if (end > size) return std::nullopt;
    auto type = in.substr(p + 4, 4);
    if (type == "IHDR") {
      insert_at = end;
    } else if (type == "IEND") {
      break;
    } else if (type == "caBX") {
      return std::nullopt;
    } else if (type == "iTXt" && n > 17 && in.substr(p + 8, kXmpKeywordZ.size()) == kXmpKeywordZ) {
      return std::nullopt;
    }
    p = end;
  }
  if (!insert_at) return std::nullopt;

  // The data is the keyword, five NUL bytes and the packet: a 17-byte keyword and a 1,000-byte
  // packet give 1,022 bytes, written as the chunk length.
  const std::uint64_t data_len = kXmpKeyword.size() + 5 + packet.size();
  if (data_len > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::string chunk;
  chunk.reserve(data_len + 12);
  put_be32(chunk, static_cast<std::uint32_t>(data_len));
  chunk += "iTXt";
  chunk += kXmpKeyword;
  chunk.append(5, '\0');  // keyword end, no compression, method 0, empty language and translation
  chunk += packet;
  boost::crc_32_type crc;
  // The CRC covers type and data but not the length, hence the 4-byte skip.
  crc.process_bytes(chunk.data() + 4, chunk.size() - 4);
  put_be32(chunk, crc.checksum());

  std::string out;
  out.reserve(in.size() + chunk.size());
  out.append(in.substr(0, *insert_at));
  out += chunk;
  out.append(in.substr(*insert_at));
  return out;
}

// Carries the same fields as xmp_packet, as JSON-LD for the glTF extension.
json json_ld_packet(std::string_view ai_system, bool composite) {
  return json{{"@context", {{"Iptc4xmpExt", kIptcExtNs}, {"xmp", kXmpNs}}},
              {"Iptc4xmpExt:DigitalSourceType", source_type(composite)},
              {"Iptc4xmpExt:AISystemUsed", ai_system},
              {"xmp:CreatorTool", kCreatorTool}};
}

// The member `key` of `obj`, inserted as `fresh` when absent; nothing when present with
// another type than `fresh`'s.
json* member_of_type(json& obj, const char* key, json fresh) {
  auto it = obj.find(key);
  if (it == obj.end()) return &(obj[key] = std::move(fresh));
  if (it->type() != fresh.type()) return nullptr;
  return &*it;
}

// The JSON chunk length sits at byte 12, its type at byte 16, and its data from byte 20. A file
// already listing the extension is left alone, as is one where an expected member has the wrong
// type. The new packet is appended, and the asset refers to it by index.
Labelled label_glb(std::string_view in, std::string_view ai_system, bool composite) {
  const std::uint64_t size = in.size();
  if (size < 20 || in.substr(16, 4) != "JSON") return std::nullopt;
  const std::uint64_t json_len = le32(in, 12);
  if (json_len + 20 > size) return std::nullopt;

  json root = http::parse_json(in.substr(20, json_len));
  if (!root.is_object()) return std::nullopt;
  if (auto used = root.find("extensionsUsed"); used != root.end() && used->is_array())
    for (const auto& name : *used)
      if (name.is_string() && name.get_ref<const std::string&>() == kGltfExtension) return std::nullopt;

  auto* extensions = member_of_type(root, "extensions", json::object());
  if (!extensions) return std::nullopt;
  auto* xmp = member_of_type(*extensions, "KHR_xmp_json_ld", json{{"packets", json::array()}});
  if (!xmp) return std::nullopt;
  auto packets = xmp->find("packets");
  if (packets == xmp->end() || !packets->is_array()) return std::nullopt;
  packets->push_back(json_ld_packet(ai_system, composite));
  // This is the index of the packet just appended: 0 for a fresh list, 2 when two packets were
  // already present.
  const auto index = packets->size() - 1;

  auto* used = member_of_type(root, "extensionsUsed", json::array());
  if (!used) return std::nullopt;
  used->push_back(kGltfExtension);

  // A missing asset is created with version 2.0.
  auto* asset = member_of_type(root, "asset", json{{"version", "2.0"}});
  if (!asset) return std::nullopt;
  auto* asset_ext = member_of_type(*asset, "extensions", json::object());
  if (!asset_ext) return std::nullopt;
  (*asset_ext)["KHR_xmp_json_ld"] = json{{"packet", index}};

  // Invalid UTF-8 is replaced instead of throwing. The JSON chunk must be a multiple of 4 bytes,
  // so spaces pad it; 4,097 bytes gain 3.
  std::string text = root.dump(-1, ' ', false, json::error_handler_t::replace);
  text.append((4 - text.size() % 4) % 4, ' ');
  // Bytes after the JSON chunk are kept as they are, and the header's total length is recomputed
  // from the new JSON size.
  const std::uint64_t rest = size - json_len - 20;
  const std::uint64_t total = 20 + text.size() + rest;
  if (total > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  std::string out;
  out.reserve(total);
  // Magic and version are copied; the total length, JSON chunk length and chunk type are
  // rewritten.
  out.append(in.substr(0, 8));
  put_le32(out, static_cast<std::uint32_t>(total));
  put_le32(out, static_cast<std::uint32_t>(text.size()));
  out += "JSON";
  out += text;
  out.append(in.substr(20 + json_len));
  return out;
}

// Walks top-level boxes to check that the file is well formed and has no uuid box with either
// checked id; the new uuid box is then appended at the end. Size 1 means a 64-bit size follows the
// type, giving a 16-byte header. Size 0 means the box runs to the end of the file, so nothing can
// be appended.
Labelled label_iso_media(std::string_view in, std::string_view packet) {
  const std::uint64_t size = in.size();
  std::uint64_t p = 0;
  for (;;) {
    if (size - p < 8) {
      if (p == size) break;
      return std::nullopt;  // a partial box at the end
    }
    std::uint64_t box = be32(in, p);
    std::uint64_t header = 8;
    if (box == 1) {
      if (size - p < 16) return std::nullopt;
      box = be64(in, p + 8);
      header = 16;
    } else if (box == 0) {
      return std::nullopt;  // runs to the end: nothing may follow it
    }
    if (in.substr(p + 4, 4) == "uuid") {
      if (size - p - header < 16) return std::nullopt;
      auto user_type = in.substr(p + header, 16);
      if (user_type == as_text(kXmpBoxId) || user_type == as_text(kContentCredentialsBoxId))
        return std::nullopt;
    }
    // A size smaller than its own header, or one that would overflow, is rejected; this also keeps
    // p advancing on every pass.
    if (box < header || box > std::numeric_limits<std::uint64_t>::max() - p) return std::nullopt;
    p += box;
    if (p > size) return std::nullopt;
  }
  // Size (4), type (4) and id (16) make 24 bytes before the packet.
  const std::uint64_t box_size = 24 + packet.size();
  if (box_size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::string out;
  out.reserve(in.size() + box_size);
  out.append(in);
  put_be32(out, static_cast<std::uint32_t>(box_size));
  out += "uuid";
  out += as_text(kXmpBoxId);
  out += packet;
  return out;
}

}  // namespace

// Builds one self-closing rdf:Description with attributes; only ai_system is escaped, while
// source_type_uri and the constants are inserted as given.
std::string xmp_packet(std::string_view source_type_uri, std::string_view ai_system) {
  std::string out;
  out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
  out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
  out += "<rdf:RDF xmlns:rdf=\"";
  out += kRdfNs;
  out += "\"><rdf:Description rdf:about=\"\" xmlns:Iptc4xmpExt=\"";
  out += kIptcExtNs;
  out += "\" xmlns:xmp=\"";
  out += kXmpNs;
  out += "\" Iptc4xmpExt:DigitalSourceType=\"";
  out += source_type_uri;
  out += "\" Iptc4xmpExt:AISystemUsed=\"";
  out += escape_xml(ai_system);
  out += "\" xmp:CreatorTool=\"";
  out += kCreatorTool;
  out += "\"/></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  return out;
}

// Checks the PNG signature first, then the "glTF" magic, then an "ftyp" type in the first box;
// substr clamps, so short inputs just fail to match.
std::string label(std::string_view bytes, std::string_view ai_system, bool composite) {
  Labelled out;
  if (bytes.size() >= 8 && bytes.substr(0, 8) == kPngSignature) {
    out = label_png(bytes, xmp_packet(source_type(composite), ai_system));
  } else if (bytes.substr(0, 4) == "glTF") {
    out = label_glb(bytes, ai_system, composite);
  } else if (bytes.size() >= 8 && bytes.substr(4, 4) == "ftyp") {
    out = label_iso_media(bytes, xmp_packet(source_type(composite), ai_system));
  }
  return out ? std::move(*out) : std::string(bytes);
}

}  // namespace engine_core::ai_label
