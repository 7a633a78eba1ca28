#include "cli/explore_command.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/html_pages.h"
#include "cli/outputs.h"
#include "cli/places.h"
#include "cli/signals.h"
#include "judge/explore.h"
#include "show/escape.h"
#include "show/explore_merge.h"
#include "show/explore_report.h"
#include "show/run_text.h"

namespace quillor::cli {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Takes decimal digits alone, so a sign, a space or a trailing letter gives nothing instead of the
// lenient reading of stoull. At most 18 digits keep the value below 10^18, which fits uint64_t, so
// stoull cannot run out of range.
std::optional<uint64_t> Number(const std::string& t) {
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(t);
}

Shard ParseShard(const std::string& given, const std::string& what) {
  const std::size_t slash = given.find('/');
  const auto i = slash == std::string::npos ? std::nullopt : Number(given.substr(0, slash));
  const auto n = slash == std::string::npos ? std::nullopt : Number(given.substr(slash + 1));
  if (!i || !n || *n == 0 || *i >= *n)
    throw UsageError(what + " " + show::EscapedText(given) +
                     ": not a part; give I/N with N at least 1 and I from 0 to N - 1");
  return Shard{*i, *n};
}

// The most workers an exploration makes: each has a temporary tree the signal handler knows
// (signals.h), and far more than the processors there are plays no faster.
constexpr unsigned kMaxWorkers = 200;

// The runs of the part to play: the i-th of them, i from 0 to count - 1, is run
// index + i * stride (GoogleTest's convention: run n belongs to part n mod N).
struct RunsToPlay {
  uint64_t index = 0, stride = 1, count = 0;
  [[nodiscard]] uint64_t Run(uint64_t i) const { return index + i * stride; }
};

// A worker process and the runs it holds: the i of RunsToPlay from `next` on, every
// `step`-th, below `end`; `next` moves on with each run it hands back.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string buffer;
  uint64_t next = 0, step = 1, end = 0;
  std::unique_ptr<ForeignWatch> watch;  // where code not ours runs in it
  std::unique_ptr<TempTree> tmp;        // its temporaries, removed once it is gone
};

// A worker that has ended: waited for, and what it made removed.
int Reap(Worker& w) {
  int status = 0;
  while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
  }
  w.tmp.reset();
  return status;
}

// A worker for the runs from `next` on, every `step`-th, below `end`; none when the system
// lets no more processes be made (fork's EAGAIN), which the caller answers.
std::optional<Worker> StartWorker(const bench::Scenario& s, const bench::ExplorePlan& plan,
                                  const bench::PlayWith& play, const RunsToPlay& runs, uint64_t next,
                                  uint64_t step, uint64_t end) {
  Worker w;
  w.next = next;
  w.step = step;
  w.end = end;
  w.watch = std::make_unique<ForeignWatch>();
  w.tmp = std::make_unique<TempTree>("worker");
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  std::cout.flush();
  std::cerr.flush();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    if (error == EAGAIN || error == ENOMEM) return std::nullopt;
    throw std::runtime_error("fork: " + std::string(std::strerror(error)));
  }
  if (pid == 0) {
    BecomeChild(*w.tmp);
    ::close(fds[0]);
    w.watch->Enter();
    int status = 0;
    try {
      bench::Explorer explorer(s, plan, play);
      for (uint64_t i = next; i < end; i += step) {
        const uint64_t n = runs.Run(i);
        const std::string line = std::to_string(n) + " " + show::SweepRunJson(explorer.Run(n)).dump() + "\n";
        if (!WriteAll(fds[1], line)) EndChild(3);
      }
    } catch (const std::exception& e) {
      std::cerr << "quillor: " << e.what() << "\n";
      status = 3;
    }
    ::close(fds[1]);
    std::cerr.flush();
    EndChild(status);
  }
  ::close(fds[1]);
  w.pid = pid;
  w.fd = fds[0];
  return w;
}

