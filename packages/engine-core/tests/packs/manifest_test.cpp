/*
 * Tests the pack manifest in three ways. The embedded manifest is compared item by item and file
 * by file with fixed expected tables, so any change to the manifest text must be mirrored here.
 * parse_manifest is checked for strict handling of members, duplicate keys, value types and
 * integer ranges. set_manifest_file is shown to replace the built-in text with a file, and it is
 * reset at the end so that later calls to Manifest::embedded read the built-in text again.
 */
#include <engine_core/packs/files.hpp>
#include <engine_core/packs/manifest.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace {

namespace packs = engine_core::packs;
using packs::Manifest;

TEST(BuiltInManifest, ItemsAsPublished) {
  auto m = Manifest::embedded();
  EXPECT_EQ(m.format, 1u);
  // A nullptr model or depends means the item has none; only the rows of kind pack give
  // requirements and a legacy format.
  struct Row {
    const char *id, *kind, *name, *model, *version, *dir, *depends, *summary;
    std::optional<packs::Requires> requires_;
    std::optional<std::uint32_t> legacy_format;
    bool with_variant;
  } rows[] = {
      {"sd-runtime", "runtime", "Image and video runtime", nullptr, "master-956-1b0ba10", "packs/sd-runtime",
       nullptr, "stable-diffusion.cpp, shared by every image and video pack.", std::nullopt, std::nullopt,
       false},
      {"image", "pack", "Image", "Z-Image-Turbo", "2", "packs/image", "sd-runtime",
       "Text to image on your GPU.", packs::Requires{5.5, 15, 15}, 2, true},
      {"image-edit", "pack", "Image Edit", "FLUX.2 klein 4B", "1", "packs/image-edit", "sd-runtime",
       "Edit and combine images with a prompt.", packs::Requires{6, 10, 15}, 1, false},
      {"video", "pack", "Video", "Wan 2.2 TI2V 5B", "1", "packs/video", "sd-runtime",
       "Short clips from text or an image.", packs::Requires{6, 10, 15}, 1, false},
      {"video-audio", "pack", "Video + Audio", "LTX-2.3 22B", "1", "packs/video-audio", "sd-runtime",
       "Clips with sound, up to 20 seconds.", packs::Requires{11.5, 16, 30}, 1, false},
      {"video-audio-hd", "addon", "Video + Audio HD", nullptr, "1", "packs/video-audio", "video-audio",
       "2x upscaler for sharper Video + Audio clips.", std::nullopt, std::nullopt, false},
      {"tinkery", "tool", "Tinkery", nullptr, "2", "tinkery", nullptr,
       "Node.js and the shared app packages Tinkery uses to build and run your apps.", std::nullopt,
       std::nullopt, false},
  };
  // Rows are matched to items by index, so reordering the manifest fails this test even when the
  // items are unchanged.
  ASSERT_EQ(m.items.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    const auto& it = m.items[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(it.id, r.id);
    EXPECT_EQ(it.kind, r.kind);
    EXPECT_EQ(it.name, r.name);
    // A nullptr model is expected as nullopt, not as an empty string.
    EXPECT_EQ(it.model, r.model ? std::optional<std::string>(r.model) : std::nullopt);
    EXPECT_EQ(it.version, r.version);
    EXPECT_EQ(it.dir, r.dir);
    EXPECT_EQ(it.summary, r.summary);
    // Each row names at most one dependency, so depends_on holds zero or one id.
    EXPECT_EQ(it.depends_on, r.depends ? std::vector<std::string>{r.depends} : std::vector<std::string>{});
    ASSERT_EQ(it.requirements.has_value(), r.requires_.has_value());
    if (r.requires_) {
      EXPECT_EQ(it.requirements->min_vram_gb, r.requires_->min_vram_gb);
      EXPECT_EQ(it.requirements->good_vram_gb, r.requires_->good_vram_gb);
      EXPECT_EQ(it.requirements->min_ram_gb, r.requires_->min_ram_gb);
    }
    ASSERT_EQ(it.legacy_manifest.has_value(), r.legacy_format.has_value());
    if (r.legacy_format) {
      EXPECT_EQ(it.legacy_manifest->format, *r.legacy_format);
      EXPECT_EQ(it.legacy_manifest->with_variant, r.with_variant);
    }
    // Only one item, video-audio, carries a license.
    EXPECT_EQ(it.license.has_value(), it.id == "video-audio");
  }
  const auto& license = *m.item("video-audio")->license;
  EXPECT_EQ(license.name, "LTX-2 Community License");
  EXPECT_TRUE(license.url.ends_with("/Lightricks/LTX-2.3/blob/main/LICENSE"));
  EXPECT_EQ(license.text,
            "Free for individuals and companies with under $10M in annual revenue. The Gemma 3 text encoder "
            "is under "
            "the Gemma Terms of Use.");
  const auto& image = *m.item("image");
  // The image item's lite variant has no VRAM minimum and its quality variant needs 15.
  EXPECT_EQ(image.variants.at("lite").label, "Lite");
  EXPECT_FALSE(image.variants.at("lite").min_vram_gb);
  EXPECT_EQ(image.variants.at("quality").label, "Quality");
  EXPECT_EQ(image.variants.at("quality").min_vram_gb, 15.0);
  // sd-runtime and tinkery keep all their files in variants, and none of those variants has a
  // label or a VRAM minimum.
  for (const char* id : {"sd-runtime", "tinkery"}) {
    EXPECT_TRUE(m.item(id)->files.empty()) << id;
    for (const auto& [name, v] : m.item(id)->variants) EXPECT_FALSE(v.label || v.min_vram_gb) << name;
  }
  EXPECT_EQ(m.item("Image"), nullptr);  // ids compare exactly
  // item returns a pointer into items, so its address equals that of the second item.
  EXPECT_EQ(m.item("image"), &m.items[1]);
}

TEST(BuiltInManifest, EveryFileAsPublished) {
  auto m = Manifest::embedded();
  // variant is empty for item-level files, and "cuda fallback" marks the cuda variant's fallback
  // file; where is the summary the where lambda below renders, and path is the expected end of the
  // URL.
  struct Row {
    const char *item, *variant, *name;
    std::uint64_t bytes;
    const char *sha256, *where, *path;
  } rows[] = {
      {"sd-runtime", "cuda", "sd-master-1b0ba10-bin-win-cuda12-x64.zip", 337974452,
       "144b9631bf2eeb9bf6bf7f148cf40aaf05739ce7c49d3ac0ec2ddf6b65765d69",
       "extract sd-master-956-1b0ba10-cuda",
       "/releases/download/master-956-1b0ba10/sd-master-1b0ba10-bin-win-cuda12-x64.zip"},
      {"sd-runtime", "cuda fallback", "cudart-sd-bin-win-cu12-x64.zip", 563452046,
       "fe20366827d357c00797eebb58244dddab7fd9a348d70090c3871004c320f38d", "",
       "/releases/download/master-956-1b0ba10/cudart-sd-bin-win-cu12-x64.zip"},
      {"sd-runtime", "metal", "sd-master-1b0ba10-bin-Darwin-macOS-26.6.2-arm64.zip", 35158090,
       "72c18ca1ba4177ca77cd288a9cb1e0f78d63ad3bde4b91fd7c84f3f4187b5761",
       "extract sd-master-956-1b0ba10-metal",
       "/releases/download/master-956-1b0ba10/sd-master-1b0ba10-bin-Darwin-macOS-26.6.2-arm64.zip"},
      {"sd-runtime", "vulkan", "sd-master-1b0ba10-bin-win-vulkan-x64.zip", 30123908,
       "9e8b9baff514fe5dfb77e51bf08d85f11e6f10128eac14d4474c87f563309725",
       "extract sd-master-956-1b0ba10-vulkan",
       "/releases/download/master-956-1b0ba10/sd-master-1b0ba10-bin-win-vulkan-x64.zip"},
      {"image", "", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf", 2497281120,
       "3605803b982cb64aead44f6c1b2ae36e3acdb41d8e46c8a94c6533bc4c67e597", "subdir models",
       "/unsloth/Qwen3-4B-Instruct-2507-GGUF/resolve/main/Qwen3-4B-Instruct-2507-Q4_K_M.gguf"},
      {"image", "", "ae.safetensors", 335304388,
       "afc8e28272cd15db3919bacdb6918ce9c1ed22e96cb12c4d5ed0fba823529e38", "subdir models",
       "/Comfy-Org/z_image_turbo/resolve/main/split_files/vae/ae.safetensors"},
      {"image", "lite", "z_image_turbo-Q4_K.gguf", 3864250304,
       "14b375ab4f226bc5378f68f37e899ef3c2242b8541e61e2bc1aff40976086fbd", "subdir models",
       "/resolve/main/z_image_turbo-Q4_K.gguf"},
      {"image", "quality", "z_image_turbo-Q8_0.gguf", 6577440704,
       "df1c5baa86d1398c979495a6072dbcee79444fdb884a2445582ba0769c44e9a1", "subdir models",
       "/resolve/main/z_image_turbo-Q8_0.gguf"},
      {"image-edit", "", "flux-2-klein-4b-Q8_0.gguf", 4300629440,
       "0bba6951258ec8f92d51114a8fa13e66828297bfff58a738f52729b3ef66fa28", "subdir models",
       "/resolve/main/flux-2-klein-4b-Q8_0.gguf"},
      {"image-edit", "", "Qwen3-4B-Q4_K_M.gguf", 2497281312,
       "f6f851777709861056efcdad3af01da38b31223a3ba26e61a4f8bf3a2195813a", "subdir models",
       "/unsloth/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf"},
      {"image-edit", "", "flux2-klein-vae.safetensors", 168120878,
       "ca70d2202afe6415bdbcb8793ba8cd99fd159cfe6192381504d6c4d3036e0f04", "subdir models",
       "/black-forest-labs/FLUX.2-klein-4B/resolve/main/vae/diffusion_pytorch_model.safetensors"},
      {"video", "", "Wan2.2-TI2V-5B-Q4_K_M.gguf", 3433116000,
       "95b19697b7f98e65b0a543640e9ca7b4dfec32e2a6e3731e8e10708be52655e2", "subdir models",
       "/QuantStack/Wan2.2-TI2V-5B-GGUF/resolve/main/Wan2.2-TI2V-5B-Q4_K_M.gguf"},
      {"video", "", "umt5-xxl-encoder-Q4_K_S.gguf", 3497596768,
       "4a3176f32fd70c0a335b4419fcbf8c86cc875e23498c0fc06f5b4aa0930889e0", "subdir models",
       "/resolve/main/umt5-xxl-encoder-Q4_K_S.gguf"},
      {"video", "", "wan2.2_vae.safetensors", 1409400960,
       "e40321bd36b9709991dae2530eb4ac303dd168276980d3e9bc4b6e2b75fed156", "subdir models",
       "/Comfy-Org/Wan_2.2_ComfyUI_Repackaged/resolve/main/split_files/vae/wan2.2_vae.safetensors"},
      {"video-audio", "", "ltx-2.3-22b-distilled-1.1-Q4_K_S.gguf", 12961578016,
       "f9e2b72221a9b9bc0a3ade678ddda102b14af7a4f83476b7319e3ec38423cd80", "subdir models",
       "/unsloth/LTX-2.3-GGUF/resolve/main/distilled-1.1/ltx-2.3-22b-distilled-1.1-Q4_K_S.gguf"},
      {"video-audio", "", "gemma-3-12b-it-qat-Q4_0.gguf", 6909282688,
       "a6e5c91ed89bcfba3677c33706bc195ca5784c3bc35736bef78d23bb612d1fe8", "subdir models",
       "/unsloth/gemma-3-12b-it-qat-GGUF/resolve/main/gemma-3-12b-it-qat-Q4_0.gguf"},
      {"video-audio", "", "ltx-2.3-22b-distilled_embeddings_connectors.safetensors", 2312144712,
       "c61cbb396e2a8175d8b2da51f0fdac885a4ccd22c9f64dafa5aa2c455dc8a507", "subdir models",
       "/unsloth/LTX-2.3-GGUF/resolve/main/text_encoders/"
       "ltx-2.3-22b-distilled_embeddings_connectors.safetensors"},
      {"video-audio", "", "ltx-2.3-22b-distilled_video_vae.safetensors", 1452256522,
       "e68d6d8f8a42942ac9b862cc315beb3bc30805a8876c7ad63ba5bf7a2b8e168a", "subdir models",
       "/unsloth/LTX-2.3-GGUF/resolve/main/vae/ltx-2.3-22b-distilled_video_vae.safetensors"},
      {"video-audio", "", "ltx-2.3-22b-distilled_audio_vae.safetensors", 364853140,
       "3cd6a6eb8cb28f5ecc12f1f3126952b2a3d2b0b42ad3270e63cefafafe0d9b57", "subdir models",
       "/unsloth/LTX-2.3-GGUF/resolve/main/vae/ltx-2.3-22b-distilled_audio_vae.safetensors"},
      {"video-audio-hd", "", "ltx-2.3-spatial-upscaler-x2-1.1.safetensors", 995743560,
       "5f416311fa8172b65af67530758964708d29a317b830d689a51143b7f91913ed", "subdir models/upscalers",
       "/Lightricks/LTX-2.3/resolve/main/ltx-2.3-spatial-upscaler-x2-1.1.safetensors"},
      {"tinkery", "macos-aarch64", "node-v24.15.0-darwin-arm64.tar.gz", 51450940,
       "372331b969779ab5d15b949884fc6eaf88d5afe87bde8ba881d6400b9100ffc4", "extract node strip 1",
       "/dist/v24.15.0/node-v24.15.0-darwin-arm64.tar.gz"},
      {"tinkery", "macos-aarch64", "tinkery-modules-2-darwin-arm64.tar.gz", 120475514,
       "12786f7ee013ec9a0e81bcd0c56b26da4e9f63e4aec84cf248af427b30fe9214", "extract node_modules",
       "https://releases.zorvelle.com/packs/tinkery/tinkery-modules-2-darwin-arm64.tar.gz"},
      {"tinkery", "windows-x86_64", "node-v24.15.0-win-x64.zip", 36465163,
       "cc5149eabd53779ce1e7bdc5401643622d0c7e6800ade18928a767e940bb0e62", "extract node strip 1",
       "/dist/v24.15.0/node-v24.15.0-win-x64.zip"},
      {"tinkery", "windows-x86_64", "tinkery-modules-2-win-x64.tar.gz", 118382675,
       "33eaed956e1fa76c2e40a89b96f3c3b2b1e910af196801aa6aafbd7cac0620b0", "extract node_modules",
       "https://releases.zorvelle.com/packs/tinkery/tinkery-modules-2-win-x64.tar.gz"},
  };
  // Every file of the manifest, in manifest order (variants in id order), with its group.
  std::vector<std::pair<std::string, const packs::PackFile*>> all;
  // Group labels follow the row format: item-level files get "id/", variant files "id/variant",
  // and a variant's cuda_fallback "id/variant fallback". Variants come out in key order because
  // the map iterates that way.
  for (const auto& it : m.items) {
    for (const auto& f : it.files) all.push_back({it.id + "/", &f});
    for (const auto& [id, v] : it.variants) {
      for (const auto& f : v.files) all.push_back({it.id + "/" + id, &f});
      if (v.cuda_fallback) all.push_back({it.id + "/" + id + " fallback", &*v.cuda_fallback});
    }
  }
  // Comparing counts first catches a manifest file that is missing from the table, since the loop
  // below only looks up rows.
  ASSERT_EQ(all.size(), std::size(rows));
  // extract overwrites a subdir, so a file with both shows only extract; strip is appended, so
  // extract node with strip 1 renders as "extract node strip 1".
  auto where = [](const packs::PackFile& f) {
    std::string w;
    if (f.subdir) w = "subdir " + *f.subdir;
    if (f.extract) w = "extract " + *f.extract;
    if (f.strip) w += " strip " + std::to_string(*f.strip);
    return w;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto group = std::string(r.item) + "/" + r.variant;
    if (group.ends_with("cuda fallback")) group = std::string(r.item) + "/cuda fallback";
    // Files are found by name and the first match wins, so the names in the table must be unique.
    auto hit = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e.second->name == r.name; });
    ASSERT_NE(hit, all.end());
    EXPECT_EQ(hit->first, group);
    const auto& f = *hit->second;
    EXPECT_EQ(f.bytes, r.bytes);
    EXPECT_EQ(f.sha256, r.sha256);
    EXPECT_EQ(where(f), r.where);
    // Every URL must use https; only its end is compared with the row.
    EXPECT_TRUE(f.url.starts_with("https://"));
    EXPECT_TRUE(f.url.ends_with(r.path)) << f.url;
  }
}

