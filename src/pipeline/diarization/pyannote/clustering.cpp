#include "pipeline/diarization/pyannote/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talvora_offline_lib::pipeline::diarization::pyannote {

namespace {

float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  float dot = 0, sa = 0, sb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    dot += a[k] * b[k];
    sa += a[k] * a[k];
    sb += b[k] * b[k];
  }
  const float den = std::sqrt(sa) * std::sqrt(sb);
  return den < 1.1920929e-7f ? 1.0f : 1.0f - dot / den;
}

// Average linkage down to `limit` clusters or until the closest pair is `threshold` apart.
std::vector<std::int32_t> agglomerate(const std::vector<std::vector<float>>& e, std::optional<std::size_t> limit,
                                      float threshold) {
  const std::size_t n = e.size();
  std::vector<std::size_t> label(n), count(n, 1);
  std::vector<bool> active(n, true);
  std::vector<float> d(n * n, std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < n; ++i) {
    label[i] = i;
    for (std::size_t j = i + 1; j < n; ++j) d[i * n + j] = d[j * n + i] = cosine_distance(e[i], e[j]);
  }
  std::size_t clusters = n;
  while (true) {
    float best = std::numeric_limits<float>::infinity();
    std::size_t bi = n, bj = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (!active[i]) continue;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (active[j] && d[i * n + j] < best) best = d[i * n + j], bi = i, bj = j;
      }
    }
    const bool forced = limit && clusters > *limit;
    if (bi == n || (!forced && best >= threshold)) break;
    for (auto& l : label) {
      if (l == bj) l = bi;
    }
    for (std::size_t p = 0; p < n; ++p) {
      if (!active[p] || p == bi || p == bj) continue;
      const float v = (d[bi * n + p] * float(count[bi]) + d[bj * n + p] * float(count[bj])) / float(count[bi] + count[bj]);
      d[bi * n + p] = d[p * n + bi] = v;
    }
    count[bi] += count[bj];
    active[bj] = false;
    --clusters;
  }
  std::vector<std::int32_t> out(n);
  std::vector<std::int32_t> number(n, -1);
  std::int32_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (number[label[i]] < 0) number[label[i]] = next++;
    out[i] = number[label[i]];
  }
  return out;
}

}  // namespace

std::vector<std::int32_t> cluster_or_enumerate(const std::vector<std::vector<float>>& embeddings,
                                               std::optional<std::uint32_t> max_speakers) {
  if (!max_speakers) return agglomerate(embeddings, std::nullopt, 0.85f);
  const std::size_t d = std::max<std::uint32_t>(*max_speakers, 1);
  if (d < embeddings.size()) return agglomerate(embeddings, d, -1.0f);
  std::vector<std::int32_t> out(embeddings.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int32_t>(i);
  return out;
}

}  // namespace talvora_offline_lib::pipeline::diarization::pyannote
