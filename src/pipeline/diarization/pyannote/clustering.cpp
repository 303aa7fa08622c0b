#include "pipeline/diarization/pyannote/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace talvora_offline_lib::pipeline::diarization::pyannote {

namespace {

constexpr float kEpsilon = 1.1920929e-7f;  // 2⁻²³
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// Sixteen partial sums, lane l taking the products k ≡ l (mod 16), then added pairwise in a fixed
// order (lane l + 8 into l, then l + 4, l + 2, l + 1). Every caller (pair distances, centre
// distances, norms) gets bit-identical sums for the same inputs, so a distance does not depend on
// which path computed it; the lanes map onto four 4-wide vector registers.
float dot(const float* a, const float* b, std::size_t n) {
  typedef float Vec4 __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = 16;
  Vec4 acc[4] = {};
  std::size_t k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    for (std::size_t v = 0; v < 4; ++v) {
      Vec4 x, y;
      std::memcpy(&x, a + k + 4 * v, sizeof x);
      std::memcpy(&y, b + k + 4 * v, sizeof y);
      acc[v] += x * y;
    }
  }
  float lanes[kLanes];
  std::memcpy(lanes, acc, sizeof lanes);
  for (std::size_t l = 0; k < n; ++k, ++l) lanes[l] += a[k] * b[k];
  for (std::size_t width = kLanes / 2; width > 0; width /= 2)
    for (std::size_t l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  return lanes[0];
}

float distance_from(float dot_ab, float sa, float sb) {
  const float den = std::sqrt(sa) * std::sqrt(sb);
  if (den < kEpsilon) return 1.0f;
  return 1.0f - dot_ab / den;
}

// The embeddings in one contiguous block with their squared norms.
struct Flat {
  std::size_t n = 0;
  std::size_t dim = 0;
  std::vector<float> values;
  std::vector<float> squared_norms;

  explicit Flat(const std::vector<std::vector<float>>& embeddings)
      : n(embeddings.size()), dim(embeddings.empty() ? 0 : embeddings.front().size()) {
    values.resize(n * dim);
    squared_norms.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Every embedding of a call has the same length; a shorter one reads as zero-padded.
      const auto& e = embeddings[i];
      std::copy_n(e.begin(), std::min(e.size(), dim), values.begin() + static_cast<std::ptrdiff_t>(i * dim));
      squared_norms[i] = dot(row(i), row(i), dim);
    }
  }
  const float* row(std::size_t i) const { return values.data() + i * dim; }
};

// The strict upper triangle of the symmetric distance matrix, row by row.
class Triangle {
 public:
  explicit Triangle(std::size_t n) : n_(n), values_(n < 2 ? 0 : n * (n - 1) / 2) {}
  // i < j.
  float& at(std::size_t i, std::size_t j) { return values_[row_base(i) + (j - i - 1)]; }
  float& either(std::size_t a, std::size_t b) { return a < b ? at(a, b) : at(b, a); }
  // row(i)[j - i - 1] is at(i, j).
  const float* row(std::size_t i) const { return values_.data() + row_base(i); }

 private:
  std::size_t row_base(std::size_t i) const { return i * (2 * n_ - i - 1) / 2; }
  std::size_t n_;
  std::vector<float> values_;
};

// Pairwise distances in blocks of rows, so each embedding of the inner loop is read from memory once
// per block rather than once per row.
void fill_distances(const Flat& flat, Triangle& d) {
  constexpr std::size_t kBlock = 32;
  for (std::size_t i0 = 0; i0 < flat.n; i0 += kBlock) {
    const std::size_t i1 = std::min(flat.n, i0 + kBlock);
    for (std::size_t j = i0 + 1; j < flat.n; ++j) {
      const float* b = flat.row(j);
      for (std::size_t i = i0; i < std::min(i1, j); ++i)
        d.at(i, j) = distance_from(dot(flat.row(i), b, flat.dim), flat.squared_norms[i], flat.squared_norms[j]);
    }
  }
}

// Labels numbered by first appearance.
void renumber(std::vector<std::int32_t>& labels) {
  std::vector<std::int32_t> number(labels.size(), -1);
  std::int32_t next = 0;
  for (std::int32_t& label : labels) {
    auto& n = number[static_cast<std::size_t>(label)];
    if (n < 0) n = next++;
    label = n;
  }
}

// Per cluster p: the nearest cluster q > p (the lowest q among equals) and its distance, or, when
// not `exact`, a lower bound on that distance.
struct Nearest {
  float distance = kInf;
  std::size_t other = kNone;
  bool exact = true;
};

class Agglomeration {
 public:
  Agglomeration(const Flat& flat, std::optional<std::size_t> limit, float threshold)
      : n_(flat.n), limit_(limit), threshold_(threshold), d_(flat.n), label_(flat.n), active_(flat.n, 1),
        count_(flat.n, 1), nearest_(flat.n), active_count_(flat.n) {
    fill_distances(flat, d_);
    std::iota(label_.begin(), label_.end(), 0);
    for (std::size_t p = 0; p < n_; ++p) recompute(p);
  }

  std::vector<std::int32_t> run() {
    for (;;) {
      const std::size_t p = closest_row();
      if (p == kNone) break;
      const bool forced = limit_ && active_count_ > *limit_;
      if (!forced && !(nearest_[p].distance < threshold_)) break;
      merge(p, nearest_[p].other);
    }
    return std::move(label_);
  }

 private:
  // The row holding the closest pair: the lowest row among the smallest bounds, made exact. A row
  // whose exact nearest distance is at least its bound cannot beat a row with a smaller bound, and
  // equal bounds go to the lower row as the pair order wants.
  std::size_t closest_row() {
    for (;;) {
      std::size_t best = kNone;
      float best_distance = kInf;
      for (std::size_t p = 0; p < n_; ++p)
        if (active_[p] && nearest_[p].distance < best_distance) {
          best_distance = nearest_[p].distance;
          best = p;
        }
      if (best == kNone || nearest_[best].exact) return best;
      recompute(best);
    }
  }

