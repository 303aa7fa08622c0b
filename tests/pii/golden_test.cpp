// The shared cases of tests/fixtures/pii/golden.json: the norm of a written form, the word tokens
// of a text, and the occurrences the sweep finds. The front end's copy of these rules reads the
// same file, so both sides give the same marks for the same text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "pii/normalize.hpp"
#include "pii/registry_ops.hpp"
#include "pii/sweep.hpp"
#include "support/test_support.hpp"

namespace {

namespace pii = talvora_offline_lib::pii;
using Json = nlohmann::json;

// Each call reads and parses the file afresh and returns the document by value, so a test must
// hold the result for as long as it uses references into it.
Json golden() { return Json::parse(talvora_test::read_file(talvora_test::fixture("pii/golden.json"))); }

TEST(PiiGolden, NormsOfWrittenForms) {
  // This copies the list out of the temporary document, which is gone at the end of the statement.
  const Json cases = golden().at("normalize");
  // Without this check an empty list would let the loop below pass with nothing tested.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    EXPECT_EQ(pii::normalize_surface(c.at(0).get<std::string>()), c.at(1).get<std::string>()) << c.dump();
  }
}

TEST(PiiGolden, WordTokensWithUtf16Offsets) {
  // The whole document is kept in a local because the loop walks a reference into it; looping over
  // a part of the temporary could leave that reference dangling.
  const Json all = golden();
  for (const auto& c : all.at("tokenize")) {
    Json got = Json::array();
    // Each token becomes a [text, start, end] triple, the shape of the fixture, so one comparison
    // covers number, order and offsets.
    for (const auto& t : pii::tokenize_words(c.at("text").get<std::string>())) got.push_back(Json::array({t.text, t.start, t.end}));
    EXPECT_EQ(got, c.at("tokens")) << c.at("text").get<std::string>();
  }
}

TEST(PiiGolden, SweepOccurrences) {
  const Json all = golden();
  for (const auto& c : all.at("sweep")) {
    std::vector<pii::PiiEntity> entities;
    for (const auto& e : c.at("entities")) {
      pii::PiiEntity entity;
      entity.id = e.at(0).get<std::string>();
      entity.category = pii::PiiCategory::person;
      // The third element is optional, and its presence is tested first because at(2) throws on a
      // shorter array.
      entity.status = e.size() > 2 && e.at(2) == "excluded" ? pii::EntityStatus::excluded : pii::EntityStatus::coded;
      for (const auto& f : e.at(1)) entity.variants.push_back(*pii::make_variant(f.get<std::string>(), pii::EntitySource::manual));
      entity.canonical = e.at(1).at(0).get<std::string>();
      entities.push_back(std::move(entity));
    }
    std::vector<pii::OccurrenceOverride> overrides;
    for (const auto& o : c.value("overrides", Json::array())) {
      // Any decision text other than "exclude" counts as include here.
      overrides.push_back({1, o.at(0).get<std::string>(), o.at(1).get<std::string>(), o.at(2).get<std::int64_t>(),
                           o.at(3) == "exclude" ? pii::OverrideDecision::exclude : pii::OverrideDecision::include});
    }
    Json got = Json::array();
    for (const auto& o : pii::sweep_segment(pii::build_sweep_index(entities), c.at("text").get<std::string>(), overrides)) {
      // An occurrence is flattened to id:surface@start-end/confidence#ordinal, with a trailing "+"
      // if accepted, so a mismatch prints readably.
      got.push_back(o.entity_id + ":" + o.surface + "@" + std::to_string(o.start) + "-" + std::to_string(o.end) + "/" +
                    std::string(pii::confidence_name(o.confidence)) + "#" + std::to_string(o.ordinal) + (o.accepted ? "+" : ""));
    }
    EXPECT_EQ(got, c.at("occurrences")) << c.at("text").get<std::string>();
  }
}

}  // namespace
