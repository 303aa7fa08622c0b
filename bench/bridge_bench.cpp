// The assistant bridge's cost per tool call: `job_status` through the official MCP SDK client
// (node, spawning `talvora-offline --mcp`, which opens a bridge connection, says hello and relays
// the call to the running back end) against the same call through the in-process tool entry the
// bridge calls, in the same run on the same back end.
//
//   job_status_over_mcp   Counters: `p50_ms` (SDK round trip), `entry_p50_ms` (in-process entry),
//                         `overhead_p50_ms` (their difference; target < 5), `ratio_p50`,
//                         `relay_p50_ms`: the relay alone in this process (connection, hello, call),
//                         and `sdk_floor_p50_ms`: the same SDK client against a trivial MCP server
//                         (this program with --trivial-mcp-server, answering every call at once on
//                         its reading thread), the part of the overhead that is the SDK's, node's
//                         and the pipes'.
//
// Needs node and tests/e2e's packages (npm ci there). Environment: TALVORA_BRIDGE_BENCH_CALLS
// (default 100), TALVORA_EXE (default: talvora-offline beside this program or
// in the build folder above it).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/app_state.hpp"
#include "assistant/call_tool.hpp"
#include "bridge/mcp/relay.hpp"
#include "startup/headless.hpp"
#include "support/bench_support.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

#ifndef TALVORA_SOURCE_DIR
#define TALVORA_SOURCE_DIR "."
#endif

namespace {

namespace tl = talvora_offline_lib;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvora_bench::must;

int calls() {
  const char* v = std::getenv("TALVORA_BRIDGE_BENCH_CALLS");
  return v ? std::max(1, std::atoi(v)) : 100;
}

fs::path executable() {
  if (const char* v = std::getenv("TALVORA_EXE")) return v;
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  return fs::exists(here / "talvora-offline") ? here / "talvora-offline" : here.parent_path() / "talvora-offline";
}

// The floor: an MCP server that does nothing but answer, on the thread that reads its input.
int trivial_mcp_server() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message.contains("method")) continue;
    const std::string method = message["method"].get<std::string>();
    nlohmann::json result = nlohmann::json::object();
    if (method == "initialize") {
      result = {{"protocolVersion", "2025-11-25"},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "trivial"}, {"version", "1"}}}};
    } else if (method == "tools/call") {
      result = {{"content", {{{"type", "text"}, {"text", "No jobs."}}}}, {"isError", false}};
    }
    std::cout << nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() << '\n'
              << std::flush;
  }
  return 0;
}

// Per-call milliseconds of the SDK client against `command args...` (bench/mcp_probe.mjs).
std::vector<double> sdk_times(const std::string& command, std::vector<std::string> args, const fs::path& xdg) {
  args.insert(args.begin(), {(fs::path(TALVORA_SOURCE_DIR) / "bench" / "mcp_probe.mjs").string(), std::to_string(calls()), command});
  tl::util::ProcessCommand node{.program = "node", .args = std::move(args), .env = {{"XDG_DATA_HOME", xdg.string()}}};
  auto out = must(tl::util::run(node, {.capture_stdout = true}));
  if (!out.status.success()) return {};
  std::vector<double> times;
  for (const auto& v : nlohmann::json::parse(out.stdout_data)) times.push_back(v.get<double>());
  return times;
}

void job_status_over_mcp(benchmark::State& state) {
  for (auto _ : state) {
    talvora_bench::BenchDir dir;
    const fs::path xdg = dir.path() / "xdg";
    auto app = must(tl::startup::headless_start({.data_dir = dir.path() / "data",
                                                 .start_background_tasks = true,
                                                 .bridge_socket = xdg / "com.talvora.offline" / "bridge.sock"}));
    if (!app.call("set_assistant_access", R"({"access":{"enabled":true,"all_folders":true}})")) {
      state.SkipWithError("set_assistant_access failed");
      return;
    }

    const tl::assistant::BridgeContext ctx{app.state(), app.state().assistant_activity, "bench"};
    const auto params = must(tl::util::json::parse(R"({"name":"job_status","arguments":{"job_ids":[]}})"));
    std::vector<double> entry;
    for (int i = 0; i < calls() + 3; ++i) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(tl::assistant::assistant_call_tool(ctx, "assistant.call_tool", params));
      if (i >= 3) entry.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    // The relay alone (a bridge connection, hello and the call, in this process): what the socket
    // path costs without node, the pipes and the --mcp process.
    auto options = tl::bridge::mcp::default_relay_options();
    options.socket_path = xdg / "com.talvora.offline" / "bridge.sock";
    options.settings_dir = dir.path() / "data";
    tl::bridge::mcp::BridgeRelay relay(options);
    std::vector<double> relayed;
    for (int i = 0; i < calls() + 3; ++i) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(relay.call("bench", "job_status", nlohmann::ordered_json{{"job_ids", nlohmann::ordered_json::array()}}));
      if (i >= 3) relayed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    const std::vector<double> sdk = sdk_times(executable().string(), {"--mcp"}, xdg);
    const std::vector<double> floor = sdk_times(fs::read_symlink("/proc/self/exe").string(), {"--trivial-mcp-server"}, xdg);
    if (sdk.empty() || floor.empty()) {
      state.SkipWithError("the SDK probe failed (node and tests/e2e's packages needed)");
      return;
    }

    const double sdk_p50 = talvora_bench::percentile(sdk, 0.5);
    const double entry_p50 = talvora_bench::percentile(entry, 0.5);
    state.counters["p50_ms"] = sdk_p50;
    state.counters["entry_p50_ms"] = entry_p50;
    state.counters["overhead_p50_ms"] = sdk_p50 - entry_p50;
    state.counters["ratio_p50"] = sdk_p50 / entry_p50;
    state.counters["relay_p50_ms"] = talvora_bench::percentile(relayed, 0.5);
    state.counters["sdk_floor_p50_ms"] = talvora_bench::percentile(floor, 0.5);
    std::printf("job_status p50: SDK %.3f ms, in-process entry %.3f ms, overhead %.3f ms (target < 5 ms); relay alone "
                "%.3f ms; SDK against a trivial server %.3f ms\n",
                sdk_p50, entry_p50, sdk_p50 - entry_p50, talvora_bench::percentile(relayed, 0.5),
                talvora_bench::percentile(floor, 0.5));
  }
}

}  // namespace

BENCHMARK(job_status_over_mcp)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--trivial-mcp-server") == 0) return trivial_mcp_server();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
