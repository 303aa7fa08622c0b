// Speaker clustering: the choice between threshold, count and enumeration, the merge and numbering
// rules, and equality with a direct full-matrix agglomeration on random inputs.
#include "pipeline/diarization/pyannote/clustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace talvora_offline_lib::pipeline::diarization::pyannote {
namespace {

using Embeddings = std::vector<std::vector<float>>;
using Labels = std::vector<std::int32_t>;

// A unit vector at `degrees` in the first two dimensions of a 4-dimensional space.
std::vector<float> at_angle(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f, 0.0f};
}

TEST(ClusterOrEnumerate, ThresholdCountOrOneSpeakerPerRun) {
  const std::vector<float> x{1, 0, 0, 0}, y{0, 1, 0, 0}, zero{0, 0, 0, 0};
  // Five runs: two voices near x, two near y, and one whose nearest cluster (the y pair, 0.88 on
  // average) is still beyond the free threshold.
  const Embeddings five{at_angle(0), at_angle(90), at_angle(5), at_angle(95), {-0.3f, 0.1f, 0.9f, 0.0f}};
  struct Case {
    const char* what;
    Embeddings embeddings;
    std::optional<std::uint32_t> max_speakers;
    Labels labels;
  };
  const Case cases[] = {
      {"nothing, free", {}, std::nullopt, {}},
      {"nothing, counted", {}, 3u, {}},
      {"one", {x}, std::nullopt, {0}},
      {"two identical: merged", {x, x}, std::nullopt, {0, 0}},
      {"two orthogonal: distance 1 stays apart", {x, y}, std::nullopt, {0, 1}},
      {"below the threshold merges", {at_angle(0), at_angle(30)}, std::nullopt, {0, 0}},
      {"two zero vectors are at distance 1", {zero, zero}, std::nullopt, {0, 1}},
      // The zero vector stays out of the merge, but is equally far (1.0) from every centre, so the
      // refinement hands it to the first one.
      {"a zero vector among three", {x, zero, x}, std::nullopt, {0, 0, 0}},
      {"free count: three voices", five, std::nullopt, {0, 1, 0, 1, 2}},
      {"max 0 means one speaker", five, 0u, {0, 0, 0, 0, 0}},
      {"max 2 stops at two clusters", five, 2u, {0, 1, 0, 1, 1}},
      {"max above the count enumerates", {x, x, x}, 5u, {0, 1, 2}},
      {"max equal to the count enumerates", {x, x, x}, 3u, {0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(cluster_or_enumerate(c.embeddings, c.max_speakers), c.labels) << c.what;
}

TEST(AgglomerativeCluster, TiesMergeTheLowestPairAndLabelsNumberByFirstAppearance) {
  // A–B and B–C are exactly equally close; A–B merges first. With a threshold just above that
  // distance, C (0.65 from the merged pair) stays apart; had B–C merged first, A would be alone.
  const Embeddings abc{{1, 0, 0, 0}, {1, 1, 0, 0}, {0, 1, 0, 0}};
  const float ab = cosine_distance(abc[0], abc[1]);
  ASSERT_EQ(ab, cosine_distance(abc[1], abc[2]));
  EXPECT_EQ(agglomerative_cluster(abc, std::nullopt, std::nextafter(ab, 1.0f)), (Labels{0, 0, 1}));
  // The surviving cluster keeps the lower number ([0, 0, 2, 2]), then numbering by first
  // appearance.
  const Embeddings pairs{at_angle(0), at_angle(1), at_angle(90), at_angle(91)};
  EXPECT_EQ(agglomerative_cluster(pairs, std::nullopt, 0.5f), (Labels{0, 0, 1, 1}));
  const Embeddings late_first{at_angle(90), at_angle(0), at_angle(1), at_angle(91)};
  EXPECT_EQ(agglomerative_cluster(late_first, std::nullopt, 0.5f), (Labels{0, 1, 1, 0}));
}

TEST(CosineDistance, ZeroVectorsAndOpposites) {
  const std::vector<float> a{3, 4}, b{-3, -4}, zero{0, 0};
  EXPECT_FLOAT_EQ(cosine_distance(a, a), 0.0f);
  EXPECT_FLOAT_EQ(cosine_distance(a, b), 2.0f);
  EXPECT_EQ(cosine_distance(a, zero), 1.0f);
  EXPECT_EQ(cosine_distance(zero, zero), 1.0f);
}

// The clustering as a full n × n matrix, rescanned for the closest pair before every merge.
Labels direct_agglomeration(const Embeddings& e, std::optional<std::size_t> limit, float threshold) {
  const std::size_t n = e.size();
  if (n == 0) return {};
  if (n == 1) return {0};
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> d(n, std::vector<float>(n, inf));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) d[i][j] = d[j][i] = cosine_distance(e[i], e[j]);
  Labels label(n);
  std::vector<bool> active(n, true);
  std::vector<std::size_t> count(n, 1);
  for (std::size_t i = 0; i < n; ++i) label[i] = static_cast<std::int32_t>(i);
  std::size_t active_count = n;
  for (;;) {
    float best = inf;
    std::size_t bi = n, bj = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (!active[i]) continue;
      for (std::size_t j = i + 1; j < n; ++j)
        if (active[j] && d[i][j] < best) best = d[i][j], bi = i, bj = j;
    }
    if (bi == n) break;
    const bool forced = limit && active_count > *limit;
    if (!forced && best >= threshold) break;
    for (auto& l : label)
      if (l == static_cast<std::int32_t>(bj)) l = static_cast<std::int32_t>(bi);
    const float ci = static_cast<float>(count[bi]), cj = static_cast<float>(count[bj]);
    for (std::size_t p = 0; p < n; ++p) {
      if (!active[p] || p == bi || p == bj) continue;
      d[bi][p] = d[p][bi] = (d[bi][p] * ci + d[bj][p] * cj) / (ci + cj);
    }
    count[bi] += count[bj];
    active[bj] = false;
    --active_count;
  }
  auto renumber = [&] {
    std::vector<std::int32_t> number(n, -1);
    std::int32_t next = 0;
    for (auto& l : label) {
      if (number[static_cast<std::size_t>(l)] < 0) number[static_cast<std::size_t>(l)] = next++;
      l = number[static_cast<std::size_t>(l)];
    }
  };
  renumber();
  for (int pass = 0; n > 2 && pass < 5; ++pass) {
    const std::size_t k = static_cast<std::size_t>(*std::max_element(label.begin(), label.end())) + 1;
    if (k < 2) break;
    std::vector<std::vector<float>> centre(k, std::vector<float>(e[0].size(), 0.0f));
    std::vector<std::size_t> members(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t x = 0; x < e[i].size(); ++x) centre[static_cast<std::size_t>(label[i])][x] += e[i][x];
      ++members[static_cast<std::size_t>(label[i])];
    }
    for (auto& c : centre) {
      const float norm = std::sqrt(dot_f32(c, c));
      if (norm > 1.1920929e-7f)
        for (float& v : c) v /= norm;
    }
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      float best = inf;
      std::size_t winner = k;
      for (std::size_t c = 0; c < k; ++c) {
        if (members[c] == 0) continue;
        const float dist = cosine_distance(e[i], centre[c]);
        if (dist < best) best = dist, winner = c;
      }
      if (winner != k && static_cast<std::int32_t>(winner) != label[i]) label[i] = static_cast<std::int32_t>(winner), changed = true;
    }
    if (!changed) break;
  }
  renumber();
  return label;
}

