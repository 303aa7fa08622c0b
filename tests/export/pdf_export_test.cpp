// The PDF export: what each segment shows, and the written file as poppler's tools read it (text
// in order, embedded fonts, colours on the rendered page).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "export/judges.hpp"
#include "export/pdf_export.hpp"
#include "export/pii_fake.hpp"
#include "export/writers.hpp"
#include "support/test_support.hpp"

namespace {

using namespace export_test;
using talvora_offline_lib::jobs::SegmentRow;
using talvora_offline_lib::jobs::SpeakerRow;
using talvora_test::TempDir;

SegmentRow row(std::int64_t id, double start, std::string speaker, std::string text) {
  SegmentRow s;
  s.id = id;
  s.job_id = "j";
  s.position = id - 1;
  s.start_seconds = start;
  s.end_seconds = start + 4.0;
  s.speaker_key = std::move(speaker);
  s.text = std::move(text);
  return s;
}

std::vector<SpeakerRow> speakers(int n) {
  std::vector<SpeakerRow> out;
  for (int i = 0; i < n; ++i) out.push_back({"j", fmt::format("SPEAKER_0{}", i), fmt::format("S{}", i), {}});
  return out;
}

TEST(PdfSegments, NamesColoursLabelsAndTrimmedTexts) {
  const auto list = speakers(7);
  std::vector<SegmentRow> rows;
  for (int i = 0; i < 7; ++i) rows.push_back(row(i + 1, 5.0 * i, fmt::format("SPEAKER_0{}", i), " text\t"));
  rows.push_back(row(8, 61.0, "SPEAKER_42", "  x  "));

  const auto segments_with = [&](const ex::ExportOptions& options) {
    const ex::PreparedExport prepared{.job_id = "j", .job_name = "t", .rows = rows, .speakers = list,
                                      .highlights = {}, .options = options};
    return ex::pdf_segments(prepared);
  };
  ex::ExportOptions options;
  auto segments = segments_with(options);
  ASSERT_EQ(segments.size(), 8u);
  const char* colours[] = {"#0284C7", "#E11D48", "#059669", "#D97706", "#7C3AED", "#0891B2", "#0284C7"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(segments[i], (ex::PdfSegment{fmt::format("S{}", i), colours[i], fmt::format("[0:{:02}]", 5 * i), "text"}));
  }
  EXPECT_EQ(segments[7], (ex::PdfSegment{"SPEAKER_42", "#374151", "[1:01]", "x"}));

  options.color_speakers = false;
  options.include_end_timecode = true;
  EXPECT_EQ(segments_with(options)[7], (ex::PdfSegment{"SPEAKER_42", std::nullopt, "[1:01 - 1:05]", "x"}));
  options.include_speaker_names = false;
  options.color_speakers = true;
  EXPECT_EQ(segments_with(options)[0], (ex::PdfSegment{std::nullopt, std::nullopt, "[0:00 - 0:04]", "text"}));
}

// The page text in reading order, as pdftotext gives it.
std::string pdf_text(const std::filesystem::path& file) {
  const JudgeOutput out = run_judge("pdftotext", {"-enc", "UTF-8", file.string(), "-"});
  EXPECT_TRUE(out.ok) << out.err;
  return out.out;
}

// Each font of the file as "name embedded?", the subset tag removed.
std::vector<std::string> pdf_fonts(const std::filesystem::path& file) {
  const JudgeOutput out = run_judge("pdffonts", {file.string()});
  EXPECT_TRUE(out.ok) << out.err;
  std::vector<std::string> fonts;
  std::istringstream lines(out.out);
  std::string line;
  for (int n = 0; std::getline(lines, line); ++n) {
    if (n < 2) continue;  // the header and its underline
    std::istringstream fields(line);
    std::string name, word;
    fields >> name;
    if (const auto plus = name.find('+'); plus != std::string::npos) name = name.substr(plus + 1);
    // name type [type...] encoding emb sub uni object id: "emb" is the fifth field from the end.
    std::vector<std::string> rest;
    while (fields >> word) rest.push_back(word);
    fonts.push_back(name + (rest.size() >= 5 && rest[rest.size() - 5] == "yes" ? " embedded" : " not embedded"));
  }
  return fonts;
}

// The first page rendered at 150 dpi, as packed RGB bytes.
std::string first_page_pixels(const std::filesystem::path& file, const std::filesystem::path& dir) {
  const JudgeOutput out = run_judge("pdftoppm", {"-r", "150", "-f", "1", "-l", "1", "-singlefile", file.string(),
                                                 (dir / "page").string()});
  EXPECT_TRUE(out.ok) << out.err;
  std::ifstream in(dir / "page.ppm", std::ios::binary);
  std::string magic;
  int width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  std::string pixels(static_cast<std::size_t>(width) * height * 3, '\0');
  in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  return pixels;
}

bool has_colour(const std::string& rgb, unsigned r, unsigned g, unsigned b) {
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    const auto near = [](char got, unsigned want) {
      const int d = static_cast<int>(static_cast<unsigned char>(got)) - static_cast<int>(want);
      return d >= -3 && d <= 3;
    };
    if (near(rgb[i], r) && near(rgb[i + 1], g) && near(rgb[i + 2], b)) return true;
  }
  return false;
}

