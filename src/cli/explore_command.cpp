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
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/html_pages.h"
#include "cli/places.h"
#include "cli/signals.h"
#include "judge/explore.h"
#include "show/escape.h"
#include "show/explore_report.h"

namespace quillor::cli {

namespace {

using nlohmann::json;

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

// Plays runs `mine` in `jobs` child processes, each writing a line per run to its pipe;
// the runs come back by their number, whatever the order they ended in.
show::PlayedRuns PlayRuns(const bench::Scenario& s,
                                             const bench::ExplorePlan& plan,
                                             const bench::PlayWith& play,
                                             const std::vector<uint64_t>& mine, unsigned jobs,
                                             const DeferredSignals& signals) {
  show::PlayedRuns out;
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    std::string buffer;
  };
  std::vector<Worker> workers;
  std::cout.flush();
  std::cerr.flush();
  for (unsigned w = 0; w < jobs && w < mine.size(); ++w) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
      DeferredSignals::Release();
      ::close(fds[0]);
      int status = 0;
      try {
        bench::Explorer explorer(s, plan, play);
        for (std::size_t i = w; i < mine.size(); i += jobs) {
          const std::string line =
              std::to_string(mine[i]) + " " + show::ExploreRunJson(explorer.Run(mine[i])).dump() + "\n";
          for (std::size_t at = 0; at < line.size();) {
            const ssize_t n = ::write(fds[1], line.data() + at, line.size() - at);
            if (n <= 0) ::_exit(3);
            at += static_cast<std::size_t>(n);
          }
        }
      } catch (const std::exception& e) {
        std::cerr << "quillor: " << e.what() << "\n";
        status = 3;
      }
      ::close(fds[1]);
      std::cerr.flush();
      ::_exit(status);
    }
    ::close(fds[1]);
    workers.push_back(Worker{pid, fds[0], {}});
  }
  const bool progress = ::isatty(2) != 0;
  const auto start = std::chrono::steady_clock::now();
  std::size_t open = workers.size(), broken = 0;
  while (open > 0) {
    if (signals.Pending()) {
      // What was found so far is shown before the signal ends the program: the workers end
      // first, each removing what it made.
      for (Worker& w : workers) {
        ::kill(w.pid, SIGTERM);
        if (w.fd >= 0) ::close(w.fd);
        w.fd = -1;
      }
      for (const Worker& w : workers) {
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      if (progress) std::cerr << "\n";
      return out;
    }
    std::vector<pollfd> polls;
    for (const Worker& w : workers)
      if (w.fd >= 0) polls.push_back(pollfd{w.fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), 500) < 0 && errno != EINTR)
      throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
    for (Worker& w : workers) {
      if (w.fd < 0) continue;
      const auto p =
          std::find_if(polls.begin(), polls.end(), [&](const pollfd& x) { return x.fd == w.fd; });
      if (p == polls.end() || !(p->revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t n = ::read(w.fd, chunk, sizeof chunk);
      if (n > 0) {
        w.buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = w.buffer.find('\n')) != std::string::npos;) {
          const std::string line = w.buffer.substr(0, nl);
          w.buffer.erase(0, nl + 1);
          const std::size_t space = line.find(' ');
          bench::SweepRun run = show::RunOfJson(json::parse(line.substr(space + 1)));
          broken += run.outcome == bench::Outcome::Broken ? 1 : 0;
          out.emplace(std::stoull(line.substr(0, space)), std::move(run));
        }
      } else if (n == 0 || errno != EINTR) {
        ::close(w.fd);
        w.fd = -1;
        --open;
      }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (progress && elapsed > 1.0 && !out.empty()) {
      const double left =
          elapsed / static_cast<double>(out.size()) * static_cast<double>(mine.size() - out.size());
      std::cerr << "\r" << out.size() << " of " << mine.size() << " runs, " << broken
                << " broken, about " << static_cast<uint64_t>(left) << " s left   " << std::flush;
    }
  }
  if (progress && std::chrono::steady_clock::now() - start > std::chrono::seconds(1))
    std::cerr << "\n";
  bool failed = false;
  for (const Worker& w : workers) {
    int status = 0;
    while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  if (failed) throw std::runtime_error("a process of the exploration failed");
  return out;
}

// The exploration's report from its parts: the cells' counts added, the runs that are not
// clean in the order of their numbers.
json Merged(const std::vector<json>& parts, const std::vector<std::string>& files) {
  const json& first = parts.front();
  const uint64_t count = first.at("shard").at("count").get<uint64_t>();
  std::vector<bool> seen(count, false);
  json out = first;
  out["shard"] = {{"index", 0}, {"count", 1}};
  out["last"] = nullptr;
  uint64_t played = 0;
  bool complete = true;
  json counts = {{"clean", 0}, {"window", 0}, {"broken", 0}, {"skipped", 0}};
  std::vector<json> notClean;
  for (json& c : out["cells"])
    for (const char* k : {"clean", "window", "broken", "skipped"}) c[k] = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const json& p = parts[i];
    const std::string place = "explore-merge: " + show::EscapedText(files[i]);
    if (p.at("scenario") != first.at("scenario") || p.at("runs") != first.at("runs") ||
        p.value("sweep", json(nullptr)) != first.value("sweep", json(nullptr)) ||
        p.at("cells").size() != first.at("cells").size() ||
        p.at("shard").at("count").get<uint64_t>() != count)
      throw UsageError(place + ": a part of another exploration than " +
                       show::EscapedText(files[0]) + "'s");
    const uint64_t index = p.at("shard").at("index").get<uint64_t>();
    if (index >= count || seen[index])
      throw UsageError(place + ": part " + std::to_string(index) + " is given twice");
    seen[index] = true;
    played += p.at("played").get<uint64_t>();
    complete = complete && p.at("complete").get<bool>();
    for (const char* k : {"clean", "window", "broken", "skipped"}) {
      counts[k] = counts[k].get<uint64_t>() + p.at("counts").at(k).get<uint64_t>();
      for (std::size_t c = 0; c < p.at("cells").size(); ++c)
        out["cells"][c][k] =
            out["cells"][c][k].get<uint64_t>() + p.at("cells")[c].at(k).get<uint64_t>();
    }
    for (const json& r : p.at("notClean")) notClean.push_back(r);
    if (!p.at("last").is_null() &&
        (out["last"].is_null() || p.at("last").at("run") > out["last"].at("run")))
      out["last"] = p.at("last");
  }
  for (uint64_t i = 0; i < count; ++i)
    if (!seen[i])
      throw UsageError("explore-merge: part " + std::to_string(i) + " of " + std::to_string(count) +
                       " is missing");
  std::stable_sort(notClean.begin(), notClean.end(), [](const json& a, const json& b) {
    return a.at("run").get<uint64_t>() < b.at("run").get<uint64_t>();
  });
  out["played"] = played;
  out["complete"] = complete;
  out["counts"] = counts;
  out["notClean"] = notClean;
  return out;
}

}  // namespace

