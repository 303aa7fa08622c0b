#include "pipeline/chunk_transcribe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "jobs/resources.hpp"
#include "pipeline/chunk_windows.hpp"
#include "pipeline/voice_feed.hpp"
#include "pipeline/stt/hallucination_filter.hpp"
#include "pipeline/stt/whisper/decode.hpp"
#include "util/text.hpp"
#include "pipeline/stt/tuning.hpp"
#include "pipeline/text_rules.hpp"
#include "util/log.hpp"
#include "util/outside_path.hpp"
#include "util/panic.hpp"

namespace talvora_offline_lib::pipeline {
namespace {

constexpr std::string_view kChunkTarget = "talvora_offline_lib::pipeline::chunk_transcribe";
constexpr double kRate = 16000.0;
constexpr double kMinHeardSeconds = 1.0;

void shift(std::vector<stt::TranscribedChunk>& segments, double offset) {
  for (auto& segment : segments) {
    segment.start += offset;
    segment.end += offset;
    for (auto& w : segment.words) {
      w.start += offset;
      w.end += offset;
    }
  }
}

std::string joined_text(const std::vector<stt::TranscribedChunk>& segments) {
  std::string text;
  for (const auto& segment : segments) append_with_space(text, util::text::trim(segment.text));
  return text;
}

double sort_key(const stt::TranscribedChunk& segment) {
  if (segment.words.empty()) return segment.start;
  double key = segment.words.front().start;
  for (const auto& w : segment.words) key = std::min(key, w.start);
  return key;
}

Result<ChunkResult> decode_interval(const JobEngineLease& lease, std::span<const float> samples, double start,
                                    double end, const stt::whisper::LanguageHints& hints, const stt::DecodeHint& hint,
                                    std::optional<std::int32_t> threads, bool background, const EngineProfile& profile,
                                    const stt::DecodeWatch& watch = {}) {
  const std::span<const float> slice = samples_of(samples, start, end);
  if (slice.empty()) {
    // Nothing to hear: no segments, and the language stays what the job already expects.
    const std::string language =
        profile.carry_language ? stt::whisper::incumbent_language(hints).value_or("auto") : std::string("auto");
    return ChunkResult{{}, language};
  }
  stt::SttTranscript t =
      TRY(lease.stt().transcribe_resident(lease.model_id(), lease.model_path(), std::vector<float>(slice.begin(), slice.end()),
                                          hints, threads, hint, background, watch));
  shift(t.chunks, start);
  return ChunkResult{std::move(t.chunks), std::move(t.language)};
}

// Whisper sometimes starts writing only seconds into a chunk although VAD heard speech before the
// first word. The opening is decoded on its own, and what it adds that the first pass did not
// already say is merged in.
Result<void> recover_skipped_opening(const JobEngineLease& lease, std::span<const float> samples,
                                     const AsrChunk& chunk, std::span<const VadSpan> speech_spans,
                                     const stt::whisper::LanguageHints& hints, const stt::DecodeHint& hint,
                                     std::optional<std::int32_t> threads, bool background,
                                     const EngineProfile& profile, ChunkResult& first) {
  std::optional<double> first_word;
  for (const auto& segment : first.segments)
    for (const auto& w : segment.words) first_word = first_word ? std::min(*first_word, w.start) : w.start;
  if (!first_word) return {};
  const double window_start = chunk.start;
  const double window_end = std::min(*first_word, chunk.end);
  if (!(window_end - window_start > 0.0)) return {};

  double heard = 0.0;
  for (const VadSpan& span : speech_spans)
    heard += std::max(0.0, std::min(span.end, window_end) - std::max(span.start, window_start));
  if (heard < kMinHeardSeconds) return {};

  stt::whisper::LanguageHints again = hints;
  again.previous = first.language;
  ChunkResult opening = TRY(decode_interval(lease, samples, window_start, window_end, again, hint, threads, background,
                                            profile));

  const std::string reference = stt::normalize_for_hallucination_match(joined_text(first.segments));
  std::vector<stt::TranscribedChunk> kept;
  for (auto& segment : opening.segments) {
    const std::string normalized = stt::normalize_for_hallucination_match(segment.text);
    if (normalized.empty() || reference.find(normalized) != std::string::npos) continue;
    kept.push_back(std::move(segment));
  }
  if (kept.empty()) return {};
  TLOG_INFO(kChunkTarget, "re-decoded an opening the first pass skipped", {"chunk_start_s", chunk.start},
            {"chunk_end_s", chunk.end}, {"span_start_s", window_start}, {"span_end_s", window_end},
            {"n_segments", kept.size()});
  for (auto& segment : kept) first.segments.push_back(std::move(segment));
  std::stable_sort(first.segments.begin(), first.segments.end(),
                   [](const auto& a, const auto& b) { return sort_key(a) < sort_key(b); });
  return {};
}

}  // namespace

bool is_parakeet_model(std::string_view model_id) {
  return model_id.size() >= 9 && model_id.starts_with("parakeet-");
}

EngineProfile engine_profile_for(std::string_view model_id) {
  if (is_parakeet_model(model_id)) return EngineProfile{true, false, false, false};
  return EngineProfile{false, true, true, true};
}

bool recover_skipped_speech_enabled() { return stt::tuning::read_switch("TALVORA_RECOVER_SKIPPED_SPEECH", true); }

bool join_chunk_windows_enabled() { return stt::tuning::read_switch("TALVORA_JOIN_CHUNKS", true); }

namespace {

// The windows of one run, decoded in order. Holds what passes from window to window: the chunks
// done, the first part of a chunk cut across two windows, and (in the caller's `hints`) the language.
class WindowRun {
 public:
  WindowRun(const JobEngineLease& lease, const ChunkRun& run, stt::whisper::LanguageHints& hints)
      : lease_(lease), run_(run), hints_(hints), join_(run.profile.join_windows && join_chunk_windows_enabled()),
        recover_(run.profile.recover_skipped_openings && recover_skipped_speech_enabled()) {}

