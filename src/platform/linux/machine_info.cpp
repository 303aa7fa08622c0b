// Machine facts on Linux: /proc/cpuinfo and the CPU topology in /sys for the processors,
// /proc/meminfo for memory, /sys/class/power_supply for mains and battery, hwmon for fans.
#include "platform/machine_info.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace talvora_offline_lib::platform {
namespace {

// Spaces, tabs and line ends around the values of /proc and /sys files.
constexpr std::string_view kLineSpace = " \t\r\n";

namespace fs = std::filesystem;

// Reads until the stream ends, because /proc and /sys files do not report a usable size. An empty
// file gives an empty string; nullopt means it could not be opened.
std::optional<std::string> read_text(const fs::path& p) {
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The whole trimmed text must be a decimal number: "42\n" gives 42, while "", "-1", "12 kB" and
// values beyond 64 bits give nullopt.
std::optional<std::uint64_t> to_u64(std::string_view s) {
  s = util::text::trim_chars(s, kLineSpace);
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> read_u64(const fs::path& p) {
  auto text = read_text(p);
  return text ? to_u64(*text) : std::nullopt;
}

// A missing file reads as an empty string, so callers can compare the result with a word directly.
std::string read_word(const fs::path& p) {
  auto text = read_text(p);
  return text ? std::string(util::text::trim_chars(*text, kLineSpace)) : std::string();
}

// A kernel CPU list such as "0-3,8,10-11".
std::vector<std::size_t> parse_cpu_list(std::string_view text) {
  std::vector<std::size_t> cpus;
  text = util::text::trim_chars(text, kLineSpace);
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = util::text::trim_chars(text.substr(0, comma), kLineSpace);
    auto dash = part.find('-');
    auto first = to_u64(part.substr(0, dash));
    // A part without a dash is a range of one: "8" gives first and last 8.
    auto last = dash == std::string_view::npos ? first : to_u64(part.substr(dash + 1));
    // A malformed or reversed part is dropped and the rest of the list still counts. The width
    // limit keeps one absurd range from filling memory.
    if (first && last && *first <= *last && *last - *first < 65536)
      for (auto c = *first; c <= *last; ++c) cpus.push_back(static_cast<std::size_t>(c));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return cpus;
}

// Lines of /proc/cpuinfo as (key, value) pairs.
std::vector<std::pair<std::string, std::string>> cpuinfo_fields(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> fields;
  auto text = read_text(root / "proc/cpuinfo");
  if (!text) return fields;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    fields.emplace_back(std::string(util::text::trim_chars(std::string_view(line).substr(0, colon), kLineSpace)),
                        std::string(util::text::trim_chars(std::string_view(line).substr(colon + 1), kLineSpace)));
  }
  return fields;
}

// Finds CPUs by directory name: "cpu12" gives 12, while "cpufreq" is skipped because its tail is
// not a number. Directory order is unspecified, hence the sort. An unreadable directory gives an
// empty list.
std::vector<std::size_t> cpus_in_sysfs(const fs::path& cpu_dir) {
  std::vector<std::size_t> cpus;
  std::error_code ec;
  for (fs::directory_iterator it(cpu_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < 4 || !name.starts_with("cpu")) continue;
    if (auto n = to_u64(std::string_view(name).substr(3))) cpus.push_back(static_cast<std::size_t>(*n));
  }
  std::sort(cpus.begin(), cpus.end());
  return cpus;
}

// Distinct (package, core) pairs among `cpus`; none when no topology file can be read.
std::optional<std::size_t> distinct_cores(const fs::path& cpu_dir, const std::vector<std::size_t>& cpus) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> cores;
  for (std::size_t cpu : cpus) {
    fs::path topo = cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
    auto core = read_u64(topo / "core_id");
    if (!core) continue;
    // Core ids can repeat across packages, so the pair is what identifies a core: two packages
    // with cores 0 to 3 give 8, not 4. Hardware threads of one core share a pair and collapse in
    // the set. A missing package id counts as package 0.
    cores.emplace(read_u64(topo / "physical_package_id").value_or(0), *core);
  }
  if (cores.empty()) return std::nullopt;
  return cores.size();
}

// Every path is built under root_, and each call reads the files afresh, so nothing is cached
// between calls.
class LinuxMachineInfo final : public MachineInfo {
 public:
  explicit LinuxMachineInfo(fs::path root) : root_(std::move(root)) {}

