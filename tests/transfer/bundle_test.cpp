// The bundle records, the writer (judged by Python's zipfile and unzip) and the opening of bundles
// from outside, hostile ones included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/redactions.hpp"
#include "support/test_support.hpp"
#include "transfer/bundle/format.hpp"
#include "transfer/bundle/writer.hpp"
#include "transfer/files.hpp"
#include "transfer/import.hpp"
#include "transfer/transfer_support.hpp"
#include "util/sha256.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = talvora_offline_lib::transfer::bundle;
using transfer_test::python;
using transfer_test::small_project;

// Folds the result into one string, so that accepted and refused texts fit the same table; a text
// wrongly accepted then shows up as "ok" in the failure message.
std::string manifest_error(const std::string& text) {
  auto m = b::parse_manifest(text);
  return m ? std::string("ok") : m.error();
}

TEST(BundleRecords, ManifestReadingRules) {
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the start of the error
  };
  // Parsing checks the shape of the record, while open_bundle also judges the format and the
  // version: here version 0 and an unknown "extra" key pass. The fifth text fills in the project's
  // own fields so that the error has to come from the nested media record. The last opens 40
  // arrays, past the limit of 32, and must fail for its depth before anything is said about its
  // type.
  const Case cases[] = {
      {R"({"format":"morvane-project-bundle","format_version":1})", "ok"},
      {R"({"format":"talvora-project-bundle","format_version":0,"extra":{"x":[1]}})", "ok"},
      {R"({"format":"talvora-project-bundle"})", "missing field `format_version`"},
      {R"({"format":"x","format_version":1,"format_version":1})", "duplicate field `format_version`"},
      {R"({"format":"x","format_version":1,"projects":[{"job_id":"a","name":"n","project_path":"p","media":{"path":"p","file_name":"f","bytes":1}}]})",
       "missing field `sha256`"},
      {std::string(40, '[') + std::string(40, ']'), "nested deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    // Only the start is compared, so the parser may add detail, such as a position, after the
    // expected words.
    EXPECT_TRUE(manifest_error(c.text).starts_with(c.expected)) << c.text << " -> " << manifest_error(c.text);
  }
  // The two keys given here are the only required ones; the others fall back to an empty string,
  // zero or an empty list.
  auto m = b::parse_manifest(R"({"format":"talvora-project-bundle","format_version":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app_version, "");
  EXPECT_EQ(m->exported_at_epoch_ms, 0);
  EXPECT_TRUE(m->projects.empty());
}

TEST(BundleRecords, RowReadersTakeDefaultsArraysAndRefuseWrongTypes) {
  // One text covers several allowances. A speaker may be an array of values in field order, with
  // an optional last value (the color) left out; whole numbers are taken as seconds; the unknown
  // key "new" is skipped; a null note counts as none. Fields left out get their defaults, which
  // for a segment's source is "mixed" and not an empty string.
  auto p = b::parse_project(R"({"job_id":"j","job":{},"speakers":[["S1","Ann"]],
    "segments":[{"id":1,"position":0,"start_seconds":3,"end_seconds":4,"speaker_key":"S1","text":"t","new":{}}],
    "highlights":[{"segment_id":1,"start_char":0,"end_char":1,"color":"y","note":null}],
    "document_chunks":[{"segment_id":1}], "vocabulary":[{"term":"Kubernetes","kind":"jargon"}]})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->job.name, "");
  EXPECT_FALSE(p->job.duration_seconds);
  EXPECT_EQ(p->speakers[0].display_name, "Ann");
  EXPECT_FALSE(p->speakers[0].color);
  EXPECT_EQ(p->segments[0].start_seconds, 3.0);
  EXPECT_EQ(p->segments[0].source, "mixed");
  EXPECT_EQ(p->segments[0].words_json, "");
  EXPECT_EQ(p->highlights[0].created_at, 0);
  EXPECT_FALSE(p->document_chunks[0].page);
  EXPECT_TRUE(p->vocabulary[0].variants.empty());
  EXPECT_FALSE(p->meeting_notes_md);

  // The limits of those allowances: an array too short to hold the required values is refused, the
  // number 1 does not stand for true, and a list may be left out but not be null.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"job":{}})", "missing field `job_id`"},
      {R"({"job_id":"j","job":{},"speakers":[["S1"]]})", "invalid length 1, expected struct BundleSpeaker with 3 elements"},
      {R"({"job_id":"j","job":{},"segments":[{"id":1,"position":0,"start_seconds":0,"end_seconds":1,"speaker_key":"S","text":"t","edited":1}]})",
       "invalid type"},
      {R"({"job_id":"j","job":{},"vocabulary":[{"term":"a","kind":"jargon","variants":null}]})", "invalid type"},
  };
  for (const auto& [text, expected] : refused) {
    auto r = b::parse_project(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
  }
}