  bool joins() const { return join_; }
  // Ends the run: the progress goes to the whole (the last chunks may have been counted against a
  // total guessed while the scan still ran), and the chunks handed out come back.
  std::vector<ChunkTranscript>& finish() {
    if (!out_.empty()) report(static_cast<double>(out_.size()), static_cast<double>(out_.size()));
    return out_;
  }

  // The first part of a chunk cut across two windows, held until its second part is heard.
  struct OpenChunk {
    std::vector<stt::TranscribedChunk> segments;
    bool decode_alone = false;
  };

  // Where the run stands before a window, so that windows decoded from a plan that later audio
  // changed can be taken back.
  struct Mark {
    std::size_t done = 0;
    std::optional<OpenChunk> carried;
    stt::whisper::LanguageHints hints;
  };
  Mark mark() const { return Mark{out_.size(), carried_, hints_}; }
  void rewind(const Mark& m) {
    out_.resize(m.done);
    carried_ = m.carried;
    hints_ = m.hints;
  }

  // What a joined window's one engine call heard: its segments handed to the pieces, and the language.
  struct Heard {
    std::vector<std::vector<stt::TranscribedChunk>> per_piece;
    std::string language;
  };

  // The chunks of the window that end in it: what progress counts for the window.
  static double closing_count(const ChunkWindow& window) {
    return static_cast<double>(
        std::count_if(window.pieces.begin(), window.pieces.end(), [](const WindowPiece& p) { return p.closes; }));
  }

  const stt::whisper::LanguageHints& hints() const { return hints_; }

  // A joined window's engine call alone, with `hints` as the language carried into it. Touches
  // nothing of the run's state, so windows can be heard side by side.
  Result<Heard> listen(const ChunkWindow& window, const stt::whisper::LanguageHints& hints,
                       std::optional<std::int32_t> threads, const stt::DecodeWatch& watch) const {
    Heard heard{std::vector<std::vector<stt::TranscribedChunk>>(window.pieces.size()), {}};
    std::vector<float> audio = window_samples(run_.samples, window);
    if (audio.empty()) {
      // Nothing to hear: no segments, and the language stays what the job already expects.
      heard.language = stt::whisper::incumbent_language(hints).value_or("auto");
      return heard;
    }
    stt::SttTranscript t = TRY(lease_.stt().transcribe_resident(lease_.model_id(), lease_.model_path(), std::move(audio),
                                                                 hints, threads, run_.hint, run_.background, watch));
    heard.per_piece = split_window_segments(std::move(t.chunks), window);
    heard.language = std::move(t.language);
    return heard;
  }