// Plays the runs in `jobs` worker processes, each writing a line per run to its pipe; the
// runs come back by their number, whatever the order they ended in. A worker that ends
// before its last run (a crash, a kill, exit) or hangs in code not ours costs the run it was
// playing, which a fresh worker plays once more with the runs after it; a run that ends two
// workers is lost, and said so with how they ended. `jobs` above what the system lets be made
// is lowered, with a note.
show::PlayedRuns PlayRuns(const bench::Scenario& s, const bench::ExplorePlan& plan, const bench::PlayWith& play,
                          const RunsToPlay& runs, unsigned jobs, const DeferredSignals& signals,
                          const Supervision& supervision) {
  show::PlayedRuns out;
  std::vector<Worker> workers;
  std::map<uint64_t, std::string> failedOnce;  // a run under way when a worker ended, and how
  for (unsigned w = 0; w < jobs && w < runs.count; ++w) {
    std::optional<Worker> worker = StartWorker(s, plan, play, runs, w, jobs, runs.count);
    if (worker) {
      workers.push_back(std::move(*worker));
      continue;
    }
    // More processes than the system lets this program make now: those made are ended and
    // the runs are played by as many as could be made.
    for (Worker& made : workers) {
      ::kill(made.pid, SIGKILL);
      if (made.fd >= 0) ::close(made.fd);
      Reap(made);
    }
    workers.clear();
    if (w == 0) throw std::runtime_error("fork: the system lets this program make no process (" + std::string(std::strerror(EAGAIN)) + ")");
    std::cerr << "quillor: -j " << jobs << ": the system lets this program make " << w
              << " worker processes now; the runs are played in " << w << "\n";
    jobs = w;
    w = static_cast<unsigned>(-1);  // from the first again
  }
  const bool progress = ::isatty(2) != 0;
  const auto start = std::chrono::steady_clock::now();
  std::size_t broken = 0;
  const auto take = [&](Worker& w, const std::string& line) {
    const std::size_t space = line.find(' ');
    const uint64_t n = std::stoull(line.substr(0, space));
    bench::SweepRun run = show::RunOfJson(json::parse(line.substr(space + 1)));
    broken += run.outcome == bench::Outcome::Broken ? 1 : 0;
    out.insert_or_assign(n, std::move(run));
    w.next += w.step;
  };
  // A worker that ended: its runs left go to a fresh one, the one under way counted.
  const auto ended = [&](Worker& w, const std::string& how) {
    if (w.next >= w.end) return std::optional<Worker>{};
    const uint64_t n = runs.Run(w.next);
    uint64_t next = w.next;
    if (const auto before = failedOnce.find(n); before != failedOnce.end()) {
      bench::SweepRun lost;
      lost.k = plan.RunAt(n).second;
      lost.outcome = bench::Outcome::Lost;
      lost.why = {before->second == how
                      ? "the two workers that played it each " + how
                      : "the worker playing it " + before->second + ", and the one that played it again " + how};
      out.insert_or_assign(n, std::move(lost));
      next += w.step;
    } else {
      failedOnce.emplace(n, how);
    }
    if (next >= w.end) return std::optional<Worker>{};
    std::optional<Worker> fresh = StartWorker(s, plan, play, runs, next, w.step, w.end);
    if (!fresh) throw std::runtime_error("fork: " + std::string(std::strerror(EAGAIN)) + "; no worker could be made to play on");
    return fresh;
  };
  while (!workers.empty()) {
    if (signals.Pending()) {
      // What was found so far is shown before the signal ends the program: the workers end
      // first, each removing what it made.
      for (Worker& w : workers) {
        ::kill(w.pid, SIGTERM);
        if (w.fd >= 0) ::close(w.fd);
        w.fd = -1;
      }
      for (Worker& w : workers) Reap(w);
      if (progress) std::cerr << "\n";
      return out;
    }
    std::vector<pollfd> polls;
    for (const Worker& w : workers)
      if (w.fd >= 0) polls.push_back(pollfd{w.fd, POLLIN, 0});
    if (!polls.empty() && ::poll(polls.data(), polls.size(), 200) < 0 && errno != EINTR)
      throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
    if (polls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<Worker> fresh;
    for (std::size_t i = 0; i < workers.size();) {
      Worker& w = workers[i];
      bool gone = false;
      std::string how;
      if (w.fd >= 0) {
        const auto p = std::find_if(polls.begin(), polls.end(), [&](const pollfd& x) { return x.fd == w.fd; });
        if (p != polls.end() && (p->revents & (POLLIN | POLLHUP | POLLERR))) {
          char chunk[4096];
          const ssize_t n = ::read(w.fd, chunk, sizeof chunk);
          if (n > 0) {
            w.buffer.append(chunk, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = w.buffer.find('\n')) != std::string::npos;) {
              const std::string line = w.buffer.substr(0, nl);
              w.buffer.erase(0, nl + 1);
              take(w, line);
            }
          } else if (n == 0 || errno != EINTR) {
            ::close(w.fd);
            w.fd = -1;
          }
        }
      }
      // Code not ours that has not come back within the bound: the worker is ended.
      if (const auto hung = w.watch->Hung(supervision.timeout)) {
        ::kill(w.pid, SIGKILL);
        how = "did not come back from " + *hung + " within " + std::to_string(supervision.timeout.count()) +
              " s (--timeout) and was ended";
      }
      if (w.fd < 0 || !how.empty()) {
        const std::string where = w.watch->Where();
        const int status = Reap(w);
        if (how.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0 && w.next >= w.end))
          how = EndOf(status) + where;
        if (!how.empty() || w.next < w.end) {
          if (how.empty()) how = "ended before its last run";
          if (std::optional<Worker> again = ended(w, how)) fresh.push_back(std::move(*again));
        }
        if (w.fd >= 0) ::close(w.fd);
        workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
        gone = true;
      }
      if (!gone) ++i;
    }
    for (Worker& w : fresh) workers.push_back(std::move(w));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (progress && elapsed > 1.0 && !out.empty()) {
      const double left =
          elapsed / static_cast<double>(out.size()) * static_cast<double>(runs.count - std::min<uint64_t>(runs.count, out.size()));
      std::cerr << "\r" << out.size() << " of " << runs.count << " runs, " << broken << " broken, about "
                << static_cast<uint64_t>(left) << " s left   " << std::flush;
    }
  }
  if (progress && std::chrono::steady_clock::now() - start > std::chrono::seconds(1)) std::cerr << "\n";
  return out;
}

}  // namespace

