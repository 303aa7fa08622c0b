// Meeting detection's cost: one detection tick (the /proc scan, the sound server's recording streams,
// the extension status files and the decision) against the bare minimum it cannot avoid, one /proc
// listing plus one source-output query on an open connection, measured in the same run. A private
// PulseAudio daemon serves both when pulseaudio is installed; otherwise both query a server that is
// not there.
#include <dirent.h>
#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "meeting/detection.hpp"
#include "platform/meeting_probe.hpp"
#include "util/process.hpp"

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class Quiet final : public tl::meeting::DetectionOutput {
 public:
  void emit_state(const tl::meeting::MeetingStatePayload&) override {}
  void show_popup() override {}
  void hide_popup() override {}
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::size_t bare_proc_listing() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] >= '0' && e->d_name[0] <= '9';
  ::closedir(d);
  return n;
}

// One connection kept open, as the probe keeps its own.
struct BareQuery {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "bench");
  bool ok = false;
  BareQuery() {
    pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (true) {
      auto s = pa_context_get_state(ctx);
      if (s == PA_CONTEXT_READY) { ok = true; break; }
      if (!PA_CONTEXT_IS_GOOD(s)) break;
      pa_mainloop_iterate(loop, 1, nullptr);
    }
  }
  ~BareQuery() {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(loop);
  }
  void query() {
    if (!ok) return;
    int count = 0;
    pa_operation* op = pa_context_get_source_output_info_list(
        ctx, [](pa_context*, const pa_source_output_info* i, int, void* c) { *static_cast<int*>(c) += i != nullptr; },
        &count);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_mainloop_iterate(loop, 1, nullptr);
    pa_operation_unref(op);
  }
};

// Wall and CPU seconds, summed over the calls of `f`.
struct Totals {
  double wall = 0;
  double cpu = 0;
  int rounds = 0;
  template <typename F>
  void add(int n, F&& f) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    for (int i = 0; i < n; ++i) f();
    cpu += cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    rounds += n;
  }
  double wall_each() const { return wall / rounds; }
  double cpu_each() const { return cpu / rounds; }
};

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("talvora-meeting-bench-{}", ::getpid());
  fs::create_directories(dir / "rt");
  fs::permissions(dir, fs::perms::owner_all);
  fs::permissions(dir / "rt", fs::perms::owner_all);
  std::optional<tl::util::Child> daemon, recorder;
  if (auto pulse = tl::util::find_program("pulseaudio")) {
    const auto socket = dir / "native";
    auto started = tl::util::spawn(
        {.program = pulse->string(),
         .args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes", "-L",
                  "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1", "-L",
                  "module-null-sink sink_name=out", "-L",
                  "module-pipe-source source_name=mic file=" + (dir / "mic.fifo").string() +
                      " format=s16le rate=16000 channels=1"},
         .env = {{"HOME", dir.string()}, {"XDG_RUNTIME_DIR", (dir / "rt").string()}},
         .stderr_mode = tl::util::Stdio::null});
    if (started) {
      daemon.emplace(std::move(*started));
      for (int i = 0; i < 100 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
      ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
      if (auto parecord = tl::util::find_program("parecord")) {
        fs::copy_file(*parecord, dir / "zoom");
        if (auto r = tl::util::spawn({.program = (dir / "zoom").string(),
                                      .args = {"--record", "--device=mic", "--raw", "/dev/null"},
                                      .stderr_mode = tl::util::Stdio::null}))
          recorder.emplace(std::move(*r));
        std::this_thread::sleep_for(500ms);
      }
    }
  }

  tl::meeting::RefreshInputs inputs;
  inputs.support_dir = dir;
  tl::meeting::MeetingDetection detection(std::make_shared<tl::meeting::DetectionState>(),
                                          tl::platform::make_meeting_probe(), std::make_shared<Quiet>(), inputs);
  BareQuery bare;
  constexpr int kRounds = 1000;
  constexpr int kBlock = 20;
  // Warm both: the probe connects on first use, as the bare query did above.
  detection.tick();
  bare.query();

  // The three are measured in alternating blocks, so a change of load during the run weighs on all
  // three alike.
  Totals full, steady, reference;
  for (int block = 0; block < kRounds / kBlock; ++block) {
    full.add(kBlock, [&] {
      detection.scan_processes();
      detection.detect_apps_using_mic_or_camera();
      detection.refresh();
    });
    steady.add(kBlock, [&] {
      detection.detect_apps_using_mic_or_camera();
      detection.refresh();
    });
    reference.add(kBlock, [&] {
      (void)bare_proc_listing();
      bare.query();
    });
  }
  // At two ticks a second the scan runs on every fourth tick.
  const double tick_cpu = (full.cpu_each() + 3 * steady.cpu_each()) / 4;
  fmt::print("sound server: {}\n", daemon ? "private PulseAudio" : "none");
  fmt::print("processes in /proc: {}\n", bare_proc_listing());
  fmt::print("detection tick with /proc scan: {:.3f} ms wall, {:.3f} ms CPU\n", full.wall_each() * 1e3,
             full.cpu_each() * 1e3);
  fmt::print("detection tick between scans:   {:.3f} ms wall, {:.3f} ms CPU\n", steady.wall_each() * 1e3,
             steady.cpu_each() * 1e3);
  fmt::print("bare /proc listing + one source-output query: {:.3f} ms wall, {:.3f} ms CPU\n",
             reference.wall_each() * 1e3, reference.cpu_each() * 1e3);
  fmt::print("ratio (tick with scan / reference, wall): {:.2f}x (target <= 1.5x)\n",
             full.wall_each() / reference.wall_each());
  fmt::print("ratio (average tick / reference, wall): {:.2f}x\n",
             ((full.wall_each() + 3 * steady.wall_each()) / 4) / reference.wall_each());
  fmt::print("CPU at two ticks a second: {:.3f} % of one core (target < 1 %)\n", tick_cpu * 2 * 100);

  recorder.reset();
  daemon.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