ExitStatus MergeExplorations(const std::vector<std::string>& files) {
  std::vector<json> parts;
  for (const std::string& f : files) {
    try {
      parts.push_back(json::parse(ReadFile(f)));
      (void)parts.back().at("shard").at("count").get<uint64_t>();
    } catch (const json::exception& e) {
      throw UsageError("explore-merge: " + show::EscapedText(f) +
                       ": not the JSON report of run --explore --json (" + e.what() + ")");
    }
  }
  json out;
  try {
    out = Merged(parts, files);
  } catch (const json::exception& e) {
    throw UsageError(std::string("explore-merge: not the JSON reports of run --explore --json (") +
                     e.what() + ")");
  }
  std::cout << out.dump(2) << "\n";
  if (out["counts"]["broken"].get<uint64_t>() > 0 || !out["baseline"].empty())
    return ExitStatus::kFailed;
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
                           std::optional<std::size_t> sweep) {
  const Shard shard = ShardOf(o);
  const unsigned jobs = o.jobs ? *o.jobs : std::max(1u, std::thread::hardware_concurrency());
  if (jobs == 0) throw UsageError("-j 0: give at least one process");
  bench::ExplorePlan plan;
  if (sweep) {
    // The sweep's runs, from the scenario played without its interrupt of that step.
    plan = bench::PlanSweep(s, *sweep, play(bench::SweptCallOf(s, *sweep).without));
  } else {
    plan = bench::PlanExploration(s, play({}));
  }
  // What the baseline's runs are: the scenario as written, or a sweep's without its interrupt.
  const std::string baselineName = sweep ? "the scenario without the interrupt" : "the scenario as written";
  // GoogleTest's convention: run n belongs to part n mod N.
  std::vector<uint64_t> mine;
  for (uint64_t n = shard.index; n < plan.runs; n += shard.count) mine.push_back(n);
  const uint64_t planned = mine.size();
  const std::optional<uint64_t> maxRuns = MaxRunsOf(o);
  const bool cut = maxRuns && *maxRuns < mine.size();
  if (cut) mine.resize(*maxRuns);
  std::cerr << "quillor: " << (sweep ? "sweeping " : "exploring ") << o.scenario << ": "
            << (sweep ? "steps[" + std::to_string(*sweep) + "]"
                      : std::to_string(plan.cells.size()) + " steps with interrupting calls")
            << ", " << planned << " runs"
            << (shard.count > 1 ? " (part " + std::to_string(shard.index) + " of " +
                                      std::to_string(shard.count) + ")"
                                : "")
            << (cut ? ", of which " + std::to_string(mine.size()) + " (--max-runs)" : "") << "\n";
  // A signal while the runs are played shows what was found so far, then ends the program
  // as the signal does (when `signals` goes).
  const DeferredSignals signals;
  const show::PlayedRuns runs = PlayRuns(s, plan, play, mine, jobs, signals);
  const bool interrupted = signals.Pending() != 0;

  std::size_t broken = 0;
  for (const auto& [n, r] : runs) broken += r.outcome == bench::Outcome::Broken ? 1 : 0;
  show::ExploreReport report;
  report.scenarioFile = o.scenario;
  report.sweep = sweep;
  report.shardIndex = shard.index;
  report.shardCount = shard.count;
  report.planned = planned;
  report.asked = mine.size();
  if (!mine.empty()) report.last = mine.back();
  report.cut = cut;
  report.interrupted = interrupted;
  if (!common.html.empty()) {
    show::InterruptTable table = show::TableOfExploration(plan, runs);
    table.exploration = !sweep;
    WriteInterruptPage(common.html, o.scenario, s, table);
  }
  if (common.json) {
    std::cout << show::ExploreJson(plan, runs, report).dump(2) << "\n";
  } else {
    show::PrintExploration(std::cout, s, plan, runs, report);
  }
  // Written out before a signal kept meanwhile ends the program.
  // (A write that failed is said once, by the command's end: cli::CheckedOutput.)
  std::cout.flush();
  if (broken > 0 || !plan.baseline.empty()) {
    std::cerr << "quillor: the " << (sweep ? "sweep" : "exploration") << " of " << o.scenario
              << " found " << broken << " broken runs"
              << (plan.baseline.empty() ? "" : "; " + baselineName + " is not clean") << "\n";
    return ExitStatus::kFailed;
  }
  return ExitStatus::kSuccess;
}

}  // namespace quillor::cli