// An imported redaction is stored where the characters it hid are, or out of step: never lined up
// at offsets that address other words.
TEST(BundleRecords, AnImportedRedactionIsPlacedByTheCharactersItHid) {
  namespace tr = talvora_offline_lib::transfer;
  // "Yesterday " takes 10 characters and "Anna Berg" 9, so the name lies at 10 to 19, the end not
  // included; the whole text has 38.
  const std::string said = "Yesterday Anna Berg said she will call";
  // Each row gives what the bundle holds, then what has to be stored. When the hidden characters
  // are known, they win over the offsets: 0 to 9 covers "Yesterday", so the redaction moves to 10
  // to 19, the one place where "Anna Berg" stands. With two such places, or none, nothing is
  // guessed: the offsets stay and the redaction is out of step. Without the characters, they are
  // read from the text at the offsets, but only if the segment was never edited and the offsets
  // lie inside it.
  const struct {
    const char* name;
    std::string text;
    bool edited;
    std::int64_t start, end;
    std::optional<std::string> covered;
    std::int64_t want_start, want_end;
    std::optional<std::string> want_covered;
    bool lines_up;
  } cases[] = {
      {"its characters at its offsets", said, true, 10, 19, "Anna Berg", 10, 19, "Anna Berg", true},
      {"offsets an edit left behind, the text once in the segment", said, true, 0, 9, "Anna Berg", 10, 19,
       "Anna Berg", true},
      {"the text twice in the segment", "Anna Berg met Anna Berg", true, 1, 10, "Anna Berg", 1, 10, "Anna Berg",
       false},
      {"the text no longer in the segment", said, true, 10, 19, "Ana Berg", 10, 19, "Ana Berg", false},
      {"an older bundle, the segment never edited", said, false, 10, 19, std::nullopt, 10, 19, "Anna Berg", true},
      {"an older bundle, the segment edited since", said, true, 0, 9, std::nullopt, 0, 9, std::nullopt, false},
      {"an older bundle, offsets past the text", said, false, 30, 99, std::nullopt, 30, 99, std::nullopt, false},
  };
  for (const auto& c : cases) {
    b::BundleSegment segment;
    segment.text = c.text;
    segment.edited = c.edited;
    b::BundleRedaction r;
    r.start_char = c.start;
    r.end_char = c.end;
    r.covered_text = c.covered;
    const auto placed = tr::place_imported_redaction(r, segment);
    EXPECT_EQ(placed.start_char, c.want_start) << c.name;
    EXPECT_EQ(placed.end_char, c.want_end) << c.name;
    EXPECT_EQ(placed.covered_text, c.want_covered) << c.name;
    // The database's own test is run on the stored values, so that placing a redaction and later
    // deciding whether it still fits its segment cannot drift apart unnoticed.
    EXPECT_EQ(talvora_offline_lib::db::redaction_lines_up(placed.start_char, placed.end_char, placed.covered_text,
                                                          c.text),
              c.lines_up)
        << c.name;
  }

  // The record carries the characters; one without them (an older bundle, by keys or as an array)
  // is read with none.
  auto p = b::parse_project(R"({"job_id":"j","job":{},"redactions":[
    {"segment_id":1,"start_char":0,"end_char":4,"start_ms":0,"end_ms":9,"entity_type":"person","covered_text":"Anna"},
    {"segment_id":1,"start_char":0,"end_char":4,"start_ms":0,"end_ms":9,"entity_type":"person"},
    [1, 0, 4, 0, 9, "person", true]]})");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->redactions.size(), 3u);
  EXPECT_EQ(p->redactions[0].covered_text, "Anna");
  EXPECT_EQ(p->redactions[1].covered_text, std::nullopt);
  EXPECT_EQ(p->redactions[2].covered_text, std::nullopt);
  // The array form has seven values and no covered text, so its last value must land in
  // user_confirmed and not be taken for the characters.
  EXPECT_TRUE(p->redactions[2].user_confirmed);
}

