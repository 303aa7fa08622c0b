/*
 * Decodes encoder frames into tokens greedily, then turns token ids into text. greedy_tdt asks the
 * joint network for scores at a frame, picks the best token and duration, lets a hotword boost
 * change the text piece, and uses the duration to find the next frame. The recurrent state and the
 * previous token change only when a text piece is emitted. text_pass takes the result, drops
 * marker pieces and settles the spaces on which group_piece_words later splits.
 */
#include "pipeline/stt/parakeet/tdt.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "util/text.hpp"

namespace talvora_offline_lib::pipeline::stt::parakeet {
namespace {

// First maximum wins; a NaN never does. `begin` when the range is empty.
std::size_t argmax(std::span<const float> s, std::size_t begin, std::size_t end) {
  std::size_t best = begin;
  float best_value = -std::numeric_limits<float>::infinity();
  for (std::size_t i = begin; i < end; ++i) {
    if (s[i] > best_value) {
      best_value = s[i];
      best = i;
    }
  }
  return best;
}

// Subtracting the maximum makes the largest exponent 0, so large scores cannot overflow exp.
float softmax_probability(std::span<const float> scores, std::size_t token) {
  float m = -std::numeric_limits<float>::infinity();
  for (float v : scores)
    if (v > m) m = v;
  float sum = 0.0f;
  for (float v : scores) sum += std::exp(v - m);
  return std::exp(scores[token] - m) / sum;
}

bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Alphabetic characters at the end of `s`, counted up to 2.
int trailing_letters(std::string_view s) {
  int n = 0;
  while (!s.empty() && n < 2) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a two-byte letter
    // counts once.
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    if (!util::text::is_alphabetic(util::text::first_code_point(s.substr(i)).cp)) break;
    ++n;
    s.remove_suffix(s.size() - i);
  }
  return n;
}

void replace_word_marks(std::string& piece) {
  static constexpr std::string_view kMark = "\xE2\x96\x81";  // U+2581
  for (std::size_t at = piece.find(kMark); at != std::string::npos; at = piece.find(kMark, at + 1))
    piece.replace(at, kMark.size(), " ");
}

}  // namespace

Result<std::vector<EmittedToken>> greedy_tdt(const EncoderFrames& encoder, std::uint32_t blank_id, JointNetwork& joint,
                                             const HotwordBoost* boost) {
  std::vector<EmittedToken> emitted;
  if (encoder.dim == 0 || encoder.values.size() != encoder.dim * encoder.frames)
    return err(fmt::format("reshape frame: {} encoder values do not make {} frames of {}", encoder.values.size(),
                           encoder.frames, encoder.dim));
  const std::size_t V = blank_id;
  std::vector<float> frame(encoder.dim);
  std::vector<float> s1(kStateSize, 0.0f), s2(kStateSize, 0.0f);
  std::int32_t previous = static_cast<std::int32_t>(blank_id);
  std::uint32_t matcher = 0;
  std::size_t at_frame = 0;

  std::size_t t = 0;
  while (t < encoder.frames) {
    // One frame's values lie encoder.frames apart in the [dim][frames] layout, so they are
    // gathered into a contiguous vector.
    for (std::size_t d = 0; d < encoder.dim; ++d) frame[d] = encoder.values[d * encoder.frames + t];
    const std::span<const float> scores = TRY(joint.step(frame, previous, s1, s2));
    if (scores.size() < V + 1)
      return err(
          fmt::format("decoder output: {} scores, expected at least {} (the pieces and blank)", scores.size(), V + 1));

    std::size_t token = argmax(scores, 0, V + 1);
    // With V = 4, indices 0 to 3 are pieces, 4 is blank and durations start at 5; a best duration
    // score at index 7 means 2 frames. Without duration scores the result is 0.
    const std::size_t dur = scores.size() > V + 1 ? argmax(scores, V + 1, scores.size()) - (V + 1) : 0;
    const bool blank = token == V;
    if (!blank) {
      if (boost) {
        // The boost sees only the V piece scores and runs only after a non-blank choice, so it
        // never turns a blank into text.
        token = TRY(boost_choose(*boost, matcher, scores.first(V), static_cast<std::uint32_t>(token)));
        matcher = boost_advance(*boost, matcher, static_cast<std::uint32_t>(token));
      }
      s1 = TRY(joint.next_state(1));
      s2 = TRY(joint.next_state(2));
      // Covers pieces and blank but not durations, and belongs to the token finally chosen, even
      // if the boost replaced the network's pick.
      const float confidence = softmax_probability(scores.first(V + 1), token);
      emitted.push_back(EmittedToken{static_cast<std::uint32_t>(token), t, dur, confidence});
      previous = static_cast<std::int32_t>(token);
      ++at_frame;
    }

    std::size_t advance = 0;
    // With duration 0 a blank still moves 1 frame, or the same inputs would repeat forever, while
    // a text piece stays for another token until 10 have come from this frame.
    if (dur > 0) {
      advance = dur;
    } else if (blank || at_frame >= kMaxTokensPerFrame) {
      advance = 1;
    }
    if (advance != 0) at_frame = 0;
    t += advance;
  }
  return emitted;
}

std::vector<ParakeetToken> text_pass(std::span<const EmittedToken> emitted, std::span<const std::string> vocabulary) {
  std::vector<ParakeetToken> out;
  std::string running;
  for (const EmittedToken& e : emitted) {
    if (e.id >= vocabulary.size()) continue;
    std::string piece = vocabulary[e.id];
    if (piece != "<unk>" && piece.starts_with('<') && piece.ends_with('>')) continue;
    replace_word_marks(piece);
    if (!running.empty() && !piece.starts_with(' ') && all_ascii_digits(piece)) {
      // `is` then `5` becomes `is 5`, and a following `0` joins on as `50` because the text now
      // ends in a digit. A single letter stays attached, as in `B2`, unless it is `a`.
      const int letters = trailing_letters(running);
      if (letters >= 2 || (letters == 1 && running.back() == 'a')) piece.insert(piece.begin(), ' ');
    }
    running += piece;
    out.push_back(ParakeetToken{std::move(piece), e.frame, e.duration, e.confidence});
  }
  return out;
}

}  // namespace talvora_offline_lib::pipeline::stt::parakeet
