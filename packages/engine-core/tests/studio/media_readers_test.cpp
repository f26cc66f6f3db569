// Labelled files as independent readers see them: exiftool reads the XMP fields, pngcheck
// checks every PNG chunk and CRC.
#include "media_fixtures.hpp"

#include <engine_core/studio/ai_label.hpp>

#include <io/process.hpp>
#include <nlohmann/json.hpp>

#include <temp_home.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace ai_label = engine_core::ai_label;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace studio_fixtures;

// Fixture giving each test its own temporary folder, removed with all its contents when the test
// object is destroyed.
class MediaReaders : public ::testing::Test {
 protected:
  ~MediaReaders() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    test_support::write_file(p, bytes);
    return p;
  }
  // Set up per test object, so the two tests never share files.
  fs::path dir_ = test_support::make_temp_dir();
};

}  // namespace

// Each labelled file is read back by exiftool. The check covers the name's &, " and < surviving
// XML escaping as literal text, and composite choosing the composite source type.
TEST_F(MediaReaders, ExiftoolReadsTheLabelOfAPngAndAnMp4) {
  const std::string name = "Flux & \"Pro\" <2>";
  struct Case {
    const char* file;
    std::string bytes;
    bool composite;
  } cases[] = {
      {"image.png", png_1x1(), true},
      {"video.mp4", mp4_skeleton(), false},
  };
  for (const auto& c : cases) {
    auto path = write(c.file, ai_label::label(c.bytes, name, c.composite));
    // -j prints a JSON array with one object per file; -n turns off exiftool's print conversion,
    // so values compare as written.
    auto r = io::run_capture({"exiftool", "-j", "-n", "-XMP:DigitalSourceType", "-XMP:AISystemUsed",
                              "-XMP:CreatorTool", path.string()});
    // run_capture returning no value is taken to mean the program could not be run.
    ASSERT_TRUE(r.has_value()) << "exiftool must be installed (scripts/setup)";
    ASSERT_EQ(r->status, 0) << r->out;
    auto fields = json::parse(r->out).at(0);
    auto expected_type =
        c.composite ? ai_label::kCompositeWithTrainedAlgorithmicMedia : ai_label::kTrainedAlgorithmicMedia;
    EXPECT_EQ(fields.value("DigitalSourceType", ""), expected_type) << c.file;
    EXPECT_EQ(fields.value("AISystemUsed", ""), name) << c.file;
    EXPECT_EQ(fields["CreatorTool"], "Zorvelle Studio") << c.file;
  }
}

TEST_F(MediaReaders, PngcheckFindsNoErrorInALabelledPng) {
  // A tEXt chunk (keyword, NUL, text) before IEND checks that inserting iTXt after IHDR leaves the
  // later chunks and every CRC valid.
  auto path =
      write("image.png", ai_label::label(png_1x1(png_chunk("tEXt", std::string("Title\0x", 7))), "m", false));
  auto r = io::run_capture({"pngcheck", "-v", path.string()});
  ASSERT_TRUE(r.has_value()) << "pngcheck must be installed (scripts/setup)";
  EXPECT_EQ(r->status, 0) << r->out;
  EXPECT_NE(r->out.find("iTXt"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("No errors detected"), std::string::npos) << r->out;
}