ExitStatus MergeExplorations(const std::vector<std::string>& files) {
  std::vector<show::ExplorePart> parts;
  for (const std::string& f : files) {
    std::error_code ec;
    const fs::file_status st = fs::status(f, ec);
    if (!fs::exists(st)) throw UsageError("explore-merge: " + show::EscapedText(f) + ": no such file");
    if (!fs::is_regular_file(st))
      throw UsageError("explore-merge: " + show::EscapedText(f) + " is not a file" +
                       (fs::is_directory(st) ? " (a directory)" : "") + "; name the JSON report of each part");
    parts.push_back({f, ReadFile(f)});
  }
  json out;
  try {
    out = show::MergeExploreParts(parts);
  } catch (const show::MergeError& e) {
    throw UsageError("explore-merge: " + std::string(e.what()));
  }
  std::cout << out.dump(2) << "\n";
  if (out["counts"]["broken"].get<uint64_t>() > 0 || !out["baseline"].empty()) return ExitStatus::kFailed;
  if (out["counts"]["lost"].get<uint64_t>() > 0) return ExitStatus::kRunsLost;
  return ExitStatus::kSuccess;
}

std::optional<uint64_t> MaxRunsOf(const RunOptions& o) {
  if (!o.maxRuns) return std::nullopt;
  const std::string given = "--max-runs " + show::EscapedText(*o.maxRuns) + ": ";
  const std::string& t = *o.maxRuns;
  if (t.size() > 1 && t[0] == '-' && t.find_first_not_of("0123456789", 1) == std::string::npos)
    throw UsageError(given + "a count of runs cannot be negative; give 1 or more");
  const auto n = Number(t);
  if (!n) throw UsageError(given + "not a count of runs; give a number from 1 up");
  if (*n == 0) throw UsageError(given + "plays no run; give 1 or more");
  return n;
}

// The option wins, and the environment is then not read. With neither variable set the default,
// part 0 of 1, covers every run. A variable set to an empty text still counts as set and leads to
// a UsageError.
Shard ShardOf(const RunOptions& o) {
  if (o.shard) return ParseShard(*o.shard, "--shard");
  const char* index = std::getenv("QUILLOR_SHARD_INDEX");
  const char* total = std::getenv("QUILLOR_TOTAL_SHARDS");
  if (!index && !total) return Shard{};
  if (!index || !total)
    throw UsageError(
        "QUILLOR_SHARD_INDEX and QUILLOR_TOTAL_SHARDS go together; set both or neither");
  return ParseShard(std::string(index) + "/" + total, "QUILLOR_SHARD_INDEX/QUILLOR_TOTAL_SHARDS");
}

