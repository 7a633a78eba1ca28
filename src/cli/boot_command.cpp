/*
 * Turns one simulated start into a page, a console or JSON report, and an exit status, all from
 * the same prepared setup and report.
 */
#include "cli/boot_command.h"

#include <iostream>

#include "cli/boot_setup.h"
#include "cli/html_pages.h"
#include "cli/outputs.h"
#include "inspect/boot.h"
#include "show/start_report.h"

namespace quillor::cli {

ExitStatus BootCommand(const CommonOptions& common, const BootOptions& o, bool loadLineGiven) {
  if (!common.html.empty()) RefuseClashingOutputs({}, {{"--html", common.html}});
  const PreparedBoot prepared = PrepareBoot(common, o, loadLineGiven);
  const inspect::BootReport r = inspect::Boot(prepared.setup);
  if (!common.html.empty()) WriteBootPage(common.html, r, prepared.context);
  if (common.json) {
    std::cout << show::BootJson(r, prepared.context).dump(2) << "\n";
  } else {
    show::PrintBoot(std::cout, r, prepared.context);
  }
  // The start is shown before it is judged, so a failed one still leaves its report; a trap
  // outranks a driver that is not installed.
  if (r.trap) return Trapped(*r.trap);
  if (!r.driver.installed) return NotInitialized(r.driver.status);
  return ExitStatus::kSuccess;
}

}  // namespace quillor::cli