TEST(BundleRecords, PrintsKeysInOrderWithWholeSecondsAsFractions) {
  auto p = small_project("j1");
  p.meeting_notes_md = "notes";
  const std::string text = b::print_project(p);
  // Times keep their fraction even when whole, so 3 seconds is printed as 3.0; the reader takes
  // either form.
  EXPECT_NE(text.find("\"start_seconds\": 0.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"end_seconds\": 3.0"), std::string::npos);
  EXPECT_LT(text.find("\"document_chunks\": []"), text.find("\"meeting_notes_md\""));
  EXPECT_LT(text.find("\"meeting_notes_md\""), text.find("\"vocabulary\""));
  // The record ends without a line break.
  EXPECT_NE(text.back(), '\n');
  auto back = b::parse_project(text);
  ASSERT_TRUE(back) << back.error();
  // Reading a printed record and printing it again has to give the same text, which would show a
  // field that either side loses or changes.
  EXPECT_EQ(b::print_project(*back), text);
}

// Bundles written earlier and by other versions carry the job record with these keys in this order.
TEST(BundleRecords, JobRecordKeysStayAsBundlesHaveThem) {
  // ordered_json keeps the keys in the order of the text, where plain json would sort them and
  // hide a change of order. The whole lists are compared, so a key that is added, dropped or moved
  // fails the test.
  const auto printed = nlohmann::ordered_json::parse(b::print_project(small_project("j1")));
  std::vector<std::string> keys;
  for (const auto& [key, value] : printed.at("job").items()) keys.push_back(key);
  const std::vector<std::string> expected = {
      "name", "original_path", "original_file_name", "duration_seconds", "language", "diarization_enabled",
      "max_speakers", "model_id", "hotwords_json", "power_profile", "status", "created_at", "updated_at",
      "finished_at", "pipeline_profile_json", "metadata_json", "summary_text", "summary_generated_at", "source_kind",
      "source_format", "media_kind", "origin", "redaction_scanned_at", "enhanced_notes_md",
      "enhanced_notes_generated_at", "transcript_digest_md", "transcript_digest_hash", "timecode_offset_seconds",
      "timecode_offset_enabled", "timecode_frame_rate", "timecode_drop_frame", "timecode_source", "paragraph_style"};
  EXPECT_EQ(keys, expected);
}

// Each test gets a fixture of its own, and so a fresh folder. Writers are locals of the test body
// and go away before dir_ does, so their staging files are dealt with while the folder still
// exists.
class BundleWriterTest : public ::testing::Test {
 protected:
  fs::path write_media(const std::string& name, std::size_t size) {
    const fs::path p = dir_.path() / "media" / name;
    fs::create_directories(p.parent_path());
    std::string bytes(size, '\0');
    // The values run 0, 131, 11 and so on and repeat every 251 bytes. That does not divide 1 MiB:
    // the second chunk starts 149 places into the pattern, so chunks that are swapped or written
    // twice change the checksum.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Gives bare names, hidden files included, so a leftover staging file cannot be missed. The
  // order is whatever the file system gives; comparing with a list is sound only because the tests
  // expect a single entry.
  std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
  }
  talvora_test::TempDir dir_;
};

