/*
 * Checks one configuration file by starting the manager on it through RunCheck, then turns the
 * outcome into output and an exit status. The silenced rules and clashing outputs are settled
 * first, so a mistake there costs no start. Afterwards a trap is answered first, then a file that
 * does not load, then warnings under --werror; the first that applies decides the status.
 */
#include "cli/check_command.h"

#include <iostream>
#include <string>

#include "checker/check.h"
#include "cli/boot_setup.h"
#include "cli/check_file.h"
#include "cli/html_pages.h"
#include "cli/outputs.h"
#include "cli/places.h"
#include "show/escape.h"
#include "show/start_report.h"

namespace quillor::cli {

namespace {

// Every rule but those of the --no-warn lists.
checker::RuleSet EnabledRules(const CheckOptions& options) {
  // The lists add up: a rule named in any of them is silenced, and a list that does not parse ends
  // the command.
  checker::RuleSet silenced;
  for (const std::string& list : options.noWarn) {
    const checker::RuleList rules = checker::ParseRuleList(list);
    if (!rules.Ok()) throw UsageError("check: --no-warn: " + rules.error);
    silenced = silenced | rules.rules;
  }
  return checker::RuleSet::All().Without(silenced);
}

}  // namespace

ExitStatus CheckCommand(const CommonOptions& common, const CheckOptions& options) {
  using show::EscapedText;
  const std::string& file = options.file;
  const checker::RuleSet enabled = EnabledRules(options);
  if (!common.html.empty()) RefuseClashingOutputs({{"the file checked", file}}, {{"--html", common.html}});
  const CheckRun run = RunCheck(file, MessageDir(common, ProgramDataDir()), enabled);
  const inspect::BootReport& r = run.report;
  const show::CheckOutcome& o = run.outcome;
  const bool warningsFail =
      options.werror && checker::WarningsFail(o.warnings, checker::RuleSet::All());
  if (!common.html.empty()) WriteCheckPage(common.html, file, o, r, warningsFail);
  // RunCheck leaves the outcome unfilled on a trap, so this must come before `o.ok` is judged.
  if (r.trap) return Trapped(*r.trap);
  if (common.json) {
    std::cout << show::CheckJson(file, o, r, warningsFail).dump(2) << "\n";
  } else {
    // The error and the warnings are the lines a user reads, on standard error, as a
    // compiler gives them.
    show::PrintCheck(std::cout, std::cerr, file, o, r);
  }
  if (!o.ok) {
    // PrintCheck is handed standard error and the JSON is not, so only JSON mode adds this line.
    if (common.json) std::cerr << "quillor: " << EscapedText(file) << " does not load\n";
    return ExitStatus::kFailed;
  }
  if (warningsFail) {
    std::cerr << "quillor: " << EscapedText(file) << ": " << o.warnings.size()
              << (o.warnings.size() == 1 ? " warning" : " warnings")
              << ", treated as errors (--werror)\n";
    return ExitStatus::kFailed;
  }
  return ExitStatus::kSuccess;
}

}  // namespace quillor::cli
