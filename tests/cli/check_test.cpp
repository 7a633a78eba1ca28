// `quillor check FILE`: one PROTOCOL.INI read through the manager's loader and parser on a
// machine; the image summary, or the error where the parse stopped, with the keyword named.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/host_trees.h"
#include "cli/program.h"

namespace quillor {
namespace {

using nlohmann::json;
using testing::ProgramRun;
using testing::RunQuillor;
using testing::HostTree;

struct CheckCase {
  const char* name;
  std::string text;
  std::string line;  // what follows "FILE" on the error line, "" when the file loads
  int number;
  std::string keyword;
  std::optional<int> atLine, atColumn;
};

TEST(Check, ErrorLineNamesWhereAndWhichKeyword) {
  std::string tooLarge;
  while (tooLarge.size() < 32001) tooLarge += "; a comment line of the file\n";
  const int tooLargeLine = 32001 / 29 + 1;
  const int tooLargeColumn = 32001 % 29;
  const std::vector<CheckCase> cases = {
      {"a file that loads", "[KESTREL]\nIRQ = 5\n", "", 0, "", std::nullopt, std::nullopt},
      {"a missing equal sign", "[KESTREL]\n  DRIVERNAME = KESTREL$\n  INTERRUPT 5\n",
       ":3:13: KVD0011E: Equal sign missing between keyword and value (keyword INTERRUPT)", 11,
       "INTERRUPT", 3, 13},
      {"a keyword before the first section", "; x\nIRQ = 5\n",
       ":2:1: KVD0004E: A parameter does not belong to any logical module", 4, "", 2, 1},
      // The values of a line are read whole before they are taken apart: the parse stops at
      // the end of their line.
      {"a bad hex digit", "[M]\nPORT = 0x3G0\n",
       ":2:13: KVD0007E: Invalid hex digit in PROTOCOL.INI file (keyword PORT)", 7, "PORT", 2, 13},
      {"more than 32000 bytes", tooLarge,
       ":" + std::to_string(tooLargeLine) + ":" + std::to_string(tooLargeColumn) +
           ": KVD0005E: Not enough memory for PROTOCOL.INI image",
       5, "", tooLargeLine, tooLargeColumn},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HostTree dir;
    dir.Put("my.ini", c.text);
    const std::string file = (dir.path() / "my.ini").string();
    const ProgramRun text = RunQuillor({"check", file});
    const ProgramRun js = RunQuillor({"check", file, "--json"});
    const json j = js.Json();
    if (c.line.empty()) {
      EXPECT_EQ(text.exit, 0);
      EXPECT_EQ(text.err, "");
      EXPECT_EQ(text.out.rfind(file + ": loads\n", 0), 0u) << text.out;
      EXPECT_EQ(js.exit, 0);
      EXPECT_EQ(j["ok"], true);
      EXPECT_EQ(j["error"], nullptr);
      continue;
    }
    EXPECT_EQ(text.exit, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, file + c.line + "\n");
    EXPECT_EQ(js.exit, 1);
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"]["number"], c.number);
    EXPECT_EQ(j["error"]["keyword"], c.keyword);
    EXPECT_EQ(j["error"]["line"], *c.atLine);
    EXPECT_EQ(j["error"]["column"], *c.atColumn);
  }
}

// A file that loads: every module, keyword and value, as the image holds them.
TEST(Check, SummaryListsTheImage) {
  const std::string file = std::string(QUILLOR_SOURCE_DIR) + "/examples/basic/NETCFG/PROTOCOL.INI";
  const ProgramRun text = RunQuillor({"check", file});
  EXPECT_EQ(text.exit, 0) << text.err;
  for (const char* line : {"[KESTREL]", "IOADDRESS = 768", "NETADDRESS = \"02AB5C000001\"",
                           "SESSIONS = 32, 64", "NAMES = \"HERON1\", \"HERON2\""})
    EXPECT_NE(text.out.find(line), std::string::npos) << line;
  const json j = RunQuillor({"check", file, "--json"}).Json();
  EXPECT_EQ(j["image"]["modules"].size(), 6u);
  EXPECT_EQ(j["image"]["modules"][2]["keywords"][3]["params"][0]["value"], 8);
}

// Warnings beside a file that loads, and beside an error: in the form of the errors on
// standard error, in JSON beside `error`; --no-warn silences rules, --werror makes them fail.
TEST(CheckWarnings, ShownSilencedAndFatalOnRequest) {
  const HostTree dir;
  dir.Put("w.ini", "[KESTREL]\n  IRQ = 5\n#OLD = 1\n[TALLOW]\n[TALLOW]\n  X = 1\n");
  const std::string file = (dir.path() / "w.ini").string();
  const std::string dropped =
      file +
      ":3:1: warning: \"#\" does not begin a comment (only \";\" does): the line defines "
      "keyword \"OLD\" [dropped-prefix]\n";
  const std::string empty =
      file + ":4:1: warning: section \"TALLOW\" has no keyword [section-empty]\n";
  const std::string twice =
      file + ":5:1: warning: section \"TALLOW\" is given again (first at line 4) [section-twice]\n";

  const ProgramRun plain = RunQuillor({"check", file});
  EXPECT_EQ(plain.exit, 0);
  EXPECT_EQ(plain.err, dropped + empty + twice);
  EXPECT_EQ(plain.out.rfind(file + ": loads\n", 0), 0u);

  const json j = RunQuillor({"check", file, "--json"}).Json();
  ASSERT_EQ(j["warnings"].size(), 3u);
  EXPECT_EQ(j["warnings"][0], (json{{"line", 3},
                                    {"column", 1},
                                    {"rule", "dropped-prefix"},
                                    {"text",
                                     "\"#\" does not begin a comment (only \";\" does): "
                                     "the line defines keyword \"OLD\""}}));

  const ProgramRun silenced = RunQuillor(
      {"check", file, "--no-warn=dropped-prefix,section-twice", "--no-warn", "section-empty"});
  EXPECT_EQ(silenced.exit, 0);
  EXPECT_EQ(silenced.err, "");
  EXPECT_EQ(RunQuillor({"check", file, "--no-warn=all", "--werror"}).exit, 0);

  const ProgramRun fatal = RunQuillor({"check", file, "--no-warn=section-twice", "--werror"});
  EXPECT_EQ(fatal.exit, 1);
  EXPECT_EQ(fatal.err,
            dropped + empty + "quillor: " + file + ": 2 warnings, treated as errors (--werror)\n");
  const ProgramRun fatalJson = RunQuillor({"check", file, "--werror", "--json"});
  EXPECT_EQ(fatalJson.exit, 1);
  EXPECT_EQ(fatalJson.Json()["ok"], false);
  EXPECT_EQ(fatalJson.Json()["loads"], true);
  EXPECT_EQ(j["ok"], true);

  const ProgramRun unknown = RunQuillor({"check", file, "--no-warn=no-such-rule"});
  EXPECT_EQ(unknown.exit, 2);
  EXPECT_TRUE(unknown.OneErrorLine()) << unknown.err;

  // Beside an error, the warnings cover what the parser read before it stopped: here the
  // "#" line that explains the keyword before the first section.
  dir.Put("e.ini", "# adapters\n[KESTREL]\n");
  const std::string efile = (dir.path() / "e.ini").string();
  const ProgramRun error = RunQuillor({"check", efile});
  EXPECT_EQ(error.exit, 1);
  EXPECT_EQ(error.err,
            efile + ":1:3: KVD0004E: A parameter does not belong to any logical module\n" + efile +
                ":1:1: warning: \"#\" does not begin a comment (only \";\" does): the "
                "letters after it begin a keyword [dropped-prefix]\n");
}

}  // namespace
}  // namespace quillor