  void recompute(std::size_t p) {
    Nearest nearest;
    const float* row = d_.row(p);
    for (std::size_t q = p + 1; q < n_; ++q)
      if (active_[q] && row[q - p - 1] < nearest.distance) {
        nearest.distance = row[q - p - 1];
        nearest.other = q;
      }
    nearest_[p] = nearest;
  }

  // Cluster j joins cluster i (i < j); i's distances become the size-weighted averages.
  void merge(std::size_t i, std::size_t j) {
    for (auto& label : label_)
      if (static_cast<std::size_t>(label) == j) label = static_cast<std::int32_t>(i);
    const float ci = static_cast<float>(count_[i]);
    const float cj = static_cast<float>(count_[j]);
    active_[j] = 0;
    for (std::size_t p = 0; p < n_; ++p) {
      if (!active_[p] || p == i) continue;
      float& dip = d_.either(i, p);
      dip = (dip * ci + d_.either(j, p) * cj) / (ci + cj);
      if (p < i) update_below(p, i, j, dip);
      else if (p < j && nearest_[p].other == j) nearest_[p].exact = false;
    }
    count_[i] += count_[j];
    --active_count_;
    recompute(i);
  }

  // Row p < i after D[p][i] became `v` and D[p][j] went away.
  void update_below(std::size_t p, std::size_t i, std::size_t j, float v) {
    Nearest& r = nearest_[p];
    if (v < r.distance) {
      // Below the bound, so below every other entry of the row.
      r = {v, i, true};
    } else if (r.other == i || r.other == j) {
      // Equal to an exact minimum: the other entries before i are larger, so i is the first one.
      if (r.exact && v == r.distance) r.other = i;
      else r.exact = false;
    } else if (r.exact && v == r.distance && i < r.other) {
      r.other = i;
    }
  }

  std::size_t n_;
  std::optional<std::size_t> limit_;
  float threshold_;
  Triangle d_;
  std::vector<std::int32_t> label_;
  std::vector<std::uint8_t> active_;
  std::vector<std::size_t> count_;
  std::vector<Nearest> nearest_;
  std::size_t active_count_;
};

// Moves each embedding to its nearest normalised cluster centre; true when a label changed.
bool refine_once(const Flat& flat, std::vector<std::int32_t>& labels) {
  const std::size_t clusters = static_cast<std::size_t>(*std::max_element(labels.begin(), labels.end())) + 1;
  if (clusters < 2) return false;
  std::vector<float> centres(clusters * flat.dim, 0.0f);
  std::vector<std::size_t> counts(clusters, 0);
  for (std::size_t e = 0; e < flat.n; ++e) {
    const auto c = static_cast<std::size_t>(labels[e]);
    float* centre = centres.data() + c * flat.dim;
    const float* x = flat.row(e);
    for (std::size_t k = 0; k < flat.dim; ++k) centre[k] += x[k];
    ++counts[c];
  }
  std::vector<float> centre_norms(clusters);
  for (std::size_t c = 0; c < clusters; ++c) {
    float* centre = centres.data() + c * flat.dim;
    const float norm = std::sqrt(dot(centre, centre, flat.dim));
    if (norm > kEpsilon)
      for (std::size_t k = 0; k < flat.dim; ++k) centre[k] /= norm;
    centre_norms[c] = dot(centre, centre, flat.dim);
  }
  bool changed = false;
  for (std::size_t e = 0; e < flat.n; ++e) {
    const float* x = flat.row(e);
    float best_distance = kInf;
    std::size_t best = kNone;
    for (std::size_t c = 0; c < clusters; ++c) {
      if (counts[c] == 0) continue;
      const float d = distance_from(dot(x, centres.data() + c * flat.dim, flat.dim), flat.squared_norms[e], centre_norms[c]);
      if (d < best_distance) {
        best_distance = d;
        best = c;
      }
    }
    if (best != kNone && static_cast<std::int32_t>(best) != labels[e]) {
      labels[e] = static_cast<std::int32_t>(best);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

float dot_f32(std::span<const float> a, std::span<const float> b) {
  return dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  return distance_from(dot(a.data(), b.data(), n), dot(a.data(), a.data(), n), dot(b.data(), b.data(), n));
}

std::vector<std::int32_t> agglomerative_cluster(const std::vector<std::vector<float>>& embeddings,
                                                std::optional<std::size_t> limit, float threshold) {
  if (embeddings.empty()) return {};
  if (embeddings.size() == 1) return {0};
  const Flat flat(embeddings);
  std::vector<std::int32_t> labels = Agglomeration(flat, limit, threshold).run();
  renumber(labels);
  if (flat.n > 2)
    for (int pass = 0; pass < kRefinementPasses && refine_once(flat, labels); ++pass) {
    }
  renumber(labels);
  return labels;
}

std::vector<std::int32_t> cluster_or_enumerate(const std::vector<std::vector<float>>& embeddings,
                                               std::optional<std::uint32_t> max_speakers) {
  if (!max_speakers) return agglomerative_cluster(embeddings, std::nullopt, kClusterThreshold);
  const std::size_t n = embeddings.size();
  if (n == 0) return {};
  const std::size_t wanted = std::max<std::size_t>(*max_speakers, 1);
  if (wanted < n) return agglomerative_cluster(embeddings, wanted, -1.0f);
  std::vector<std::int32_t> labels(n);
  std::iota(labels.begin(), labels.end(), 0);
  return labels;
}

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