// Builds a one-item manifest with id x, placing extra_item's members after dir and the given file
// objects inside files. For example, doc(kFile, "", "-1") sets format to -1.
std::string doc(std::string_view file, std::string_view extra_item = "", std::string_view format = "1") {
  return "{\"format\": " + std::string(format) +
         ", \"items\": [{\"id\": \"x\", \"kind\": \"tool\", \"name\": \"X\", \"summary\": \"s\", "
         "\"version\": \"1\", \"dir\": \"x\"" +
         std::string(extra_item) + ", \"files\": [" + std::string(file) + "]}]}";
}

// The smallest accepted file: name, url, bytes and sha256, with nothing optional.
constexpr std::string_view kFile = R"({"name": "f", "url": "https://h/f", "bytes": 5, "sha256": "ab"})";

TEST(ManifestReading, StrictAboutMembersTypesAndNumbers) {
  // format and strip accept up to 4294967295 but not 4294967296, negatives or fractions; bytes
  // must be a non-negative integer. Unknown members and trailing whitespace are accepted.
  // Duplicate keys at any level, a missing required member, requires without minRamGb, a license
  // without text, dependsOn given as a string and text after the document are refused.
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {doc(kFile), true},
      {doc(R"({"name": "f", "url": "u", "bytes": 5, "sha256": "ab", "strip": 4294967295, "other": [1]})"),
       true},
      {doc(kFile, R"(, "variants": {"b": {}, "a": {"files": []}}, "legacyManifest": {"format": 3})"), true},
      {doc(kFile, "", "4294967295"), true},
      {doc(kFile, "", "4294967296"), false},
      {doc(kFile, "", "-1"), false},
      {doc(R"({"name": "f", "url": "u", "bytes": -5, "sha256": "ab"})"), false},
      {doc(R"({"name": "f", "url": "u", "bytes": 5.5, "sha256": "ab"})"), false},
      {doc(R"({"name": "f", "url": "u", "bytes": "5", "sha256": "ab"})"), false},
      {doc(R"({"name": "f", "url": "u", "bytes": 5, "sha256": "ab", "strip": -1})"), false},
      {doc(R"({"name": "f", "url": "u", "bytes": 5, "sha256": "ab", "strip": 1.5})"), false},
      {doc(R"({"name": "f", "url": "u", "bytes": 5})"), false},                              // no sha256
      {doc(R"({"name": "f", "name": "g", "url": "u", "bytes": 5, "sha256": "a"})"), false},  // twice
      {doc(kFile, R"(, "id": "again")"), false},
      {doc(kFile, R"(, "variants": {"a": {}, "a": {}})"), false},
      {doc(kFile, R"(, "requires": {"minVramGb": 1, "goodVramGb": 2})"), false},
      {doc(kFile, R"(, "license": {"name": "n", "url": "u"})"), false},
      {doc(kFile, R"(, "dependsOn": "sd-runtime")"), false},
      {doc(kFile) + " x", false},
      {doc(kFile) + " \n", true},
  };
  // Only acceptance is checked here, not the error text.
  for (const auto& c : cases) EXPECT_EQ(packs::parse_manifest(c.text).has_value(), c.valid) << c.text;

  auto m = packs::parse_manifest(doc(kFile, R"(, "variants": {"vulkan": {}, "cuda": {}, "metal": {}})"));
  ASSERT_TRUE(m);
  const auto& item = m->items[0];
  std::vector<std::string> order;
  for (const auto& [id, v] : item.variants) order.push_back(id);
  // Variants come back sorted by id whatever their order in the document.
  EXPECT_EQ(order, (std::vector<std::string>{"cuda", "metal", "vulkan"}));
  // Optional members left out read as empty: no requirements, no dependencies, no strip.
  EXPECT_FALSE(item.requirements);
  EXPECT_TRUE(item.depends_on.empty());
  EXPECT_FALSE(item.files[0].strip);

  auto wrong = packs::parse_manifest(doc(R"("f")"));
  ASSERT_FALSE(wrong);
  // The error names the struct that was expected where the string stood.
  EXPECT_EQ(wrong.error(), "invalid type: string \"f\", expected struct PackFile");
}

TEST(ManifestReading, TheTestSeamMayReplaceTheBuiltInText) {
  auto dir = test_support::make_temp_dir();
  auto file = dir / "manifest.json";
  test_support::write_file(file, doc(kFile));
  // After this call embedded() reads the file each time, which is why rewriting it to {} makes the
  // next call throw.
  engine_core::packs::set_manifest_file(file);
  EXPECT_EQ(Manifest::embedded().items.at(0).id, "x");
  test_support::write_file(file, "{}");
  try {
    Manifest::embedded();
    ADD_FAILURE() << "a broken manifest was accepted";
  } catch (const std::runtime_error& e) {
    // The message is compared exactly, so it must match the text the loader throws.
    EXPECT_STREQ(e.what(), "packs/manifest.json is valid");
  }
  // Resetting to nullopt restores the built-in text with its seven items, so later tests in the
  // same process do not read this file.
  engine_core::packs::set_manifest_file(std::nullopt);
  EXPECT_EQ(Manifest::embedded().items.size(), 7u);
  std::filesystem::remove_all(dir);
}

}  // namespace
