// Times short-lived commands against each other: each round starts every command once,
// in turn, and waits for it, so the commands share the machine's state of the moment.
// Prints each command's median wall time and the median over rounds of its ratio to
// the first command.
//
// Usage: spawn_timer <rounds> <command> [args...] -- <command> [args...] [-- ...]
// Output goes to /dev/null; a command that does not exit with status 0 ends the run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Wall time of one run in microseconds, or a negative value when it failed.
double RunOnce(const std::vector<char*>& argv, posix_spawn_file_actions_t* actions) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::micro>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <rounds> <command> [args...] [-- <command> [args...]] ...\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::vector<char*>> commands(1);
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  for (auto& c : commands) {
    if (c.empty()) {
      std::fprintf(stderr, "empty command\n");
      return 2;
    }
    c.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // One warm-up round puts the programs into the page cache.
  for (const auto& c : commands) {
    if (RunOnce(c, &actions) < 0) {
      std::fprintf(stderr, "%s failed\n", c[0]);
      return 1;
    }
  }
  std::vector<std::vector<double>> times(commands.size());
  std::vector<std::vector<double>> ratios(commands.size());
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> round;
    for (const auto& c : commands) {
      double t = RunOnce(c, &actions);
      if (t < 0) {
        std::fprintf(stderr, "%s failed\n", c[0]);
        return 1;
      }
      round.push_back(t);
    }
    for (size_t i = 0; i < commands.size(); ++i) {
      times[i].push_back(round[i]);
      ratios[i].push_back(round[i] / round[0]);
    }
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string line;
    for (size_t k = 0; commands[i][k] != nullptr; ++k) line += (k ? " " : "") + std::string(commands[i][k]);
    if (line.size() > 60) line = line.substr(0, 57) + "...";
    std::printf("%-60s median %8.0f us  ratio to the first %5.2f\n", line.c_str(), Median(times[i]),
                Median(ratios[i]));
  }
  return 0;
}