// The archive as unzip, zipinfo and Python see it: order, dates, methods, modes, the ZIP64 extra on
// media, CRCs, and a manifest whose checksum is the media's.
TEST_F(BundleWriterTest, ArchiveIsReadByStandardTools) {
  // The colon and the question mark must come out as underscores, both in the entry's name and in
  // the manifest's file_name.
  const fs::path media = write_media("Interview: part 1?.m4a", 2'621'440);  // 2.5 MiB
  // Nothing has made the folder "out" yet; the writer has to do it.
  const fs::path out = dir_.path() / "out" / "My projects.talvora";
  auto writer = b::BundleWriter::create(out);
  ASSERT_TRUE(writer) << writer.error();
  std::vector<std::uint64_t> chunks;
  // The callback is given the size of each piece, not a running total, and returns true to go on.
  // The 2.5 MiB of media arrive as two pieces of 1048576 bytes and one of 524288.
  ASSERT_TRUE(writer->write_project(small_project("j1"), media, [&](std::uint64_t n) {
    chunks.push_back(n);
    return true;
  }));
  // Both the media and the callback may be left out; the project's media is then null in the
  // manifest.
  ASSERT_TRUE(writer->write_project(small_project("j2"), std::nullopt, {}));
  // Only the staging file exists until finish.
  EXPECT_FALSE(fs::exists(out));
  ASSERT_EQ(files_in(out.parent_path()).size(), 1u);
  EXPECT_TRUE(files_in(out.parent_path())[0].string().ends_with(".partial"));
  // finish adds the manifest, which is why it is the last entry, and puts the bundle at its final
  // name. The size it returns covers the whole file, the archive's directory included.
  auto bytes = writer->finish("1.2.3", 1700000000000);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, fs::file_size(out));
  EXPECT_EQ(chunks, (std::vector<std::uint64_t>{1048576, 1048576, 524288}));
  EXPECT_EQ(files_in(out.parent_path()), std::vector<fs::path>{"My projects.talvora"});

  // zipfile does not show every field, so the script also reads each entry's local header: the
  // version needed at byte 4, the flags at 6, the lengths of the name and the extra field at 26.
  // Media is stored as it is and always carries the ZIP64 extra (id 1, version 45), even at 2.5
  // MiB; records are deflated and need only version 20. Flag 0x800 marks a UTF-8 name and is set
  // just for names beyond ASCII. The fixed 1980 date keeps the time of export out of the entries.
  const std::string judged = python(R"(
import sys, zipfile, json, hashlib, struct
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
infos = z.infolist()
print([i.filename for i in infos])
for i in infos:
    assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time
    assert i.create_system == 3 and (i.external_attr >> 16) == 0o100644, (i.create_system, oct(i.external_attr >> 16))
    media = '/media/' in i.filename
    assert i.compress_type == (zipfile.ZIP_STORED if media else zipfile.ZIP_DEFLATED)
    with open(sys.argv[1], 'rb') as f:
        f.seek(i.header_offset)
        h = f.read(30)
        need = struct.unpack('<H', h[4:6])[0]
        flags = struct.unpack('<H', h[6:8])[0]
        n, e = struct.unpack('<HH', h[26:30])
        extra = f.read(n + e)[n:]
    assert need == (45 if media else 20), (i.filename, need)
    assert (b'\x01\x00' == extra[:2]) == media, (i.filename, extra[:4])
    assert bool(flags & 0x800) == any(ord(c) > 127 for c in i.filename)
m = json.loads(z.read('manifest.json'))
e = m['projects'][0]['media']
data = z.read(e['path'])
assert hashlib.sha256(data).hexdigest() == e['sha256'] and len(data) == e['bytes']
print(m['format'], m['format_version'], m['app_version'], e['file_name'], m['projects'][1]['media'])
)",
                                    {out.string()});
  // The second line is printed after every assertion in the script, so a failed one leaves it out
  // and this comparison fails too.
  EXPECT_EQ(judged,
            "['projects/j1/project.json', 'projects/j1/media/Interview_ part 1_.m4a', 'projects/j2/project.json', "
            "'manifest.json']\ntalvora-project-bundle 1 1.2.3 Interview_ part 1_.m4a None\n");
  auto unzip = talvora_offline_lib::util::run({.program = "unzip", .args = {"-t", out.string()}}, {.capture_stdout = true});
  ASSERT_TRUE(unzip);
  EXPECT_TRUE(unzip->status.success()) << unzip->stdout_data;

  // And our own reader opens it.
  auto opened = b::open_bundle(out);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->manifest.projects.size(), 2u);
  EXPECT_EQ(opened->manifest.projects[0].segment_count, 1u);
}

