// Texts from outside in the human reports: no byte of PROTOCOL.INI, CONFIG.SYS, the load line
// or a scenario reaches the terminal as a control character; each is shown as an escape that
// reads back to exactly the bytes, and the JSON keeps the bytes as JSON escapes.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/host_trees.h"
#include "cli/program.h"
#include "show/escape.h"
#include "support/temp_dir.h"

namespace quillor {
namespace {

using show::EscapedLines;
using show::EscapedText;
using show::QuotedText;
using nlohmann::json;
using testing::ProgramRun;
using testing::RunQuillor;
using testing::HostTree;

TEST(EscapedText, ShowsEveryByteThatIsNoPrintableAscii) {
  struct Case {
    std::string bytes, text, lines, quoted;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"PORT = 0x300", "PORT = 0x300", "PORT = 0x300", "\"PORT = 0x300\""},
      {"\x1B[2J", "\\x1B[2J", "\\x1B[2J", "\"\\x1B[2J\""},
      {"a\0b"s, "a\\0b", "a\\0b", "\"a\\0b\""},
      {"a\rb", "a\\rb", "a\\rb", "\"a\\rb\""},
      {"a\r\nb\n", "a\\r\\nb\\n", "a\r\nb\n", "\"a\\r\\nb\\n\""},
      {"\t\x7F\x80\xE9\xFF", "\\t\\x7F\\x80\\xE9\\xFF", "\\t\\x7F\\x80\\xE9\\xFF", "\"\\t\\x7F\\x80\\xE9\\xFF\""},
      // A platform name reads as it stands; a backslash that would read as an escape is doubled.
      {"C:\\NETCFG\\PROTOCOL.INI", "C:\\NETCFG\\PROTOCOL.INI", "C:\\NETCFG\\PROTOCOL.INI", "\"C:\\NETCFG\\PROTOCOL.INI\""},
      {"C:\\x41\\new\\0", "C:\\\\x41\\\\new\\\\0", "C:\\\\x41\\\\new\\\\0", "\"C:\\\\x41\\\\new\\\\0\""},
      {"\\\x1B", "\\\\\\x1B", "\\\\\\x1B", "\"\\\\\\x1B\""},
      {"\\\\", "\\\\\\", "\\\\\\", "\"\\\\\\\\\""},
      {"say \"hi\"\\", "say \"hi\"\\", "say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EscapedText(c.bytes), c.text);
    EXPECT_EQ(EscapedLines(c.bytes), c.lines);
    EXPECT_EQ(QuotedText(c.bytes), c.quoted);
  }
}

// Reads an escaped text back, by the rules the reports document: after a backslash, "\",
// "0", "t", "n", "r", "xNN" and (between quotes) the quote are escapes; any other character
// leaves the backslash as it stands.
std::optional<std::string> Unescape(std::string_view text, char quote) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    if (c != '\\') {
      if (b < 0x20 && c != '\n' && c != '\r') return std::nullopt;  // a raw control character
      if (b >= 0x7F || (quote != 0 && c == quote)) return std::nullopt;
      out.push_back(c);
      continue;
    }
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == '\\' || (quote != 0 && next == quote)) {
      out.push_back(next);
      ++i;
    } else if (next == '0' || next == 't' || next == 'n' || next == 'r') {
      out.push_back(next == '0' ? '\0' : next == 't' ? '\t' : next == 'n' ? '\n' : '\r');
      ++i;
    } else if (next == 'x') {
      if (i + 3 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 2])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 3])))
        return std::nullopt;
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      if (quote != 0 && i + 1 == text.size()) return std::nullopt;  // it would escape the closing quote
      out.push_back('\\');
    }
  }
  return out;
}

// Random bytes, rich in backslashes, escape letters and controls: each text reads back to
// its bytes, with and without quotes, and with line ends kept.
TEST(EscapedText, ReadsBackToTheBytesWhateverTheyAre) {
  std::mt19937 random(23);
  const std::string alphabet = std::string("\\0trnx\"aA1 \r\n\t\x1B\x7F\x80\xE9\xFF") + std::string(3, '\\') + '\0';
  for (int n = 0; n < 5000; ++n) {
    std::string bytes;
    const std::size_t length = random() % 12;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(alphabet[random() % alphabet.size()]);
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(Unescape(EscapedText(bytes), 0), bytes);
    EXPECT_EQ(Unescape(EscapedLines(bytes), 0), bytes);
    const std::string quoted = QuotedText(bytes);
    ASSERT_GE(quoted.size(), 2u);
    EXPECT_EQ(Unescape(std::string_view(quoted).substr(1, quoted.size() - 2), '"'), bytes);
  }
}

// The bytes a terminal takes for control: every byte below 0x20 but a line end (LF, or CR
// before LF), DEL and every byte from 0x80 up.
std::string RawControls(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const bool lineEnd = b == '\n' || (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if ((b < 0x20 && !lineEnd) || b >= 0x7F) out.push_back(text[i]);
  }
  return out;
}

const std::string kIni =
    "[EV\x1B[2JIL]\r\nNAME = \"\x1B]0;pwned\x07\"\r\nPATH = C:\\x41\r\n[M]\r\nBAD\x1B[31m 5\r\n";

