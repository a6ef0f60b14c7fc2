// The disk operations a user waits for, each as a whole kelvaractl process on a virtual USB disk
// of 256 MiB with the driver running, against the same run's `delete` (a table write and
// nothing to wait for) as the reference: `init` (target under 0.5 s) and `create --secure` of
// 100 MB, which formats it through the driver (target under 1 s). Medians of 5.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace kelvara {
namespace {

std::filesystem::path gRoot;

// Runs kelvaractl --root <root> args with `input` on its standard input; its exit code.
int RunTool(const std::vector<std::string>& args, const std::string& input = {}) {
  const std::string tool = (BenchBuildDir() / "src/cli/kelvaractl").string();
  std::vector<std::string> argv = {tool, "--root", gRoot.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int in[2];
  if (pipe(in) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    close(in[0]), close(in[1]);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1), dup2(null, 2);
    std::vector<char*> c;
    for (auto& a : argv) c.push_back(a.data());
    c.push_back(nullptr);
    execv(c[0], c.data());
    _exit(127);
  }
  close(in[0]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One timed run of the tool per iteration, after `prepare` (untimed).
void ToolBench(benchmark::State& state, std::vector<std::vector<std::string>> prepare, std::vector<std::string> timed) {
  const std::string password = "bench1234\nbench1234\n";
  for (auto _ : state) {
    for (const auto& p : prepare)
      if (RunTool(p, password) != 0) state.SkipWithError("a preparing step failed");
    auto start = std::chrono::steady_clock::now();
    int rc = RunTool(timed, password);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc != 0) state.SkipWithError("the timed command failed");
  }
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    auto ref = medians_.find("kelvaractl/delete");
    if (ref == medians_.end()) return;
    std::printf("\nWhole kelvaractl processes, medians, against `delete` (%.0f ms):\n", ref->second);
    for (auto [name, targetMs] : {std::pair{"kelvaractl/init", 500.0}, {"kelvaractl/create-secure-100MB", 1000.0}}) {
      auto it = medians_.find(name);
      if (it == medians_.end()) continue;
      std::printf("  %-32s %7.0f ms  %.1fx delete  target < %.0f ms: %s\n", name, it->second, it->second / ref->second,
                  targetMs, it->second < targetMs ? "met" : "NOT met");
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace kelvara

int main(int argc, char** argv) {
  using namespace kelvara;
  char pattern[] = "/tmp/kelvara-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  gRoot = pattern;
  if (RunTool({"disk", "add", "--size", "256M", "--bus", "usb", "--number", "1"}) != 0 || RunTool({"driver", "start"}) != 0) {
    std::fprintf(stderr, "bench_disk_ops: no disk or no driver in %s\n", pattern);
    return 1;
  }
  const std::vector<std::string> init = {"init", "1", "--mbr", "--yes"};
  const std::vector<std::string> create = {"create", "1", "--size", "100", "--secure", "--cipher", "aes-ni",
                                           "--password-stdin", "--yes"};
  const std::vector<std::string> erase = {"delete", "1:1M", "--yes"};
  auto add = [](const char* name, auto&&... args) {
    benchmark::RegisterBenchmark(name, ToolBench, args...)
        ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
  };
  add("kelvaractl/init", std::vector<std::vector<std::string>>{}, init);
  add("kelvaractl/create-secure-100MB", std::vector<std::vector<std::string>>{init}, create);
  add("kelvaractl/delete", std::vector<std::vector<std::string>>{init, create}, erase);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  RunTool({"driver", "stop"});
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
  return 0;
}