TEST_F(BundleWriterTest, UnfinishedWriterLeavesNothingAndAnOldBundleStays) {
  // 3 MiB is more than one piece, so stopping at the first callback leaves the media partly
  // written.
  const fs::path media = write_media("a.wav", 3 << 20);
  const fs::path out = dir_.path() / "out" / "keep.morvane";
  fs::create_directories(out.parent_path());
  std::ofstream(out) << "earlier bundle";
  {
    // The block ends the writer's life before the folder is looked at: its destructor is what
    // removes the staging file.
    auto writer = b::BundleWriter::create(out);
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_TRUE(writer->staging_path().filename().string().starts_with("keep.morvane."));
    // Returning false stops the export, which is reported as the plain error "cancelled".
    auto stopped = writer->write_project(small_project("j1"), media, [](std::uint64_t) { return false; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "cancelled");
  }
  // Neither opening a writer on an existing bundle nor giving up halfway may touch that bundle.
  EXPECT_EQ(files_in(out.parent_path()), std::vector<fs::path>{"keep.morvane"});
  EXPECT_EQ(talvora_test::read_file(out), "earlier bundle");

  auto unsafe = b::BundleWriter::create(out);
  ASSERT_TRUE(unsafe);
  // The job id becomes a folder name in the archive (projects/j1/...), so "../x" would give an
  // entry that climbs out of it. It is refused when the project is written, not when the writer is
  // created.
  EXPECT_EQ(unsafe->write_project(small_project("../x"), std::nullopt, {}).error(),
            "refusing to bundle unsafe job id: ../x");
  // A relative path is refused at once, as it would depend on the working folder.
  EXPECT_EQ(b::BundleWriter::create("bare.talvora").error(), "bundle file must be an absolute path: bare.talvora");
}

// Two writers for the same bundle name each stage into their own new file: neither truncates nor
// writes through what the other has written.
TEST_F(BundleWriterTest, StagingFilesAreNewAndOwnedByOneWriter) {
  const fs::path out = dir_.path() / "out" / "same.talvora";
  auto first = b::BundleWriter::create(out);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->write_project(small_project("j1"), std::nullopt, {}));
  // Opened while the first writer already holds a project in its staging file; with a shared
  // staging file, this would cut that project off.
  auto second = b::BundleWriter::create(out);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->staging_path(), second->staging_path());
  // The second writer is still open here and is never finished, so the bundle at the shared name
  // must be the first one's.
  ASSERT_TRUE(first->finish("1", 1));
  auto opened = b::open_bundle(out);
  ASSERT_TRUE(opened) << opened.error();
  auto record = opened->archive.locate("projects/j1/project.json");
  ASSERT_TRUE(record);
  // Finding the entry shows only that the directory lists it; reading it shows that its bytes are
  // intact as well.
  EXPECT_TRUE(opened->archive.read(*record, 1 << 20));
}

// A link someone placed at the bundle's name is not written through: the bundle takes the next
// free name and the link's target stays as it was.
TEST_F(BundleWriterTest, ABundleIsNeverWrittenThroughALinkAtItsName) {
  const fs::path target = dir_.path() / "private.key";
  std::ofstream(target) << "PRIVATE";
  const fs::path out = dir_.path() / "Week.talvora";
  // The link leads to an existing file, so writing through it would replace that file's content
  // without any error.
  fs::create_symlink(target, out);
  auto writer = b::BundleWriter::create(out);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_project(small_project("j1"), std::nullopt, {}));
  ASSERT_TRUE(writer->finish("1.2.3", 1700000000000));
  // The bundle can end up at another name than the one asked for, so a caller has to take the name
  // from final_path.
  EXPECT_EQ(writer->final_path(), dir_.path() / "Week (2).talvora");
  EXPECT_EQ(talvora_test::read_file(target), "PRIVATE");
  // is_symlink looks at the link itself, so this fails if the link was replaced by a bundle.
  EXPECT_TRUE(fs::is_symlink(out));
}