ExitStatus ExploreScenario(const CommonOptions& common, const RunOptions& o,
                           const bench::Scenario& s, const bench::PlayWith& play,
                           const ExploreSetup& setup, std::optional<std::size_t> sweep) {
  const Shard shard = ShardOf(o);
  unsigned jobs = o.jobs ? *o.jobs : std::max(1u, std::thread::hardware_concurrency());
  if (jobs == 0) throw UsageError("-j 0: give at least one process");
  if (jobs > kMaxWorkers) {
    std::cerr << "quillor: -j " << jobs << ": at most " << kMaxWorkers << " worker processes; the runs are played in "
              << kMaxWorkers << "\n";
    jobs = kMaxWorkers;
  }
  const bench::ExplorePlan plan = sweep ? bench::PlanSweep(s, *sweep, play(bench::SweptCallOf(s, *sweep).without))
                                        : bench::PlanExploration(s, play({}));
  // What the baseline's runs are: the scenario as written, or a sweep's without its interrupt.
  const std::string baselineName = sweep ? "the scenario without the interrupt" : "the scenario as written";
  // GoogleTest's convention: run n belongs to part n mod N.
  RunsToPlay runs{shard.index, shard.count, plan.runs > shard.index ? (plan.runs - shard.index - 1) / shard.count + 1 : 0};
  const uint64_t planned = runs.count;
  const std::optional<uint64_t> maxRuns = MaxRunsOf(o);
  const bool cut = maxRuns && *maxRuns < runs.count;
  if (cut) runs.count = *maxRuns;
  std::cerr << "quillor: " << (sweep ? "sweeping " : "exploring ") << o.scenario << ": "
            << (sweep ? "steps[" + std::to_string(*sweep) + "]"
                      : std::to_string(plan.cellCount) + " steps with interrupting calls")
            << ", " << planned << " runs"
            << (shard.count > 1 ? " (part " + std::to_string(shard.index) + " of " +
                                      std::to_string(shard.count) + ")"
                                : "")
            << (cut ? ", of which " + std::to_string(runs.count) + " (--max-runs)" : "") << "\n";
  // A signal while the runs are played shows what was found so far, then ends the program
  // as the signal does (when `signals` goes).
  const DeferredSignals signals;
  const show::PlayedRuns played = PlayRuns(s, plan, play, runs, jobs, signals, setup.supervision);
  const bool interrupted = signals.Pending() != 0;

  std::size_t broken = 0, lost = 0;
  for (const auto& [n, r] : played) {
    broken += r.outcome == bench::Outcome::Broken ? 1 : 0;
    lost += r.outcome == bench::Outcome::Lost ? 1 : 0;
  }
  show::ExploreReport report;
  report.scenarioFile = o.scenario;
  report.digest = setup.digest;
  report.sweep = sweep;
  report.shardIndex = shard.index;
  report.shardCount = shard.count;
  report.planned = planned;
  report.asked = runs.count;
  if (runs.count > 0) report.last = runs.Run(runs.count - 1);
  report.cut = cut;
  report.interrupted = interrupted;
  if (!common.html.empty()) {
    show::InterruptTable table = show::TableOfExploration(plan, played);
    table.exploration = !sweep;
    WriteInterruptPage(common.html, o.scenario, s, table);
  }
  if (common.json) {
    show::WriteExploreJson(std::cout, plan, played, report);
    std::cout << "\n";
  } else {
    show::PrintExploration(std::cout, s, plan, played, report);
  }
  // Written out before a signal kept meanwhile ends the program. (A write that failed is said
  // once, by the command's end: cli::CheckedOutput.)
  std::cout.flush();
  if (broken > 0 || !plan.baseline.empty()) {
    std::cerr << "quillor: the " << (sweep ? "sweep" : "exploration") << " of " << o.scenario
              << " found " << broken << " broken runs"
              << (plan.baseline.empty() ? "" : "; " + baselineName + " is not clean")
              << (lost > 0 ? "; " + std::to_string(lost) + " runs were lost" : "") << "\n";
    return ExitStatus::kFailed;
  }
  if (lost > 0) {
    std::cerr << "quillor: the " << (sweep ? "sweep" : "exploration") << " of " << o.scenario << " lost " << lost
              << " runs: no worker could play them to their end (see the report)\n";
    return ExitStatus::kRunsLost;
  }
  return ExitStatus::kSuccess;
}

}  // namespace quillor::cli
