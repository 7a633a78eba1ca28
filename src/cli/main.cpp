// The quillor command: boots the simulated machine with the manager and shows what it did.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/kernel.h"
#include "shell/shell.h"

namespace {

using quillor::platform::Event;

std::string Hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

struct BootOptions {
  std::vector<std::string> drives;
  std::string loadLine = "QUILLOR.SYS";
  std::string messageDir;
  bool json = false;
};

int Boot(const BootOptions& o) {
  quillor::platform::Machine m;
  quillor::platform::Kernel k(m);
  for (const std::string& d : o.drives) {
    if (d.size() < 3 || d[1] != '=' || !std::isalpha(static_cast<unsigned char>(d[0]))) {
      std::cerr << "quillor: --drive takes LETTER=DIRECTORY, not '" << d << "'\n";
      return 2;
    }
    k.MapDrive(d[0], std::filesystem::path(d.substr(2)));
  }
  if (!o.messageDir.empty()) {
    // The message files lie on a drive of their own, as on the system's boot drive.
    k.MapDrive('Z', std::filesystem::path(o.messageDir));
    k.SetMessagePath({"Z:\\", "C:\\"});
  }

  nlohmann::json out;
  int rc = 0;
  quillor::platform::LoadedDriver d;
  try {
    quillor::platform::ScopedContext in(m, k.SysInitContext());
    d = k.LoadDriver(quillor::shell::ManagerImage(), o.loadLine);
    out["installed"] = d.installed;
    out["status"] = d.status;
    out["codeEnd"] = d.codeEnd;
    out["dataEnd"] = d.dataEnd;
    if (!d.installed) rc = 1;
  } catch (const quillor::platform::ProtectionFault& f) {
    out["trap"] = f.what();
    rc = 3;
  } catch (const quillor::platform::UnbalancedCall& f) {
    out["trap"] = f.what();
    rc = 3;
  }
  out["console"] = k.recorder().Console();
  nlohmann::json calls = nlohmann::json::array();
  for (const Event& e : k.recorder().Events()) {
    if (e.kind != Event::Kind::ServiceCall) continue;
    calls.push_back({{"service", quillor::platform::ServiceName(e.service)},
                     {"result", e.result},
                     {"detail", e.detail}});
  }
  out["serviceCalls"] = calls;

  if (o.json) {
    std::cout << out.dump(2) << "\n";
    return rc;
  }
  if (out.contains("trap")) {
    std::cout << "trap: " << out["trap"].get<std::string>() << "\n";
  } else {
    std::cout << "QUILLOR$ " << (d.installed ? "installed" : "not installed") << ", status "
              << Hex(d.status, 4);
    if (d.installed)
      std::cout << ", resident code 0x" << Hex(d.codeEnd, 4) << " bytes, resident data 0x"
                << Hex(d.dataEnd, 4) << " bytes";
    std::cout << "\n";
  }
  const std::string console = k.recorder().Console();
  if (!console.empty()) std::cout << "console:\n" << console;
  std::cout << calls.size() << " service calls\n";
  return rc;
}

// The message files that come with the program: installed, they lie in ../share/quillor
// beside the bin directory; in a build tree, in share/quillor beside the program itself.
// Both are found from the program's own path, so the program works wherever it is put.
std::optional<std::filesystem::path> InstalledMessageDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (const fs::path& dir : {exe.parent_path().parent_path() / "share" / "quillor",
                              exe.parent_path() / "share" / "quillor"}) {
    if (fs::is_directory(dir, ec)) return dir;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quillor: the QUILLOR$ configuration and binding manager on a simulated OS/2 1.x machine"};
  app.require_subcommand(1);

  BootOptions boot;
  CLI::App* bootCmd = app.add_subcommand("boot", "load the manager as the system does at start-up");
  bootCmd->add_option("--drive", boot.drives, "map a drive letter to a host directory (C=DIR)");
  bootCmd->add_option("--load-line", boot.loadLine, "the driver's load line")
      ->capture_default_str();
  bootCmd->add_option("--message-dir", boot.messageDir,
                      "host directory holding the message files (default: the share/quillor "
                      "directory that came with the program)");
  bootCmd->add_flag("--json", boot.json, "print the result as JSON");

  CLI11_PARSE(app, argc, argv);
  if (*bootCmd) {
    if (boot.messageDir.empty()) {
      const std::optional<std::filesystem::path> dir = InstalledMessageDir();
      if (!dir) {
        std::cerr << "quillor: no share/quillor directory with the message files beside the "
                     "program; give one with --message-dir\n";
        return 2;
      }
      boot.messageDir = dir->string();
    }
    return Boot(boot);
  }
  return 0;
}
