#include "cli/bind_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "cli/boot_setup.h"
#include "cli/check_file.h"
#include "cli/outputs.h"
#include "cli/places.h"
#include "kernel/fs.h"

namespace quillor::cli {

namespace fs = std::filesystem;

namespace {

// Writes `text` as the file `name` names on drive C: beneath `tree`, making its directories.
// The name is the manager's own, taken apart as the platform takes it (never above the
// drive's root); a name of another drive, or one no file can have, is not written.
void PutOnDrive(const fs::path& tree, std::string_view name, std::string_view text) {
  const platform::PlatformName split = platform::SplitName(name, 'C');
  if (split.error != 0 || split.drive != 'C' || split.components.empty()) return;
  fs::path at = tree;
  for (std::size_t i = 0; i + 1 < split.components.size(); ++i) {
    at /= split.components[i];
    fs::create_directory(at);
  }
  at /= split.components.back();
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool written = fd >= 0 && WriteAll(fd, text);
  if (fd < 0 || ::close(fd) != 0 || !written)
    throw std::system_error(errno, std::generic_category(), "bind: cannot write " + at.string());
}

// The bytes of the file a platform name denotes on drive C: of `root`, as the loader would
// read them (beneath the root, no link, a regular file, at most the check's limit), and its
// host path; none when the name reaches no such file.
std::optional<std::pair<std::string, fs::path>> ReadOnDrive(const fs::path& root, std::string_view name) {
  platform::FileSystem files;
  files.MapDrive('C', root);
  files.SetCurrentDrive('C');
  platform::FileSystem::Contents read = files.ReadFile(name, CheckReadLimit());
  if (read.error != 0) return std::nullopt;
  if (read.bytes.size() > CheckReadLimit()) read.bytes.resize(CheckReadLimit());
  // Named from the root as the user gave it.
  const platform::FileSystem::Located at = files.Locate(name);
  std::error_code ec;
  const fs::path inRoot = at.host ? at.host->lexically_relative(fs::absolute(root, ec).lexically_normal()) : fs::path();
  return std::pair{std::move(read.bytes), inRoot.empty() ? root : (root / inRoot).lexically_normal()};
}

}  // namespace

BindRun RunBind(const BindSource& source, const fs::path& messageDir, const binding::BindInputs& given,
                bool states) {
  BindRun run;
  binding::BindInputs inputs = given;
  TempTree tree("bind");
  inspect::BootSetup setup;
  if (source.kind == BindSource::Kind::Root) {
    CommonOptions common;
    common.messageDir = messageDir.string();
    BootOptions boot;
    boot.root = source.path.string();
    PreparedBoot prepared = PrepareBoot(common, boot, false);
    run.context = prepared.context;
    setup = prepared.setup;
    setup.drives.front().dir = tree.path();
    inputs.configSys = inspect::ReadConfigSys(source.path);
    inputs.managerFile = std::string(kDriverFile);
    // The file the manager opens with this load line: the start made on the empty tree says.
    const inspect::BootReport probe = inspect::Boot(setup);
    run.file = source.path.string();
    if (const auto name = show::ConfigFileOpened(probe)) {
      run.file = source.path.string() + " (" + *name + ")";
      if (auto found = ReadOnDrive(source.path, *name)) {
        run.text = std::move(found->first);
        run.file = found->second.string();
        PutOnDrive(tree.path(), *name, run.text);
      }
    }
  } else {
    run.file = source.kind == BindSource::Kind::File ? source.path.string() : "PROTOCOL.INI";
    run.text = source.kind == BindSource::Kind::File ? ReadCheckText(source.path)
                                                     : source.text.substr(0, CheckReadLimit());
    PutOnDrive(tree.path(), "PROTOCOL.INI", run.text);
    setup.drives.push_back(inspect::Drive{'C', tree.path()});
    AddMessageDrive(setup, messageDir);
    setup.loadLine = std::string(kDriverFile) + " /I:C:\\";
    run.context.root = tree.path();
    run.context.drives = setup.drives;
    run.context.loadLine = setup.loadLine;
    run.context.loadLineFrom = "option";
  }
  run.context.copied = true;

  run.parse = inspect::Boot(setup);
  if (run.parse.trap) return run;
  run.check = show::CheckOutcomeOf(run.parse, run.text, checker::RuleSet::All());
  if (!run.check.ok || !run.parse.image) return run;
  run.plan = binding::PlanBind(run.text, run.parse.image->view, inputs);
  if (!run.plan->Playable()) return run;
  bench::PlayOptions options;
  options.verify = std::nullopt;  // the stand-ins are the bench's own modules
  options.states = states;
  run.played = bench::Play(run.plan->scenario, setup, options);
  run.outcome = binding::OutcomeOf(*run.plan, *run.played);
  return run;
}

}  // namespace quillor::cli