  // A window of one chunk, not joined with others: decoded through transcribe_chunks. `total`: the
  // chunk count the progress is told (an estimate while the chunks are still found). `threads`: the
  // window's thread count, instead of the run's.
  Status decode_one_chunk(const ChunkWindow& window, std::span<const AsrChunk> chunks,
                          std::span<const VadSpan> speech, double total, std::optional<std::int32_t> threads) {
    if (run_.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
    const double done = static_cast<double>(out_.size());
    const double count = closing_count(window);
    const stt::DecodeWatch watch{[&](double fraction) { report(done + fraction * count, total); },
                                 [&] { return run_.cancel.is_cancelled(); }};
    const auto window_began = std::chrono::steady_clock::now();
    const std::size_t index = window.pieces.front().chunk;
    std::vector<std::pair<std::size_t, ChunkResult>> results;
    results.emplace_back(index, TRY(transcribe_chunks(lease_, run_.samples, chunks[index], speech, hints_, run_.hint,
                                                      threads, run_.background, run_.profile, watch)));
    return hand_out(window, chunks, std::move(results), total, window_began);
  }

  // A joined window's pieces once heard: the pieces that read alike decoded again on their own, a
  // skipped opening recovered, a chunk cut across two windows carried to the next, and the chunks
  // that end here handed out.
  Status take(const ChunkWindow& window, std::span<const AsrChunk> chunks, std::span<const VadSpan> speech,
              double total, std::optional<std::int32_t> threads, Heard heard,
              std::chrono::steady_clock::time_point window_began) {
    std::vector<std::vector<stt::TranscribedChunk>>& per_piece = heard.per_piece;
    const std::string& language = heard.language;
    std::vector<std::pair<std::size_t, ChunkResult>> results;
    const std::vector<bool> alone = pieces_reading_alike(per_piece);
    if (std::find(alone.begin(), alone.end(), true) != alone.end())
      TLOG_INFO(kChunkTarget, "pieces of one window read the same; decoding them on their own",
                {"window_start_s", window.pieces.front().source_start}, {"n_pieces", window.pieces.size()},
                {"n_alone", static_cast<std::size_t>(std::count(alone.begin(), alone.end(), true))});
    for (std::size_t p = 0; p < window.pieces.size(); ++p) {
      const WindowPiece& piece = window.pieces[p];
      const AsrChunk& chunk = chunks[piece.chunk];
      std::vector<stt::TranscribedChunk> segments;
      bool decode_alone = alone[p];
      if (!piece.opens && carried_) {
        segments = std::move(carried_->segments);
        decode_alone = decode_alone || carried_->decode_alone;
        carried_.reset();
      }
      for (auto& segment : per_piece[p]) segments.push_back(std::move(segment));
      if (!piece.closes) {
        carried_ = OpenChunk{std::move(segments), decode_alone};
        continue;
      }
      if (decode_alone) {
        const stt::DecodeWatch stop_only{{}, [&] { return run_.cancel.is_cancelled(); }};
        results.emplace_back(piece.chunk, TRY(transcribe_chunks(lease_, run_.samples, chunk, speech, hints_, run_.hint,
                                                                threads, run_.background, run_.profile, stop_only)));
        continue;
      }
      ChunkResult result{std::move(segments), language};
      if (recover_)
        TRY(recover_skipped_opening(lease_, run_.samples, chunk, speech, hints_, run_.hint, threads, run_.background,
                                    run_.profile, result));
      results.emplace_back(piece.chunk, std::move(result));
    }
    return hand_out(window, chunks, std::move(results), total, window_began);
  }

  // Progress for a window heard ahead of the one being taken in: only the window next in line
  // reports its share, counted from the chunks handed out before it.
  void set_front(std::size_t seq, double count, double total) {
    std::lock_guard lock(progress_mutex_);
    front_ = Front{seq, static_cast<double>(out_.size()), count, total};
  }
  void report_front(std::size_t seq, double fraction) {
    std::lock_guard lock(progress_mutex_);
    if (front_ && front_->seq == seq) report_locked(front_->done + fraction * front_->count, front_->total);
  }

 private:
  Status hand_out(const ChunkWindow& window, std::span<const AsrChunk> chunks,
                  std::vector<std::pair<std::size_t, ChunkResult>> results, double total,
                  std::chrono::steady_clock::time_point window_began) {
    TLOG_DEBUG(kChunkTarget, "recognition window done", {"start_s", window.pieces.front().source_start},
               {"length_s", window.length}, {"n_pieces", window.pieces.size()},
               {"ms", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - window_began).count()});
    for (auto& [index, result] : results) {
      out_.push_back(assemble_chunk_transcript(std::move(result), chunks[index], run_.profile, hints_));
      report(static_cast<double>(out_.size()), total);
      // Looked at after every chunk, so a stop between the chunks of one window ends the run there.
      if (run_.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
    }
    return {};
  }

  // The figure only rises: a window's decode reports up to its last chunk before the chunks are
  // handed out one by one.
  void report(double done, double total) {
    std::lock_guard lock(progress_mutex_);
    report_locked(done, total);
  }
  void report_locked(double done, double total) {
    if (!run_.progress) return;
    const double fraction = total > 0.0 ? std::min(done / total, 1.0) : 1.0;
    if (!(fraction > shown_)) return;
    shown_ = fraction;
    run_.progress(fraction);
  }

  const JobEngineLease& lease_;
  const ChunkRun& run_;
  stt::whisper::LanguageHints& hints_;
  const bool join_;
  const bool recover_;
  std::optional<OpenChunk> carried_;
  std::vector<ChunkTranscript> out_;
  struct Front {
    std::size_t seq = 0;
    double done = 0.0;
    double count = 0.0;
    double total = 0.0;
  };
  std::mutex progress_mutex_;  // windows heard side by side report from their own threads
  std::optional<Front> front_;
  double shown_ = -1.0;
};

}  // namespace

std::optional<std::int32_t> threads_beside_scan(std::optional<std::int32_t> threads) {
  return std::max(stt::whisper::decode_thread_count(threads) - 1, 1);
}

WindowShare window_share(int threads, std::uintmax_t model_bytes, bool background, std::uint64_t available_mib) {
  const int all = std::max(threads, 1);
  if (background || !side_by_side_windows_enabled()) return {1, all, 1};
  int most = kMaxWindowsAtOnce;
  if (model_bytes >= kOneWindowModelBytes) most = 1;
  else if (model_bytes >= kTwoWindowModelBytes) most = 2;
  if (available_mib > 0)
    most = std::clamp(static_cast<int>(std::min<std::uint64_t>(available_mib / kWindowStateMemoryMib, 1'000)), 1, most);
  const int ways = std::clamp(all / kSideBySideThreads, 1, std::min(kMaxSideBySideWindows, most));
  return {ways, all / ways, most};
}

std::size_t expected_window_count(std::span<const ChunkWindow> planned, std::size_t settled, double heard_s,
                                  double duration_s) {
  settled = std::min(settled, planned.size());
  const WindowPiece* last = settled > 0 ? &planned[settled - 1].pieces.back() : nullptr;
  const double through = last ? last->source_start + last->length : 0.0;
  const double pace = through > 0.0 ? through / static_cast<double>(settled) : kMaxWindowSeconds;
  const double rest = std::clamp((duration_s - heard_s) / pace, 0.0, 1e6);
  return planned.size() + static_cast<std::size_t>(std::llround(rest));
}

int windows_at_once(std::size_t expected, int ways, int most) {
  const std::size_t n = std::min<std::size_t>(expected, 1'000);
  const auto w = static_cast<std::size_t>(std::max(ways, 1));
  if (n <= w) return static_cast<int>(std::max<std::size_t>(n, 1));
  const std::size_t rounds = n / w;
  const std::size_t each = (n + rounds - 1) / rounds;
  return static_cast<int>(std::clamp<std::size_t>(each, w, static_cast<std::size_t>(std::max(most, ways))));
}

bool side_by_side_windows_enabled() { return stt::tuning::read_switch("TALVORA_SIDE_BY_SIDE_WINDOWS", true); }

std::vector<int> window_thread_shares(int threads, std::size_t windows, int most) {
  const int n = static_cast<int>(std::min<std::size_t>(windows, 1'000));
  std::vector<int> shares(static_cast<std::size_t>(n), 1);
  if (n == 0) return shares;
  const int all = std::max(threads, n);
  for (int i = 0; i < n; ++i)
    shares[static_cast<std::size_t>(i)] = std::max(std::min(all / n + (n - 1 - i < all % n ? 1 : 0), most), 1);
  return shares;
}

int window_start_threads(int share, int threads, std::size_t unstarted, std::size_t running) {
  const int least = std::max(share, 1);
  if (unstarted == 0 || running <= unstarted) return least;
  const int each = static_cast<int>(static_cast<std::size_t>(std::max(threads, 1)) / unstarted);
  return std::max(least, std::min(kTailWindowThreads, each));
}

namespace {

// At most this many windows heard and not yet taken in: room for a round of windows to finish
// while the first of them is still heard.
constexpr std::size_t kMaxWindowsAhead = 2 * kMaxSideBySideWindows;
static_assert(kMaxWindowsAhead >= static_cast<std::size_t>(kMaxWindowsAtOnce));
// How far past a window's end the scan must have heard before the window is heard ahead of being
// settled: a chunk's longest run, its closing pause and the pads.
constexpr double kEarlyLeadSeconds = kMaxChunkSeconds + 2.0 * kMaxMergePauseSeconds + 2.0;

// Where a window ends on the recording.
double window_end(const ChunkWindow& window) {
  const WindowPiece& last = window.pieces.back();
  return last.source_start + last.length;
}

// Windows heard ahead of the one the run takes in next, in window order. With one way each window is
// heard on the run's own thread when it starts; with more, each is heard on a thread of its own
// (started for it and ended with it, so that no OpenMP team outlives the run) with its share of the
// run's threads. Once the scan has ended the shares follow the windows still being heard: the
// run's threads are split among them before each of their encoder passes and decoder steps, the
// spare ones to the latest, so that the threads a finished window leaves are taken up at once and
// go first to the windows with the most still to hear (a window begins with its encoder pass, which
// gains the most from more threads).
// A window begins with the language carried as it stands then; when it is taken in, one whose
// language decision the windows before it changed is heard again.
class WindowsAhead {
 public:
  // `after_side_by_side` runs once every window's thread has ended, when any window had one.
  WindowsAhead(WindowRun& run, const ChunkRun& chunk_run, WindowShare share, std::function<void()> after_side_by_side)
      : run_(run), chunk_run_(chunk_run), share_(share), after_side_by_side_(std::move(after_side_by_side)) {}
  ~WindowsAhead() {
    drop_from(0);
    if (spawned_ && after_side_by_side_) after_side_by_side_();
  }
  WindowsAhead(const WindowsAhead&) = delete;
  WindowsAhead& operator=(const WindowsAhead&) = delete;

  std::size_t size() const { return ahead_.size(); }
  const ChunkWindow& window(std::size_t i) const { return ahead_[i]->window; }
  const std::vector<AsrChunk>& chunks(std::size_t i) const { return ahead_[i]->chunks; }

  // How many windows may be heard at once when the recording is expected to hold `expected`: never
  // more ways than windows, so that a short recording keeps all of the run's threads for its one
  // window, and more than the ways where that spares a last round of few windows.
  int ways(std::size_t expected) const { return windows_at_once(expected, share_.ways, share_.most); }
  // Whether another window may start now: side by side the windows share the run's threads, less
  // one for the voice detector's scan while it runs. A window never starts on fewer threads than
  // its share: when windows took two threads each, one of three taking the scan's thread back, or
  // a fourth started on one thread beside the scan that took its second one after, made the
  // 5-minute benchmark file slower.
  // `unstarted`: the windows of the whole recording's plan not yet started, this one among them (0
  // while the scan runs).
  bool can_start(bool scanning, std::size_t expected, std::size_t unstarted) const {
    const int at_once = ways(expected);
    if (at_once == 1) return running() == 0;
    const std::size_t n = running();
    if (static_cast<int>(n) >= at_once) return false;
    const int all = budget(scanning);
    // More windows at once than threads: once every thread has its window, each further one starts
    // on one thread beside them, the processors shared.
    if (at_once > share_.ways && static_cast<int>(n) >= all) return true;
    const int needs = window_start_threads(per_window(expected), all, scanning ? 0 : unstarted, n);
    // While the scan runs every window keeps its share; after it the new window, the latest, would
    // get the spare threads.
    const int gets = scanning ? all / static_cast<int>(n + 1) : window_thread_shares(all, n + 1, all).back();
    return gets >= needs;
  }
  std::size_t running() const {
    std::size_t n = 0;
    for (const auto& a : ahead_)
      if (!a->done.load(std::memory_order_acquire)) ++n;
    return n;
  }
  bool front_ready() const { return !ahead_.empty() && ahead_.front()->done.load(std::memory_order_acquire); }
  std::size_t finished_count() const { return finished_.load(std::memory_order_acquire); }

  // Starts hearing `window` (whose pieces index `chunks`); `scanning`: the scan still runs;
  // `expected`: the windows the recording is expected to hold.
  void start(const ChunkWindow& window, std::vector<AsrChunk> chunks, bool scanning, std::size_t expected) {
    auto a = std::make_unique<Ahead>();
    a->window = window;
    a->chunks = std::move(chunks);
    a->hints = run_.hints();
    a->seq = next_seq_++;
    a->began = std::chrono::steady_clock::now();
    const bool alone = ways(expected) == 1;
    if (alone) {
      a->threads = scanning ? threads_beside_scan(chunk_run_.threads) : chunk_run_.threads;
    } else {
      a->threads = per_window(expected);
    }
    Ahead* raw = a.get();
    const bool front = ahead_.empty();
    ahead_.push_back(std::move(a));
    if (front) run_.set_front(raw->seq, WindowRun::closing_count(raw->window), total_);
    watch_for(*raw, !alone);
    if (!alone) {
      std::lock_guard lock(mutex_);
      live_.push_back(raw);
      share_out();
      raw->threads = raw->share.load(std::memory_order_relaxed);
    }
    auto hear = [this, raw] {
      try {
        raw->heard = run_.listen(raw->window, raw->hints, raw->threads, raw->watch);
      } catch (const std::exception& e) {
        raw->heard = err(fmt::format("recognition window: {}", e.what()));
      } catch (...) {
        raw->heard = err(std::string("recognition window: unknown failure"));
      }
      finish(*raw);
    };
    if (alone) {
      hear();
      return;
    }
    try {
      raw->thread = std::thread([hear] {
        util::name_current_thread(kWindowThreadName);
        hear();
      });
      spawned_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: the window is heard here, as with one way.
      hear();
    }
  }

  // The progress total the windows report against (an estimate while the scan runs).
  void set_total(double total) { total_ = total; }

  // Whether the scan still runs; its thread goes to the windows once it ends.
  void set_scanning(bool scanning) {
    std::lock_guard lock(mutex_);
    if (scanning_ == scanning) return;
    scanning_ = scanning;
    share_out();
  }

  // Waits for the first window and takes it in against the run's `chunks` and `speech`.
  Status take_front(std::span<const AsrChunk> chunks, std::span<const VadSpan> speech, double total) {
    Ahead& a = *ahead_.front();
    wait_done(a);
    Result<WindowRun::Heard> heard = std::move(a.heard);
    if (!heard) {
      drop_from(0);
      return err(heard.error());
    }
    if (!stt::whisper::decision_holds(a.hints, run_.hints(), heard->language)) {
      TLOG_DEBUG(kChunkTarget,
                 "a window heard ahead began from a language the windows before it changed; hearing it again",
                 {"start_s", a.window.pieces.front().source_start});
      heard = run_.listen(a.window, run_.hints(), a.threads, a.watch);
      if (!heard) {
        drop_from(0);
        return err(heard.error());
      }
    }
    const ChunkWindow window = a.window;
    const std::optional<std::int32_t> threads = a.threads;
    const auto began = a.began;
    ahead_.pop_front();
    const Status taken = run_.take(window, chunks, speech, total, threads, std::move(*heard), began);
    if (!ahead_.empty())
      run_.set_front(ahead_.front()->seq, WindowRun::closing_count(ahead_.front()->window), total);
    return taken;
  }

  // Waits until a window still heard finishes or 50 ms pass (the caller then asks the run's token).
  void wait_any(std::size_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return finished_count() != seen; });
  }

  // Stops the windows from `i` on, waits for them and forgets them.
  void drop_from(std::size_t i) {
    for (std::size_t j = i; j < ahead_.size(); ++j) ahead_[j]->dropped.store(true, std::memory_order_release);
    while (ahead_.size() > i) {
      wait_done(*ahead_.back());
      ahead_.pop_back();
    }
  }

 private:
  struct Ahead {
    ChunkWindow window;
    std::vector<AsrChunk> chunks;
    stt::whisper::LanguageHints hints;
    std::optional<std::int32_t> threads;
    std::size_t seq = 0;
    std::chrono::steady_clock::time_point began;
    stt::DecodeWatch watch;
    Result<WindowRun::Heard> heard = err(std::string("not heard"));
    std::atomic<bool> done{false};
    std::atomic<bool> dropped{false};  // its result is no longer wanted: the decode stops
    std::atomic<int> share{0};         // threads for its next computation, side by side
    std::thread thread;
  };

  int budget(bool scanning) const { return std::max(share_.ways * share_.threads - (scanning ? 1 : 0), 1); }
  int per_window(std::size_t expected) const { return std::max(share_.ways * share_.threads / ways(expected), 1); }
  // Splits the budget among the windows being heard, in window order; the caller holds mutex_.
  // While the scan runs no window gets more than its share: the thread the scan leaves over,
  // given to the earliest window (when windows took two threads each), made the 5-minute benchmark
  // file slower.
  void share_out() {
    const int all = budget(scanning_);
    const std::vector<int> shares = window_thread_shares(all, live_.size(), scanning_ ? share_.threads : all);
    for (std::size_t i = 0; i < live_.size(); ++i) live_[i]->share.store(shares[i], std::memory_order_relaxed);
  }

  void watch_for(Ahead& a, bool shared) {
    const std::size_t seq = a.seq;
    a.watch = stt::DecodeWatch{[this, seq](double fraction) { run_.report_front(seq, fraction); },
                               [this, &a] {
                                 return chunk_run_.cancel.is_cancelled() || a.dropped.load(std::memory_order_acquire);
                               }};
    if (shared) a.watch.threads = [&a] { return a.share.load(std::memory_order_relaxed); };
  }
  void finish(Ahead& a) {
    {
      std::lock_guard lock(mutex_);
      a.done.store(true, std::memory_order_release);
      finished_.fetch_add(1, std::memory_order_acq_rel);
      live_.erase(std::remove(live_.begin(), live_.end(), &a), live_.end());
      share_out();
    }
    changed_.notify_all();
  }
  static void wait_done(Ahead& a) {
    if (a.thread.joinable()) a.thread.join();
  }

  WindowRun& run_;
  const ChunkRun& chunk_run_;
  const WindowShare share_;
  const std::function<void()> after_side_by_side_;
  double total_ = 0.0;
  bool spawned_ = false;
  std::size_t next_seq_ = 0;
  std::deque<std::unique_ptr<Ahead>> ahead_;
  std::mutex mutex_;
  std::vector<Ahead*> live_;  // side by side and still being heard, in window order (under mutex_)
  bool scanning_ = true;      // under mutex_; set_scanning tells it before each pass starts windows
  std::condition_variable changed_;
  std::atomic<std::size_t> finished_{0};
};

// The model's size is looked at in the models folder, which may lie on a mount that stopped
// answering: the look waits with the run's token.
Result<WindowShare> share_for(const ChunkRun& run, const JobEngineLease& lease, bool joins) {
  if (!joins) return WindowShare{1, stt::whisper::decode_thread_count(run.threads)};
  const auto state = TRY(util::outside::stat(lease.model_path().string(), run.cancel, util::runtime::kNoDeadline));
  const std::uint64_t bytes = state && state->is_regular() ? state->size : 0;
  return window_share(stt::whisper::decode_thread_count(run.threads), bytes, run.background,
                      jobs::default_resource_probe().probe_system_resources().avail_mem_mib);
}

// The windows, heard as soon as they are settled and as many at once as the share allows, taken in
// in order. With a scan (`run.feed`) each pass plans the windows from what it has heard and hears
// those that are settled; each pass (the last one plans the whole recording) checks the windows taken
// in or heard so far against its plan, and from the first that differs (a window heard early that
// later audio changed; the settle rule itself should never let one change) the run goes back and
// hears them again. Without one, `run.chunks` are planned once.
Result<std::vector<ChunkTranscript>> run_windows(WindowRun& windows, const ChunkRun& run, WindowShare share,
                                                 const JobEngineLease& lease) {
  const double max_window = windows.joins() ? kMaxWindowSeconds : 0.0;
  const double pad = vad_pad_seconds();
  std::vector<ChunkWindow> decoded;
  std::vector<std::vector<AsrChunk>> decoded_chunks;  // the chunks each decoded window holds
  std::vector<WindowRun::Mark> marks;
  auto chunks_of = [](const ChunkWindow& window, std::span<const AsrChunk> chunks) {
    std::vector<AsrChunk> held;
    for (const WindowPiece& piece : window.pieces) held.push_back(chunks[piece.chunk]);
    return held;
  };
  // Windows heard side by side leave a decoding state each; the engine keeps one.
  WindowsAhead ahead(windows, run, share, [&lease] { lease.stt().trim_idle_decode_states(1); });

  VoiceFeed::Heard heard;
  VoicePlan plan;
  if (!run.feed) {
    heard.finished = true;
    plan.speech.assign(run.speech_spans.begin(), run.speech_spans.end());
    plan.chunks.assign(run.chunks.begin(), run.chunks.end());
    plan.windows = plan_chunk_windows(run.chunks, max_window, run.speech_spans, run.samples);
  }
  std::size_t seen = 0;  // decodes finished when the last pass looked
  auto stopped = [&] { return run.cancel.is_cancelled() || ahead.finished_count() != seen; };
  bool planned_whole = false;  // the plan covers the whole scan
  for (bool first = true;; first = false) {
    if (run.feed) {
      const std::size_t have = heard.probabilities.size();
      heard = run.feed->wait_beyond(have, stopped);
      seen = ahead.finished_count();
      if (run.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
      if (heard.error) return err(*heard.error);
      if (first || heard.probabilities.size() != have || (heard.finished && !planned_whole)) {
        plan = plan_voice(heard.probabilities, run.duration_s, pad, max_window, run.samples);
        planned_whole = heard.finished;
      }
    } else {
      seen = ahead.finished_count();
      if (run.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
    }
    std::size_t same = 0;
    while (same < decoded.size() && same < plan.windows.size() && decoded[same] == plan.windows[same] &&
           decoded_chunks[same] == chunks_of(plan.windows[same], plan.chunks))
      ++same;
    if (same < decoded.size()) {
      TLOG_WARN(kChunkTarget, "recognition windows changed as the voice detector heard more; decoding them again",
                {"window", same}, {"decoded", decoded.size()});
      ahead.drop_from(0);
      windows.rewind(marks[same]);
      decoded.resize(same);
      decoded_chunks.resize(same);
    } else {
      for (std::size_t i = 0; i < ahead.size(); ++i) {
        const std::size_t w = decoded.size() + i;
        if (w < plan.windows.size() && ahead.window(i) == plan.windows[w] &&
            ahead.chunks(i) == chunks_of(plan.windows[w], plan.chunks))
          continue;
        TLOG_DEBUG(kChunkTarget, "windows being heard changed as the voice detector heard more; hearing them again",
                   {"window", w}, {"decoded", decoded.size()});
        ahead.drop_from(i);
        break;
      }
    }
    const std::size_t settled = settled_windows(plan, heard.seconds(), heard.finished, run.settle_horizon_s);
    // Until the scan ends the chunk count is a guess from the share of the recording heard.
    double total = static_cast<double>(plan.chunks.size());
    if (!heard.finished && heard.seconds() > 0.0)
      total = std::max(total, total * run.duration_s / heard.seconds());
    ahead.set_total(total);
    const bool scanning = run.feed && !run.feed->finished();
    ahead.set_scanning(scanning);
    for (;;) {
      if (ahead.front_ready()) {
        marks.resize(decoded.size() + 1);
        marks[decoded.size()] = windows.mark();
        decoded.push_back(ahead.window(0));
        decoded_chunks.push_back(ahead.chunks(0));
        TRY(ahead.take_front(plan.chunks, plan.speech, total));
        continue;
      }
      const std::size_t next = decoded.size() + ahead.size();
      // While the scan runs the windows to come are guessed from those settled so far.
      const std::size_t expected =
          scanning ? expected_window_count(plan.windows, settled, heard.seconds(), run.duration_s)
                   : plan.windows.size();
      // A window not yet settled is heard early once the scan has heard a chunk's length past it:
      // later audio seldom changes it then, and each later plan checks it as any other.
      const double lead = std::min(kEarlyLeadSeconds, run.settle_horizon_s);
      const bool early = scanning && windows.joins() && next >= settled && next < plan.windows.size() &&
                         heard.seconds() >= window_end(plan.windows[next]) + lead;
      const std::size_t unstarted = heard.finished && next < plan.windows.size() ? plan.windows.size() - next : 0;
      if ((next < settled || early) && ahead.can_start(scanning, expected, unstarted) &&
          ahead.size() < kMaxWindowsAhead) {
        if (run.cancel.is_cancelled()) return err(std::string(stt::kDecodeStopped));
        if (!windows.joins()) {
          // A window of one chunk each: decoded on the run's thread, as transcribe_chunks decodes a chunk.
          marks.resize(next + 1);
          marks[next] = windows.mark();
          TRY(windows.decode_one_chunk(plan.windows[next], plan.chunks, plan.speech, total,
                                       scanning ? threads_beside_scan(run.threads) : run.threads));
          decoded.push_back(plan.windows[next]);
          decoded_chunks.push_back(chunks_of(plan.windows[next], plan.chunks));
          continue;
        }
        ahead.start(plan.windows[next], chunks_of(plan.windows[next], plan.chunks), scanning, expected);
        continue;
      }
      break;
    }
    if (heard.finished) {
      if (ahead.size() == 0 && decoded.size() >= plan.windows.size()) return std::move(windows.finish());
      ahead.wait_any(seen);
    }
  }
}

}  // namespace

Result<std::vector<ChunkTranscript>> transcribe_chunk_run(const JobEngineLease& lease, const ChunkRun& run,
                                                          stt::whisper::LanguageHints& hints) {
  WindowRun windows(lease, run, hints);
  const WindowShare share = TRY(share_for(run, lease, windows.joins()));
  return run_windows(windows, run, share, lease);
}

Result<AcquiredEngine> acquire_job_engine(const std::shared_ptr<stt::SttState>& stt, const std::string& model_id,
                                          const std::filesystem::path& model_path, std::uint32_t threads,
                                          const stt::LoadLimits& limits) {
  stt::SttState::JobEngineLease hold = stt->hold_engine(model_id, model_path);
  // On failure `hold` goes out of scope here and takes the job's claim off the list again.
  const bool already_resident =
      TRY(stt->load_speech_model(std::max<std::uint32_t>(threads, 1), model_id, model_path, limits));
  return AcquiredEngine{JobEngineLease(stt, model_id, model_path, std::move(hold)), already_resident};
}

std::span<const float> samples_of(std::span<const float> samples, double start, double end) {
  const double n = static_cast<double>(samples.size());
  auto index = [&](double v) -> std::size_t {
    if (!(v > 0.0)) return 0;
    if (v >= n) return samples.size();
    return static_cast<std::size_t>(v);
  };
  const std::size_t first = index(std::floor(start * kRate));
  const std::size_t last = index(std::ceil(end * kRate));
  if (first >= last) return {};
  return samples.subspan(first, last - first);
}

Result<ChunkResult> transcribe_chunks(const JobEngineLease& lease, std::span<const float> samples,
                                      const AsrChunk& chunk, std::span<const VadSpan> speech_spans,
                                      const stt::whisper::LanguageHints& hints, const stt::DecodeHint& hint,
                                      std::optional<std::int32_t> threads, bool background,
                                      const EngineProfile& profile, const stt::DecodeWatch& watch) {
  ChunkResult result =
      TRY(decode_interval(lease, samples, chunk.start, chunk.end, hints, hint, threads, background, profile, watch));
  if (profile.recover_skipped_openings && recover_skipped_speech_enabled())
    TRY(recover_skipped_opening(lease, samples, chunk, speech_spans, hints, hint, threads, background, profile,
                                result));
  return result;
}

ChunkTranscript assemble_chunk_transcript(ChunkResult result, const AsrChunk& chunk, const EngineProfile& profile,
                                          stt::whisper::LanguageHints& hints) {
  if (profile.carry_language) hints.previous = result.language;
  ChunkTranscript out;
  out.text = joined_text(result.segments);
  for (const auto& segment : result.segments) out.words.insert(out.words.end(), segment.words.begin(), segment.words.end());
  out.segments = std::move(result.segments);
  out.language = std::move(result.language);
  out.asr_chunk = chunk;
  return out;
}

}  // namespace talvora_offline_lib::pipeline
