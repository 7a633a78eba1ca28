/*
 * Plays the numbered runs of an exploration or a sweep in forked worker processes, reports them as
 * a table, as JSON or as an HTML page, and joins the JSON reports of parts played separately.
 * ExploreScenario gets its part from ShardOf, plans the runs, hands their numbers to PlayRuns and
 * regroups the results by cell with RunsOfCell. The run number is the key throughout: it picks the
 * part, the worker and the cell and orders the output, so the order in which workers finish does
 * not show. MergeExplorations needs no scenario, as it works on the JSON alone.
 */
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

#include "bench/explore.h"
#include "bench/run_page.h"
#include "bench/run_text.h"
#include "cli/html_pages.h"
#include "cli/places.h"
#include "cli/report.h"
#include "cli/signals.h"
#include "inspect/escape.h"

namespace quillor::cli {

namespace {

using nlohmann::json;

// Takes decimal digits alone, so a sign, a space or a trailing letter gives nothing instead of the
// lenient reading of stoull. At most 18 digits keep the value below 10^18, which fits uint64_t, so
// stoull cannot run out of range.
std::optional<uint64_t> Number(const std::string& t) {
  if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(t);
}

// "2/5" gives index 2 and count 5. "5/5" is refused because the index counts from 0, and "1/2/3"
// because what follows the first slash, "2/3", is no number. Callers rely on a count of at least 1
// and an index below it: ExploreScenario steps through the runs by the count. `what` names the
// source of the text in the message.
Shard ParseShard(const std::string& given, const std::string& what) {
  const std::size_t slash = given.find('/');
  const auto i = slash == std::string::npos ? std::nullopt : Number(given.substr(0, slash));
  const auto n = slash == std::string::npos ? std::nullopt : Number(given.substr(slash + 1));
  if (!i || !n || *n == 0 || *i >= *n)
    throw UsageError(what + " " + inspect::EscapedText(given) +
                     ": not a part; give I/N with N at least 1 and I from 0 to N - 1");
  return Shard{*i, *n};
}

// The runs played of one cell of a plan, by number, in the order of their numbers.
struct CellRuns {
  // A half-open range into the map given to RunsOfCell: it copies no run and is valid only while
  // that map lives.
  std::map<uint64_t, bench::SweepRun>::const_iterator from, to;
  [[nodiscard]] auto begin() const { return from; }
  [[nodiscard]] auto end() const { return to; }
  // Walks the whole range, since map iterators cannot be subtracted.
  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(std::distance(from, to)); }
};
// Cell c owns the numbers from plan.first[c] up to, not including, first[c] + steps: with first 10
// and steps 4, the runs 10 to 13. The map holds only the runs that were played, so a part may give
// a range with gaps, and a cell without a played run gives an empty one.
CellRuns RunsOfCell(const std::map<uint64_t, bench::SweepRun>& runs, const bench::ExplorePlan& plan,
                    std::size_t c) {
  return {runs.lower_bound(plan.first[c]), runs.lower_bound(plan.first[c] + plan.cells[c].steps)};
}

// Used both on a worker's pipe and for the notClean entries of the report, so a field changed here
// has to change in RunOfJson too. A missing order is written as null and not left out, because
// RunOfJson demands the field.
json RunJson(const bench::SweepRun& run) {
  return {{"k", run.k},
          {"delivered", run.delivered},
          {"outcome", bench::OutcomeName(run.outcome)},
          {"order", run.order ? json(bench::OrderName(*run.order)) : json(nullptr)},
          {"why", run.why},
          {"broken", run.broken}};
}

// The reverse of RunJson. A field that is missing or of the wrong type throws, so a line that does
// not fit is not taken for a run with default values.
bench::SweepRun RunOfJson(const json& j) {
  bench::SweepRun r;
  r.k = j.at("k").get<uint64_t>();
  r.delivered = j.at("delivered").get<bool>();
  const std::string outcome = j.at("outcome").get<std::string>();
  // Compares with the names OutcomeName gives, so both directions share one spelling. A new
  // outcome has to be added to this list to be read back.
  for (const auto o : {bench::Outcome::Clean, bench::Outcome::Window, bench::Outcome::Broken,
                       bench::Outcome::Skipped})
    if (outcome == bench::OutcomeName(o)) r.outcome = o;
  if (j.at("order").is_string())
    r.order = j.at("order") == "before" ? bench::Arrival::Before : bench::Arrival::After;
  r.why = j.at("why").get<std::vector<std::string>>();
  r.broken = j.at("broken").get<std::vector<std::string>>();
  return r;
}

// Plays runs `mine` in `jobs` child processes, each writing a line per run to its pipe;
// the runs come back by their number, whatever the order they ended in.
std::map<uint64_t, bench::SweepRun> PlayRuns(const bench::Scenario& s,
                                             const bench::ExplorePlan& plan,
                                             const bench::PlayWith& play,
                                             const std::vector<uint64_t>& mine, unsigned jobs,
                                             const DeferredSignals& signals) {
  std::map<uint64_t, bench::SweepRun> out;
  struct Worker {
    pid_t pid = -1;
    // The read end of the worker's pipe; -1 once closed, which takes the worker out of the
    // polling.
    int fd = -1;
    // Bytes read but not yet ended by a newline, as a read may stop in the middle of a line.
    std::string buffer;
  };
  std::vector<Worker> workers;
  // fork copies unwritten stream buffers into the child, where a flush would write the same text
  // once more.
  std::cout.flush();
  std::cerr.flush();
  // Never more workers than runs: 8 jobs and 3 runs start three, and without runs none is started
  // and the polling loop is skipped.
  for (unsigned w = 0; w < jobs && w < mine.size(); ++w) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
      DeferredSignals::Release();
      ::close(fds[0]);
      // The child leaves by _exit on every path, so it never returns into the caller's code and
      // does not run the parent's exit handlers.
      int status = 0;
      try {
        // Declared inside the try block so that its destructor runs before the final _exit, which
        // would skip it.
        bench::Explorer explorer(s, plan, play);
        // Worker w takes every jobs-th entry of `mine`: with 3 jobs and 8 runs, worker 0 plays the
        // entries 0, 3 and 6, worker 1 the entries 1, 4 and 7, worker 2 the entries 2 and 5. The
        // split is fixed before the start, so workers need not talk to one another.
        for (std::size_t i = w; i < mine.size(); i += jobs) {
          // The run's number, a space, then the JSON. dump() without an indent gives a single line
          // and escapes newlines inside strings, so the newline added here surely marks the end of
          // the record for the parent.
          const std::string line =
              std::to_string(mine[i]) + " " + RunJson(explorer.Run(mine[i])).dump() + "\n";
          // write may take fewer bytes than it is given; the loop goes on from where it stopped.
          for (std::size_t at = 0; at < line.size();) {
            const ssize_t n = ::write(fds[1], line.data() + at, line.size() - at);
            if (n <= 0) ::_exit(3);
            at += static_cast<std::size_t>(n);
          }
        }
      } catch (const std::exception& e) {
        std::cerr << "quillor: " << e.what() << "\n";
        // Any status other than 0 makes the parent throw after the last pipe has closed, so the
        // results of the other workers are not shown as if they were the whole.
        status = 3;
      }
      ::close(fds[1]);
      std::cerr.flush();
      ::_exit(status);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed by now. Otherwise the read would not reach the
    // end of the pipe when the worker is gone, and workers forked later would inherit the copy as
    // well.
    workers.push_back(Worker{pid, fds[0], {}});
  }
  // The progress line overwrites itself with a carriage return, which only makes sense on a
  // terminal.
  const bool progress = ::isatty(2) != 0;
  const auto start = std::chrono::steady_clock::now();
  // `open` counts pipes, not runs: the loop ends when each pipe has reached its end, so a worker
  // that dies early does not leave it waiting for runs that will not come.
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
        // Not looked at: the workers were told to end, so their status says nothing about the
        // runs.
        int status = 0;
        // Another signal may break off the wait, which is then taken up again. Waiting only after
        // all workers were signalled lets them end side by side.
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      if (progress) std::cerr << "\n";
      return out;
    }
    // Built anew in each round from the pipes still open. Its entries do not line up with
    // `workers` once a pipe has closed, hence the search by descriptor below.
    std::vector<pollfd> polls;
    for (const Worker& w : workers)
      if (w.fd >= 0) polls.push_back(pollfd{w.fd, POLLIN, 0});
    // The limit of half a second brings the loop back to the signal check even when no worker
    // writes anything. A poll broken off by a signal is no error, for that check comes next.
    if (::poll(polls.data(), polls.size(), 500) < 0 && errno != EINTR)
      throw std::runtime_error("poll: " + std::string(std::strerror(errno)));
    for (Worker& w : workers) {
      if (w.fd < 0) continue;
      const auto p =
          std::find_if(polls.begin(), polls.end(), [&](const pollfd& x) { return x.fd == w.fd; });
      // The hang-up counts too: when a worker has ended and its pipe is drained, it may be all
      // that poll reports, and the read that then gives 0 is what closes the pipe.
      if (p == polls.end() || !(p->revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      const ssize_t n = ::read(w.fd, chunk, sizeof chunk);
      if (n > 0) {
        w.buffer.append(chunk, static_cast<std::size_t>(n));
        // One read can bring several lines, or the end of one and the start of the next. Complete
        // lines are taken off the front and the rest waits for the next read.
        for (std::size_t nl; (nl = w.buffer.find('\n')) != std::string::npos;) {
          const std::string line = w.buffer.substr(0, nl);
          w.buffer.erase(0, nl + 1);
          // The first space ends the number; spaces in the JSON come after it and do no harm.
          const std::size_t space = line.find(' ');
          bench::SweepRun run = RunOfJson(json::parse(line.substr(space + 1)));
          broken += run.outcome == bench::Outcome::Broken ? 1 : 0;
          out.emplace(std::stoull(line.substr(0, space)), std::move(run));
        }
      } else if (n == 0 || errno != EINTR) {
        ::close(w.fd);
        // The end of the pipe or a read error. Whether the worker succeeded is told by its exit
        // status, after the loop.
        w.fd = -1;
        --open;
      }
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Nothing is shown in the first second, and nothing before a run has come back, since the
    // estimate divides by their number.
    if (progress && elapsed > 1.0 && !out.empty()) {
      // The average time for each finished run times the runs left: 40 of 100 runs in 20 s make
      // 0.5 s each, so 30 s are left. That the workers play side by side is already part of the
      // average.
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
    // A worker killed by a signal has not exited and counts as failed. All are waited for before
    // the throw, so no ended process is left uncollected.
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  if (failed) throw std::runtime_error("a process of the exploration failed");
  return out;
}

// The exploration's report from its parts: the cells' counts added, the runs that are not
// clean in the order of their numbers.
json Merged(const std::vector<json>& parts, const std::vector<std::string>& files) {
  // Needs at least one part, and `files` in the same order as `parts`, because files[i] names
  // parts[i] in the messages.
  const json& first = parts.front();
  const uint64_t count = first.at("shard").at("count").get<uint64_t>();
  // One flag for each part of the count in the first report. Files may come in any order; the
  // flags still false after the loop are the missing parts.
  std::vector<bool> seen(count, false);
  // The first part supplies what is not added up, such as the scenario, the size of the plan, the
  // baseline and each cell's step and call. The counts it brings are set to 0 below, or they would
  // be added twice.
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
    const std::string place = "explore-merge: " + inspect::EscapedText(files[i]);
    // Indexes alone do not show that parts belong together, so the fields describing the plan are
    // compared with those of the first part. A report without a sweep field counts as one where it
    // is null.
    if (p.at("scenario") != first.at("scenario") || p.at("runs") != first.at("runs") ||
        p.value("sweep", json(nullptr)) != first.value("sweep", json(nullptr)) ||
        p.at("cells").size() != first.at("cells").size() ||
        p.at("shard").at("count").get<uint64_t>() != count)
      throw UsageError(place + ": a part of another exploration than " +
                       inspect::EscapedText(files[0]) + "'s");
    const uint64_t index = p.at("shard").at("index").get<uint64_t>();
    if (index >= count || seen[index])
      throw UsageError(place + ": part " + std::to_string(index) + " is given twice");
    seen[index] = true;
    played += p.at("played").get<uint64_t>();
    // One part cut short by --max-runs or a signal makes the joined report incomplete.
    complete = complete && p.at("complete").get<bool>();
    for (const char* k : {"clean", "window", "broken", "skipped"}) {
      counts[k] = counts[k].get<uint64_t>() + p.at("counts").at(k).get<uint64_t>();
      for (std::size_t c = 0; c < p.at("cells").size(); ++c)
        out["cells"][c][k] =
            out["cells"][c][k].get<uint64_t>() + p.at("cells")[c].at(k).get<uint64_t>();
    }
    for (const json& r : p.at("notClean")) notClean.push_back(r);
    // The highest run number of all parts wins: parts ending at the runs 8 and 9 give 9. A part
    // that had no run to play has null here and is passed over.
    if (!p.at("last").is_null() &&
        (out["last"].is_null() || p.at("last").at("run") > out["last"].at("run")))
      out["last"] = p.at("last");
  }
  for (uint64_t i = 0; i < count; ++i)
    if (!seen[i])
      throw UsageError("explore-merge: part " + std::to_string(i) + " of " + std::to_string(count) +
                       " is missing");
  // The parts interleave: of two, one holds the even numbers and the other the odd ones, so their
  // lists put end to end are not in order.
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

// Each file is parsed and its shard count read at once, so that an error there can name the file.
// Merged reads the other fields, and a wrong one is reported without a file name. The UsageErrors
// of Merged pass through unchanged, as only JSON exceptions are caught.
ExitStatus MergeExplorations(const std::vector<std::string>& files) {
  std::vector<json> parts;
  for (const std::string& f : files) {
    try {
      parts.push_back(json::parse(ReadFile(f)));
      (void)parts.back().at("shard").at("count").get<uint64_t>();
    } catch (const json::exception& e) {
      throw UsageError("explore-merge: " + inspect::EscapedText(f) +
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
  // The same rule as for ExploreScenario: a broken run or a baseline that is not clean fails,
  // while window and skipped runs do not.
  if (out["counts"]["broken"].get<uint64_t>() > 0 || !out["baseline"].empty())
    return ExitStatus::kFailed;
  return ExitStatus::kSuccess;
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
                           std::optional<std::size_t> sweep) {
  const Shard shard = ShardOf(o);
  // hardware_concurrency may give 0 when it cannot tell, hence the lower bound of 1. A 0 given
  // with -j is refused, as PlayRuns would start no worker with it.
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
  // Part 1 of 3 takes the runs 1, 4 and 7 of 8. Stepping through the numbers, and not cutting them
  // into blocks, spreads a long cell over the parts.
  for (uint64_t n = shard.index; n < plan.runs; n += shard.count) mine.push_back(n);
  const uint64_t planned = mine.size();
  // --max-runs limits this part, not the whole plan, and keeps its lowest numbers. `planned` holds
  // the size before the cut for the messages.
  const bool cut = o.maxRuns && *o.maxRuns < mine.size();
  if (cut) mine.resize(*o.maxRuns);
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
  const std::map<uint64_t, bench::SweepRun> runs = PlayRuns(s, plan, play, mine, jobs, signals);
  // After a signal `runs` can hold fewer entries than `mine`, so the counts below are taken from
  // `runs`.
  const bool interrupted = signals.Pending() != 0;

  // Indexed by the value of the outcome. The reports read 0 as clean, 1 as window, 2 as broken and
  // 3 as skipped, so the enumerators must keep that order.
  std::size_t counts[4] = {};
  for (const auto& [n, r] : runs) ++counts[static_cast<std::size_t>(r.outcome)];
  if (!common.html.empty()) {
    bench::InterruptTable table;
    table.baseline = plan.baseline;
    for (std::size_t c = 0; c < plan.cells.size(); ++c) {
      bench::InterruptCell cell;
      cell.step = plan.cells[c].step;
      cell.call = (plan.cells[c].nested ? "inside it " : "") + plan.cells[c].call;
      for (const auto& [n, r] : RunsOfCell(runs, plan, c)) cell.runs.push_back(r);
      if (!cell.runs.empty()) table.cells.push_back(std::move(cell));
    }
    WriteInterruptPage(common.html, o.scenario, s, table);
  }
  if (common.json) {
    json cells = json::array();
    json notClean = json::array();
    for (std::size_t c = 0; c < plan.cells.size(); ++c) {
      std::size_t cc[4] = {};
      for (const auto& [n, r] : RunsOfCell(runs, plan, c)) {
        ++cc[static_cast<std::size_t>(r.outcome)];
        if (r.outcome != bench::Outcome::Clean) {
          // The fields of RunJson and where the run stands in the plan; Merged sorts by the
          // number.
          json j = RunJson(r);
          j["run"] = n;
          j["step"] = plan.cells[c].step;
          j["call"] = plan.cells[c].call;
          notClean.push_back(std::move(j));
        }
      }
      // Added even when none of its runs was played here, unlike in the text table and on the
      // page: Merged adds up cells by position and refuses parts whose numbers of cells differ.
      cells.push_back({{"step", plan.cells[c].step},
                       {"call", plan.cells[c].call},
                       {"nested", plan.cells[c].nested},
                       {"runs", plan.cells[c].steps},
                       {"clean", cc[0]},
                       {"window", cc[1]},
                       {"broken", cc[2]},
                       {"skipped", cc[3]}});
    }
    // `runs` is the size of the whole plan and `played` the number this part has played.
    // `complete` speaks of the part's own share, so a part of several can be complete with far
    // fewer runs than the plan has.
    const json out{
        {"scenario", o.scenario},
        {"sweep", sweep ? json(*sweep) : json(nullptr)},
        {"runs", plan.runs},
        {"shard", {{"index", shard.index}, {"count", shard.count}}},
        {"played", runs.size()},
        {"complete", !cut && !interrupted},
        {"last", mine.empty() ? json(nullptr)
                              : json{{"run", mine.back()},
                                     {"step", plan.cells[plan.RunAt(mine.back()).first].step},
                                     {"call", plan.cells[plan.RunAt(mine.back()).first].call},
                                     {"k", plan.RunAt(mine.back()).second}}},
        {"baseline", plan.baseline},
        {"counts",
         {{"clean", counts[0]},
          {"window", counts[1]},
          {"broken", counts[2]},
          {"skipped", counts[3]}}},
        {"cells", cells},
        {"notClean", notClean}};
    std::cout << out.dump(2) << "\n";
  } else {
    if (!s.description.empty())
      std::cout << "scenario: " << inspect::EscapedText(s.description) << "\n";
    std::cout << "step  call  runs: clean window broken skipped\n";
    for (std::size_t c = 0; c < plan.cells.size(); ++c) {
      const auto cellRuns = RunsOfCell(runs, plan, c);
      std::size_t cc[4] = {};
      for (const auto& [n, r] : cellRuns) ++cc[static_cast<std::size_t>(r.outcome)];
      const std::size_t n = cellRuns.size();
      if (n == 0) continue;
      std::cout << "  steps[" << plan.cells[c].step << "] "
                << bench::ActionKey(s.steps[plan.cells[c].step].action) << ", "
                << (plan.cells[c].nested ? "inside it " : "")
                << inspect::EscapedText(plan.cells[c].call) << ": " << n << " runs: " << cc[0]
                << " clean, " << cc[1] << " window, " << cc[2] << " broken, " << cc[3]
                << " skipped\n";
      for (const auto& [number, r] : cellRuns) {
        // Clean and skipped runs appear in the counts alone. Window runs are listed with their
        // reasons, although they do not fail the command.
        if (r.outcome != bench::Outcome::Broken && r.outcome != bench::Outcome::Window) continue;
        std::cout << "    k = " << r.k << ": " << bench::OutcomeName(r.outcome);
        for (const std::string& w : r.why) std::cout << ": " << inspect::EscapedText(w);
        std::cout << "\n";
        for (const std::string& b : r.broken)
          std::cout << "      " << inspect::EscapedText(b) << "\n";
      }
    }
    std::cout << baselineName << ": " << (plan.baseline.empty() ? "clean" : "broken") << "\n";
    for (const std::string& b : plan.baseline) std::cout << "  " << inspect::EscapedText(b) << "\n";
    std::cout << runs.size() << " runs: " << counts[0] << " clean, " << counts[1] << " window, "
              << counts[2] << " broken, " << counts[3] << " skipped\n";
    if (cut) {
      const auto [cell, k] = plan.RunAt(mine.back());
      std::cout << "stopped after " << mine.size() << " of " << planned
                << " runs (--max-runs), the last of them steps[" << plan.cells[cell].step
                << "] with " << (plan.cells[cell].nested ? "inside it " : "")
                << inspect::EscapedText(plan.cells[cell].call) << " at k = " << k << "\n";
    }
    if (interrupted)
      std::cout << "interrupted after " << runs.size() << " of " << mine.size() << " runs\n";
  }
  // Written out before a signal kept meanwhile ends the program.
  std::cout.flush();
  // A full disk may show only at the flush; without this test a report cut short could end in
  // success.
  if (!std::cout) throw std::runtime_error("standard output: the report could not be written");
  if (counts[2] > 0 || !plan.baseline.empty()) {
    // Goes to standard error, so that the JSON on standard output stays a single document.
    std::cerr << "quillor: the " << (sweep ? "sweep" : "exploration") << " of " << o.scenario
              << " found " << counts[2] << " broken runs"
              << (plan.baseline.empty() ? "" : "; " + baselineName + " is not clean") << "\n";
    return ExitStatus::kFailed;
  }
  return ExitStatus::kSuccess;
}

}  // namespace quillor::cli