  CpuFacts cpu() const override {
    CpuFacts f;
    for (const auto& [key, value] : cpuinfo_fields(root_)) {
      // Each logical CPU has its own "processor" line, so counting the lines counts the CPUs; the
      // brand comes from the first non-empty model name.
      if (key == "processor") ++f.logical;
      if (key == "model name" && !f.brand && !value.empty()) f.brand = value;
    }
    const fs::path cpu_dir = root_ / "sys/devices/system/cpu";
    std::vector<std::size_t> online;
    if (auto text = read_text(cpu_dir / "online")) online = parse_cpu_list(*text);
    // The online list is preferred because the directories may include CPUs that are switched off.
    if (online.empty()) online = cpus_in_sysfs(cpu_dir);
    // Used when cpuinfo had no "processor" lines; the minimum of 1 keeps the count from ever being
    // zero.
    if (f.logical == 0) f.logical = std::max<std::size_t>(online.size(), 1);
    f.physical = distinct_cores(cpu_dir, online);
    // Hybrid processors list their performance cores' CPUs here; other machines have no such file.
    if (auto text = read_text(root_ / "sys/devices/cpu_core/cpus")) {
      auto perf = distinct_cores(cpu_dir, parse_cpu_list(*text));
      if (perf && *perf > 0) f.performance_cores = perf;
    }
    return f;
  }

  MemoryFacts memory() const override {
    MemoryFacts m;
    auto text = read_text(root_ / "proc/meminfo");
    if (!text) return m;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view key = std::string_view(line).substr(0, colon);
      std::string_view value = util::text::trim_chars(std::string_view(line).substr(colon + 1), kLineSpace);
      // The unit has to go before parsing, as to_u64 rejects trailing text: "16384 kB" becomes
      // 16384, then 16777216 bytes.
      if (value.ends_with("kB")) value = util::text::trim_chars(value.substr(0, value.size() - 2), kLineSpace);
      auto kib = to_u64(value);
      if (!kib) continue;
      const std::uint64_t bytes = *kib * 1024;
      if (key == "MemTotal") m.total = bytes;
      else if (key == "MemAvailable") m.available = bytes;
      else if (key == "MemFree") m.free = bytes;
      else if (key == "Buffers" || key == "Cached" || key == "SReclaimable") m.reclaimable += bytes;
    }
    return m;
  }

  PowerFacts power() const override {
    PowerFacts p;
    const fs::path dir = root_ / "sys/class/power_supply";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return p;
    // Supplies come in no particular order, so the loop only gathers flags and the verdict waits
    // until all have been seen.
    bool mains_seen = false, mains_online = false, discharging = false, battery = false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path supply = it->path();
      const std::string type = read_word(supply / "type");
      if (type == "Mains" || type == "USB") {
        auto online = read_u64(supply / "online");
        // Without a readable online value the supply says nothing, so it must not count as an
        // unplugged one.
        if (!online) continue;
        mains_seen = true;
        mains_online = mains_online || *online == 1;
      } else if (type == "Battery") {
        // Batteries of mice and headsets report scope "Device"; they say nothing about this machine.
        if (read_word(supply / "scope") == "Device") continue;
        battery = true;
        discharging = discharging || read_word(supply / "status") == "Discharging";
      }
    }
    p.has_battery = battery;
    // One online supply is enough, even if a battery reports discharging. Otherwise a discharging
    // battery or an offline supply means no mains. With neither, as on a desktop that lists no
    // supplies, on_ac_power keeps its default.
    if (mains_online) p.on_ac_power = true;
    else if (discharging || mains_seen) p.on_ac_power = false;
    return p;
  }

  // Answers false or nothing, never true: a fan input proves there is a fan, but its absence may
  // only mean that no driver exposes one.
  std::optional<bool> fanless() const override {
    std::error_code ec;
    for (fs::directory_iterator it(root_ / "sys/class/hwmon", ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code, so that a device directory that cannot be read ends only the inner
      // loop and the next device is still checked.
      std::error_code inner;
      for (fs::directory_iterator f(it->path(), inner), fend; !inner && f != fend; f.increment(inner)) {
        std::string name = f->path().filename().string();
        if (name.starts_with("fan") && name.ends_with("_input")) return false;
      }
    }
    return std::nullopt;
  }

 private:
  fs::path root_;
};

}  // namespace

// The files are looked up below root, so a directory with the same layout can stand in for the
// real system tree.
std::shared_ptr<MachineInfo> make_machine_info(std::filesystem::path root) {
  return std::make_shared<LinuxMachineInfo>(std::move(root));
}

}  // namespace talvora_offline_lib::platform
