#pragma once
// Marks a finished media file as made by a generative model, in the forms publishers and
// viewers read: an XMP packet in a PNG iTXt chunk or an MP4 uuid box, a KHR_xmp_json_ld
// packet in a GLB. Files come from outside: every length is checked before it is used, and
// anything doubtful comes back as an exact copy.
#include <string>
#include <string_view>

namespace engine_core::ai_label {

// The IPTC digital source types, plain-HTTP form of the vocabulary.
inline constexpr std::string_view kTrainedAlgorithmicMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";
inline constexpr std::string_view kCompositeWithTrainedAlgorithmicMedia =
    "http://cv.iptc.org/newscodes/digitalsourcetype/compositeWithTrainedAlgorithmicMedia";

// The labelled file, or a copy of `bytes` when it is not a PNG, GLB or ISO media file, is
// damaged, or already carries a label or a content-credentials manifest. Never fails.
// `composite`: made from at least one given image.
std::string label(std::string_view bytes, std::string_view ai_system, bool composite);

// One line of XMP naming the source type, the AI system (XML-escaped) and the creator tool.
std::string xmp_packet(std::string_view source_type, std::string_view ai_system);

}  // namespace engine_core::ai_label