// Random embeddings around a few centres. `grid` > 0 rounds every value to multiples of 1/grid, which
// makes many distances exactly equal, so the tie rules decide the merges.
Embeddings random_embeddings(std::uint32_t seed, std::size_t n, std::size_t dim, int grid) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t voices = 1 + rng() % 5;
  Embeddings centres(voices, std::vector<float>(dim));
  for (auto& c : centres)
    for (float& v : c) v = normal(rng);
  const float spread = 0.2f + 0.2f * static_cast<float>(rng() % 5);
  Embeddings e(n, std::vector<float>(dim));
  for (auto& x : e) {
    const auto& c = centres[rng() % voices];
    for (std::size_t k = 0; k < dim; ++k) {
      x[k] = c[k] + spread * normal(rng);
      if (grid > 0) x[k] = std::round(x[k] * static_cast<float>(grid)) / static_cast<float>(grid);
    }
  }
  if (n > 3 && rng() % 3 == 0) e[rng() % n].assign(dim, 0.0f);  // now and then a silent run
  return e;
}

TEST(AgglomerativeCluster, EqualsTheDirectFullMatrixAlgorithm) {
  struct Case {
    std::uint32_t seed;
    std::size_t n;
    std::size_t dim;
    int grid;
  };
  const Case cases[] = {
      {1, 3, 4, 0},    {2, 8, 4, 1},    {3, 17, 8, 0},   {4, 25, 3, 1},   {5, 40, 16, 0},  {6, 40, 2, 2},
      {7, 60, 256, 0}, {8, 64, 6, 1},   {9, 90, 32, 0},  {10, 90, 3, 1},  {11, 120, 8, 2}, {12, 150, 64, 0},
      {13, 33, 2, 1},  {14, 70, 5, 3},  {15, 200, 16, 0}, {16, 47, 1, 1},
  };
  for (const auto& c : cases) {
    const auto e = random_embeddings(c.seed, c.n, c.dim, c.grid);
    struct Setting {
      std::optional<std::size_t> limit;
      float threshold;
    };
    const Setting settings[] = {
        {std::nullopt, kClusterThreshold}, {std::nullopt, 0.3f}, {std::nullopt, 1.5f}, {1, -1.0f}, {2, -1.0f},
        {c.n / 3 + 1, -1.0f}, {c.n / 2, 0.4f},
    };
    for (const auto& s : settings) {
      const auto expected = direct_agglomeration(e, s.limit, s.threshold);
      ASSERT_EQ(agglomerative_cluster(e, s.limit, s.threshold), expected)
          << "seed " << c.seed << " n " << c.n << " limit " << (s.limit ? std::to_string(*s.limit) : "none")
          << " threshold " << s.threshold;
    }
  }
}

}  // namespace
}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