TEST(PdfExport, WrittenThroughTheExportEntryAsPopplerReadsIt) {
  TempDir dir;
  ex::ExportInput input;
  input.format = ex::ExportFormat::pdf;
  input.path = dir / "Anna Berg interview.pdf";
  input.job_name = "Anna Berg interview #1 [draft]";
  input.speakers = {{"j", "SPEAKER_00", "Anna Berg", std::nullopt}, {"j", "SPEAKER_01", "Ben", std::nullopt}};
  input.segments = {row(1, 5.0, "SPEAKER_00", "  #set page(width: 1cm) [x] \\ <b>&amp; *bold*  "),
                    row(2, 65.0, "SPEAKER_01", "I spoke with Anna Berg."),
                    row(3, 70.0, "SPEAKER_07", "Nobody knows me.")};
  // Enough paragraphs to run over several pages.
  for (int i = 0; i < 120; ++i) {
    input.segments.push_back(row(4 + i, 80.0 + i, i % 2 ? "SPEAKER_00" : "SPEAKER_01",
                                 fmt::format("Paragraph {} says something long enough to wrap onto a second line of "
                                             "the page, so the layout has to break lines as well as pages.",
                                             i)));
  }
  // A word wider than the line is cut where it must be and comes back whole.
  const std::string long_word = "https://example.org/" + std::string(300, 'a');
  input.segments.push_back(row(200, 900.0, "SPEAKER_01", long_word));
  const auto pii = registry({person("e1", "P1", {"Anna Berg"})});
  ex::ExportOptions options;
  options.privacy = ex::PrivacyMode::blocked;
  auto written = ex::write_job_export(input, pii, options);
  ASSERT_TRUE(written) << written.error();

  const std::string text = pdf_text(*written);
  // Names blocked in the title as in the text, markup characters printed as they are.
  std::vector<std::string> expected = {"\xE2\x96\x88\xE2\x96\x88 interview #1 [draft]\n",
                                       "[0:05]\n#set page(width: 1cm) [x] \\ <b>&amp; *bold*\n",
                                       "Ben [1:05]\nI spoke with \xE2\x96\x88",
                                       "SPEAKER_07 [1:10]\nNobody knows me.\n"};
  for (int i = 0; i < 120; ++i) expected.push_back(fmt::format("Paragraph {} says", i));
  std::size_t at = 0;
  for (const auto& piece : expected) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text.substr(at, 400);
    at = found + piece.size();
  }
  EXPECT_EQ(text.find("Anna Berg"), std::string::npos);
  std::string joined = text.substr(at);
  std::erase(joined, '\n');
  EXPECT_NE(joined.find(long_word), std::string::npos) << text.substr(at);
  EXPECT_GE(std::count(text.begin(), text.end(), '\f'), 3);  // pages

  // DejaVu Sans may come twice (a simple font and a CID font for the glyphs outside its encoding).
  const auto fonts = pdf_fonts(input.path);
  EXPECT_EQ(std::set<std::string>(fonts.begin(), fonts.end()),
            (std::set<std::string>{"DejaVuSans-Bold embedded", "DejaVuSans embedded"}))
      << run_judge("pdffonts", {input.path.string()}).out;

  // First page: the two speakers' colours, the fallback grey of the unknown key, the grey labels.
  const std::string pixels = first_page_pixels(input.path, dir.path());
  EXPECT_TRUE(has_colour(pixels, 0x02, 0x84, 0xC7));
  EXPECT_TRUE(has_colour(pixels, 0xE1, 0x1D, 0x48));
  EXPECT_TRUE(has_colour(pixels, 0x37, 0x41, 0x51));
  EXPECT_TRUE(has_colour(pixels, 110, 110, 110));
}