TEST(EscapedReports, CheckShowsTheFileEscapedAndTheJsonKeepsItsBytes) {
  const HostTree dir;
  dir.Put("evil.ini", kIni);
  const std::string file = (dir.path() / "evil.ini").string();
  const ProgramRun text = RunQuillor({"check", file});
  EXPECT_EQ(text.exit, 1);
  EXPECT_EQ(RawControls(text.out + text.err), "");
  EXPECT_NE(text.err.find(":5:10: KVD0011E: Equal sign missing between keyword and value (keyword BAD\\x1B[31M)"),
            std::string::npos)
      << text.err;

  dir.Put("loads.ini", kIni.substr(0, kIni.find("[M]")));
  const std::string loads = (dir.path() / "loads.ini").string();
  const ProgramRun ok = RunQuillor({"check", loads});
  EXPECT_EQ(ok.exit, 0) << ok.err;
  EXPECT_EQ(RawControls(ok.out + ok.err), "");
  for (const char* line : {"    [EV\\x1B[2JIL]\n", "      NAME = \"\\x1B]0;pwned\\x07\"\n", "      PATH = \"C:\\\\x41\"\n"})
    EXPECT_NE(ok.out.find(line), std::string::npos) << line << ok.out;
  const json j = RunQuillor({"check", loads, "--json"}).Json();
  EXPECT_EQ(j["image"]["modules"][0]["name"], "EV\x1B[2JIL");
  EXPECT_EQ(j["image"]["modules"][0]["keywords"][0]["params"][0]["value"], "\x1B]0;pwned\x07");
}

TEST(EscapedReports, BootShowsTheLoadLineAndTheConsoleEscapedWithTheirLineEnds) {
  const HostTree tree;
  tree.Put("PROTOCOL.INI", kIni);
  tree.Put("CONFIG.SYS", "DEVICE=QUILLOR.SYS /I:C:\\ \x1B[8m\r\n");
  tree.Put("morvane.log", "");
  // A message file whose text brings controls of its own, beside the keyword it names.
  const HostTree messages;
  std::string kvd = testing::ReadHostFile(testing::ProgramData() / "kvd.msg");
  const std::size_t at = kvd.find("0011 ");
  kvd.replace(at, kvd.find('\n', at) - at, "0011 KVD0011E: %1 is \x1B[5mmissing\r an equal sign");
  messages.Put("kvd.msg", kvd);
  const ProgramRun raw = RunQuillor({"boot", "--root", tree.Root(), "--load-line", "QUILLOR.SYS /I:C:\\",
                                     "--message-dir", messages.Root()});
  EXPECT_EQ(raw.exit, 1);
  EXPECT_EQ(RawControls(raw.out), "");
  // The console keeps its CR LF; every other control is escaped.
  EXPECT_NE(raw.out.find("\r\nKVD0011E: BAD\\x1B[31M is \\x1B[5mmissing\\r an equal sign\r\n"), std::string::npos)
      << raw.out;
  EXPECT_NE(raw.out.find("    [EV\\x1B[2JIL] NAME PATH\n"), std::string::npos) << raw.out;
  EXPECT_NE(raw.out.find("after keyword BAD\\x1B[31M\n"), std::string::npos) << raw.out;
  // The log got the message as it was shown; the report shows its lines escaped.
  EXPECT_NE(raw.out.find("    | KVD0011E: BAD\\x1B[31M is \\x1B[5mmissing\\r an equal sign\n"), std::string::npos)
      << raw.out;
  const json rawJson = RunQuillor({"boot", "--root", tree.Root(), "--load-line", "QUILLOR.SYS /I:C:\\",
                                   "--message-dir", messages.Root(), "--json"})
                           .Json();
  EXPECT_NE(rawJson["console"].get<std::string>().find("BAD\x1B[31M is \x1B[5mmissing\r an"), std::string::npos);

  const ProgramRun fromConfig = RunQuillor({"boot", "--root", tree.Root()});
  EXPECT_EQ(RawControls(fromConfig.out), "");
  EXPECT_NE(fromConfig.out.find("  load line (CONFIG.SYS): QUILLOR.SYS /I:C:\\ \\x1B[8m\n"), std::string::npos)
      << fromConfig.out;
  const json j = RunQuillor({"boot", "--root", tree.Root(), "--json"}).Json();
  EXPECT_EQ(j["loadLine"], "QUILLOR.SYS /I:C:\\ \x1B[8m");
}

TEST(EscapedReports, RunShowsTheScenarioTextsEscaped) {
  const testing::TempDir dir("escape-run");
  std::string text = testing::ReadHostFile(std::string(QUILLOR_SOURCE_DIR) + "/examples/scenarios/shared-adapter.json");
  text.replace(text.find("\"description\": \"") + 16, 0, "\\u001b[31mred\\r ");
  text.replace(text.find("a frame, offered"), 0, "\\u0007bell ");
  const auto file = dir.path() / "s.json";
  testing::WriteHostFile(file, text);
  const ProgramRun run = RunQuillor({"run", file.string()});
  ASSERT_EQ(run.exit, 0) << run.err;
  EXPECT_EQ(RawControls(run.out), "");
  EXPECT_NE(run.out.find("scenario: \\x1B[31mred\\r Two protocols"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(102 steps) - \\x07bell a frame"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace quillor