// Crafted archives, made with Python's zipfile: each is refused with a sentence, nothing is
// extracted and memory stays bounded (the 1 GB manifest stops at the cap).
TEST_F(BundleWriterTest, HostileArchivesAreRefusedWhenOpened) {
  const fs::path dir = dir_.path() / "crafted";
  fs::create_directories(dir);
  // The first three archives carry a good manifest, so only the odd entry can be the reason for
  // refusing them; it stands before the manifest in two and after it in the third. The link is an
  // ordinary entry whose Unix mode, 0120777, says symbolic link. In the duplicate archive the two
  // manifests disagree, so readers that pick the first or the last would see different bundles.
  // The large manifest is 1024 blocks of 1 MiB of blanks, which deflate to a small file.
  python(R"(
import sys, zipfile, os, json
d = sys.argv[1]
good = json.dumps({"format": "talvora-project-bundle", "format_version": 1})
def make(name, entries, link=None):
    with zipfile.ZipFile(os.path.join(d, name), 'w', zipfile.ZIP_DEFLATED) as z:
        for n, data in entries:
            z.writestr(n, data)
        if link:
            i = zipfile.ZipInfo(link)
            i.create_system = 3
            i.external_attr = (0o120777 << 16)
            z.writestr(i, '/etc/passwd')
import warnings; warnings.simplefilter('ignore')
make('dotdot.talvora', [('../evil.txt', 'x'), ('manifest.json', good)])
make('absolute.talvora', [('/tmp/evil.txt', 'x'), ('manifest.json', good)])
make('link.talvora', [('manifest.json', good)], link='projects/a/media/a.m4a')
make('duplicate.talvora', [('manifest.json', good), ('manifest.json', json.dumps({"format": "other", "format_version": 1}))])
with zipfile.ZipFile(os.path.join(d, 'bomb.talvora'), 'w', zipfile.ZIP_DEFLATED) as z:
    with z.open('manifest.json', 'w', force_zip64=True) as f:
        block = b' ' * (1 << 20)
        for _ in range(1024):
            f.write(block)
make('newer.talvora', [('manifest.json', json.dumps({"format": "talvora-project-bundle", "format_version": 2}))])
make('other.talvora', [('manifest.json', json.dumps({"format": "TALVORA-PROJECT-BUNDLE", "format_version": 1}))])
make('nomanifest.talvora', [('x.txt', 'x')])
open(os.path.join(d, 'text.talvora'), 'w').write('not a zip')
)",
         {dir.string()});
  // An archive that opens gives "opened", so a missing refusal fails the comparison with a
  // readable message.
  auto refused = [&](const std::string& name) {
    auto r = b::open_bundle(dir / name);
    return r ? std::string("opened") : r.error();
  };
  const std::string p = dir.string() + "/";
  // Faults in the archive's structure share one opening, with the path and the expected kind of
  // file, and end with the particular reason.
  EXPECT_EQ(refused("dotdot.talvora"),
            p + "dotdot.talvora is not a readable .ostrel bundle (expected a zip archive): refused entry name \"../evil.txt\"");
  EXPECT_EQ(refused("absolute.talvora"), p +
                                             "absolute.talvora is not a readable .ostrel bundle (expected a zip archive): "
                                             "refused entry name \"/tmp/evil.txt\"");
  EXPECT_EQ(refused("link.talvora"), p +
                                         "link.talvora is not a readable .ostrel bundle (expected a zip archive): link "
                                         "entry projects/a/media/a.m4a");
  EXPECT_EQ(refused("duplicate.talvora"), p +
                                              "duplicate.talvora is not a readable .ostrel bundle (expected a zip "
                                              "archive): duplicate entry name manifest.json");
  // The limit is 32 MiB, a small part of the 1 GiB the manifest would unpack to. The archive
  // itself is well formed, so the error names the step that failed and not an unreadable bundle.
  EXPECT_EQ(refused("bomb.talvora"), "read manifest.json: uncompressed size is over the limit of 33554432 bytes");
  EXPECT_EQ(refused("newer.talvora"), p +
                                          "newer.talvora was written by a newer version of Morvane (bundle format 2, "
                                          "this build reads up to 1). Update Morvane to import it.");
  // The letters match apart from their case, and that is enough to refuse the format.
  EXPECT_EQ(refused("other.talvora"),
            p + "other.talvora is not a Talvora project bundle (found format \"TALVORA-PROJECT-BUNDLE\")");
  EXPECT_EQ(refused("nomanifest.talvora"),
            "bundle has no manifest.json — this doesn't look like a Talvora bundle (No such file)");
  // What follows the opening is the zip reader's or the system's own wording, so for these two
  // only the start is fixed.
  EXPECT_TRUE(refused("text.talvora").starts_with(p + "text.talvora is not a readable .ostrel bundle (expected a zip archive): "));
  EXPECT_TRUE(refused("missing.talvora").starts_with("open " + p + "missing.talvora: "));
  // The archives lie in "crafted", so "../evil.txt" unpacked beside them would have landed here.
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
}

}  // namespace
