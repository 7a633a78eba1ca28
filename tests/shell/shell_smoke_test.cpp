/*
 * Loads the manager image as a driver, then has a privilege-3 program open it and obtain its
 * linkage, whose data selector must equal the loader's.
 */
#include <gtest/gtest.h>

#include "modules/manager_client.h"
#include "shell/shell.h"

namespace quillor {
namespace {

TEST(ShellSmoke, LinkageThroughBothPaths) {
  platform::Machine m;
  platform::Kernel k(m);
  platform::LoadedDriver d;
  {
    // Loading runs in the system-initialization context; the braces end that scope before the
    // program's client is used.
    platform::ScopedContext in(m, k.SysInitContext());
    d = k.LoadDriver(shell::ManagerImage(), "QUILLOR.SYS");
  }
  ASSERT_TRUE(d.installed);
  platform::Context& prog = m.CreateContext("program", 3);
  modules::ManagerClient c(k, prog, true);
  ASSERT_EQ(c.Open(), 0);
  ASSERT_TRUE(c.Link());
  EXPECT_EQ(c.DataSelector(), d.ds.raw);
  auto r = c.SendDirect(0x102);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.ioctlResult, 0);
}

}  // namespace
}  // namespace quillor