TEST(PdfExport, NoNamesNoColoursAndTheEmptyTranscript) {
  TempDir dir;
  ex::ExportInput input;
  input.format = ex::ExportFormat::pdf;
  input.path = dir / "plain.pdf";
  input.job_name = "Plain";
  input.speakers = speakers(2);
  input.segments = {row(1, 5.0, "SPEAKER_00", "first"), row(2, 6.0, "SPEAKER_01", "second")};
  ex::ExportOptions options;
  options.color_speakers = false;
  // Each export takes a name of its own beside the earlier ones.
  auto written = ex::write_job_export(input, {}, options);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(pdf_text(*written), "Plain\nS0 [0:05]\nfirst\nS1 [0:06]\nsecond\n\n\f");
  const std::string pixels = first_page_pixels(*written, dir.path());
  EXPECT_FALSE(has_colour(pixels, 0x02, 0x84, 0xC7));
  EXPECT_FALSE(has_colour(pixels, 0xE1, 0x1D, 0x48));

  options.include_speaker_names = false;
  options.include_end_timecode = true;
  written = ex::write_job_export(input, {}, options);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(pdf_text(*written), "Plain\n[0:05 - 0:09]\nfirst\n[0:06 - 0:10]\nsecond\n\n\f");

  input.segments.clear();
  written = ex::write_job_export(input, {}, options);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(pdf_text(*written), "Plain\n\n\f");
  EXPECT_EQ(pdf_fonts(*written), (std::vector<std::string>{"DejaVuSans-Bold embedded"}));
}

// The layout helper threads hand the drawing thread glyph runs instead of layouts: the file must be
// the one the drawing thread makes alone, to the byte (the creation date aside). The texts cover
// tabs, right-to-left runs, combining marks, glyphs the faces lack (drawn as boxes by pango), an
// empty text, a word wider than the line and enough segments for several chunks and pages.
TEST(PdfExport, LayoutHelpersMakeTheSameFile) {
  const std::vector<std::string> texts = {
      "Plain words that run on long enough to wrap at least once across the width of the page, twice even "
      "when the sentence keeps going for a while longer than that.",
      "tab\tseparated\tcells",
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D and back to left-to-right",
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD9\x83\xD9\x85",
      "cafe\xCC\x81 na\xC3\xAFve e\xCC\x80\xCC\x81 \xE2\x80\x94 \xE2\x80\x9Cquoted\xE2\x80\x9D",
      "\xE4\xBD\xA0\xE5\xA5\xBD and \xF0\x9F\x99\x82 have no glyph here",
      "",
      std::string(400, 'w'),
  };
  std::vector<SegmentRow> rows;
  for (int i = 0; i < 150; ++i) {
    rows.push_back(row(i + 1, 3.0 * i, fmt::format("SPEAKER_0{}", i % 4), texts[static_cast<std::size_t>(i) % texts.size()]));
  }
  const auto list = speakers(3);  // SPEAKER_03 has no row: its key is the name, in the fallback grey
  const auto without_date = [](std::string pdf) {
    static const std::regex kDate(R"(\(D:[0-9+\-Z']*\))");
    return std::regex_replace(pdf, kDate, "(D:)");
  };
  for (const bool colours : {true, false}) {
    ex::ExportOptions options;
    options.color_speakers = colours;
    const ex::PreparedExport prepared{.job_id = "j", .job_name = "Helpers", .rows = rows, .speakers = list,
                                      .highlights = {}, .options = options};
    const auto alone = ex::pdf_bytes(prepared, 0u);
    ASSERT_TRUE(alone) << alone.error();
    for (const unsigned helpers : {1u, 3u}) {
      const auto helped = ex::pdf_bytes(prepared, helpers);
      ASSERT_TRUE(helped) << helped.error();
      EXPECT_TRUE(without_date(*helped) == without_date(*alone)) << "colours " << colours << ", helpers " << helpers;
    }
  }
}

}  // namespace
