// The JSON-RPC exchange of the language server: its lifecycle, its answers to malformed
// messages (the server goes on), the diagnostics it pushes and where, with a reader of the
// test's own; and the reading of a real configuration as the command gives it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/lsp_command.h"
#include "lsp/framing.h"
#include "lsp/server.h"

namespace quillor::lsp {
namespace {

using nlohmann::json;

// Framed messages are plain strings, so the tests join them with + to put several into one Take,
// or cut one up to split it across reads.
std::string Message(const json& m) { return FrameMessage(m.dump()); }

json Call(int id, const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}
json Note(const std::string& method, json params = json::object()) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// Open, At and the change notifications all name this one document; a request finds it only after
// Open has been sent.
const char* kUri = "file:///tree/NETCFG/PROTOCOL.INI";

json Open(const std::string& text) {
  return Note("textDocument/didOpen", {{"textDocument", {{"uri", kUri}, {"languageId", "ini"}, {"version", 1}, {"text", text}}}});
}
// Line and character both count from 0, so At(2, 1) is the second character of the third line. The
// tests also pass this to documentSymbol, where the position plays no part in what they expect.
json At(int line, int character) {
  return {{"textDocument", {{"uri", kUri}}}, {"position", {{"line", line}, {"character", character}}}};
}

// A server with a reader of the test's own: every "#" of the text is a warning there.
struct Fixture {
  // Declared before `server`, because members are built in order and the server is given this
  // stream to write to.
  std::ostringstream out;
  // Counts the calls of the reader, so that a test can tell one reading of a text from several.
  int reads = 0;
  // The reader captures `this`, so a Fixture has to stay where it was built.
  Server server{[this](std::string_view text, const binding::BindInputs&) {
                  ++reads;
                  Reading r;
                  // Finds each "#" by its byte offset: "#\n#\n" gives 0 and 2. The numbers after
                  // `i` are the same for every warning, so a position the server publishes can
                  // come from the offset alone.
                  for (std::size_t i = text.find('#'); i != std::string_view::npos; i = text.find('#', i + 1))
                    r.warnings.push_back({checker::Rule::DroppedPrefix, i, 1, 1, "a hash"});
                  return r;
                },
                out, "9.99"};
  std::size_t taken = 0;  // of `out`, already read back

  void Take(const std::string& bytes) { server.Take(bytes); }
  // The messages written since the last call.
  std::vector<json> Sent() {
    // A new reader for each call: it begins at `taken`, which must therefore lie at the start of a
    // message.
    MessageReader r;
    const std::string all = out.str();
    r.Feed(all.substr(taken));
    // Everything written so far counts as read, so a second call with nothing new in between
    // returns no messages.
    taken = all.size();
    std::vector<json> messages;
    while (auto f = r.Next()) messages.push_back(json::parse(f->body));
    return messages;
  }
  // Brings the server to where it accepts document messages, and drops the answer so that a test's
  // first Sent() holds only what the test caused. The answer itself is not checked here.
  void Initialize(json capabilities = json::object()) {
    Take(Message(Call(1, "initialize", {{"capabilities", capabilities}})) + Message(Note("initialized")));
    (void)Sent();
  }
};

TEST(Server, LifecycleAsTheProtocolSays) {
  Fixture f;
  // A well-formed request, refused only because initialize has not come yet.
  f.Take(Message(Call(1, "textDocument/hover", At(0, 0))));
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"]["code"], error::kServerNotInitialized);
  // The request split across reads, byte by byte.
  for (char c : Message(Call(2, "initialize", {{"capabilities", json::object()}}))) f.Take(std::string(1, c));
  sent = f.Sent();
  // Exactly one answer: none of the incomplete pieces drew an error or an early reply.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], 2);
  // The client named no encodings, so the protocol's default holds.
  EXPECT_EQ(sent[0]["result"]["capabilities"]["positionEncoding"], "utf-16");
  EXPECT_EQ(sent[0]["result"]["serverInfo"]["version"], "9.99");
  // Two in one read: initialize again is refused, shutdown answered.
  f.Take(Message(Call(3, "initialize", {{"capabilities", json::object()}})) + Message(Call(4, "shutdown")));
  sent = f.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["error"]["code"], error::kInvalidRequest);
  EXPECT_EQ(sent[1], (json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", nullptr}}));
  // After shutdown a request is refused with another code than before initialize: kInvalidRequest,
  // not kServerNotInitialized.
  f.Take(Message(Call(5, "textDocument/documentSymbol", At(0, 0))));
  sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["error"]["code"], error::kInvalidRequest);
  // Shutdown alone does not end the server; the exit notification does.
  EXPECT_FALSE(f.server.Done());
  f.Take(Message(Note("exit")));
  EXPECT_TRUE(f.server.Done());
  // The exit code is 0 because shutdown came before exit. The two servers below skip shutdown, one
  // ending by exit and one by the end of its input, and both give 1.
  EXPECT_EQ(f.server.ExitCode(), 0);

  Fixture g;
  g.Initialize();
  g.Take(Message(Note("exit")));
  EXPECT_EQ(g.server.ExitCode(), 1);
  Fixture h;
  h.Initialize();
  h.server.EndOfInput();
  EXPECT_TRUE(h.server.Done());
  EXPECT_EQ(h.server.ExitCode(), 1);
}

TEST(Server, AMalformedMessageIsAnsweredAndTheServerGoesOn) {
  Fixture f;
  f.Initialize();
  // The document must be open, so that the position of strings is refused for its shape and not
  // for an unknown document, and so that the last request has a symbol to find.
  f.Take(Message(Open("[S]\n")));
  (void)f.Sent();
  const struct {
    const char* name;
    // The raw bytes as they arrive, since some cases break the framing itself and others only the
    // JSON inside it.
    std::string input;
    // Null where no usable id can be read from the message; otherwise the request's own id, number
    // or string.
    json id;
    int code;
  } cases[] = {
      {"no JSON", FrameMessage("{\"jsonrpc\": \"2.0\", \"id\": 3,"), nullptr, error::kParseError},
      {"a bad header", "Content-Length: many\r\n\r\n{}", nullptr, error::kParseError},
      {"a batch", FrameMessage("[{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"shutdown\"}]"), nullptr, error::kInvalidRequest},
      {"an id of no kind", FrameMessage(R"({"jsonrpc": "2.0", "id": {"n": 1}, "method": "shutdown"})"), nullptr,
       error::kInvalidRequest},
      {"another protocol", FrameMessage(R"({"jsonrpc": "1.0", "id": 7, "method": "shutdown"})"), 7, error::kInvalidRequest},
      {"a method of no name", FrameMessage(R"({"jsonrpc": "2.0", "id": "m", "method": 5})"), "m", error::kInvalidRequest},
      {"a method the server lacks", Message(Call(9, "textDocument/formatting", At(0, 0))), 9, error::kMethodNotFound},
      {"a position of strings", Message(Call(10, "textDocument/hover", {{"textDocument", {{"uri", kUri}}},
                                                                      {"position", {{"line", "0"}, {"character", 0}}}})),
       10, error::kInvalidParams},
      {"a document not open", Message(Call(11, "textDocument/hover", {{"textDocument", {{"uri", "file:///other"}}},
                                                                     {"position", {{"line", 0}, {"character", 0}}}})),
       11, error::kInvalidParams},
      {"nested too deep", FrameMessage(std::string(200, '[') + std::string(200, ']')), nullptr, error::kInvalidRequest},
  };
  // All cases run on one server, so each also shows that it recovered from the one before. Several
  // name shutdown: had one been obeyed, the later cases that expect kMethodNotFound or
  // kInvalidParams would get kInvalidRequest instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.Take(c.input);
    const auto sent = f.Sent();
    // One answer for each input, even for the bad header, whose stray "{}" must not draw a second
    // one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["id"], c.id);
    EXPECT_EQ(sent[0]["error"]["code"], c.code);
    EXPECT_TRUE(sent[0]["error"]["message"].is_string());
  }
  // A notification of the wrong shape cannot be answered: it is logged.
  f.Take(Message(Note("textDocument/didChange", {{"textDocument", {{"uri", kUri}}}, {"contentChanges", 3}})));
  auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "window/logMessage");
  // And the server still serves.
  f.Take(Message(Call(12, "textDocument/documentSymbol", At(0, 0))));
  sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Still "S": the malformed change left the text as it was opened.
  EXPECT_EQ(sent[0]["result"][0]["name"], "S");
}

TEST(Server, DiagnosticsWhereTheClientCountsPositions) {
  // "é" is two bytes of UTF-8 and one code unit of UTF-16.
  const std::string text = "[S]\n\xC3\xA9#x\n";
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8);
    Fixture f;
    // The client that offers both lists utf-16 first and is still given utf-8; the one that offers
    // nothing gets utf-16.
    f.Initialize(utf8 ? json{{"general", {{"positionEncodings", {"utf-16", "utf-8"}}}}} : json::object());
    f.Take(Message(Open(text)));
    const auto sent = f.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "textDocument/publishDiagnostics");
    const json& d = sent[0]["params"]["diagnostics"];
    ASSERT_EQ(d.size(), 1u);
    // The "#" is at byte 6 and its line starts at byte 4, so it stands 2 bytes into the line, or 1
    // UTF-16 unit.
    EXPECT_EQ(d[0]["range"]["start"], (json{{"line", 1}, {"character", utf8 ? 2 : 1}}));
    EXPECT_EQ(d[0]["code"], "dropped-prefix");
    // 2 is the protocol's number for a warning.
    EXPECT_EQ(d[0]["severity"], 2);
  }
}

TEST(Server, ChangesInOneReadAreReadOnce) {
  Fixture f;
  f.Initialize();
  f.Take(Message(Open("[S]\n")));
  (void)f.Sent();
  // Opening the document has already called the reader, so only the difference counts.
  const int before = f.reads;
  // A change without a range replaces the whole text.
  auto change = [](const std::string& text) {
    return Message(Note("textDocument/didChange", {{"textDocument", {{"uri", kUri}, {"version", 2}}},
                                                   {"contentChanges", {{{"text", text}}}}}));
  };
  f.Take(change("#\n") + change("#\n#\n") +
         Message(Note("textDocument/didChange",
                      {{"textDocument", {{"uri", kUri}, {"version", 3}}},
                       {"contentChanges", {{{"range", {{"start", {{"line", 0}, {"character", 0}}},
                                                       {"end", {{"line", 0}, {"character", 1}}}}},
                                            {"text", "[T]"}}}}})));
  // Three changes, one reading, of the final text only. The last change replaces the first
  // character of "#\n#\n" and leaves "[T]\n#\n".
  EXPECT_EQ(f.reads, before + 1);
  const auto sent = f.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["diagnostics"].size(), 1u);  // the "#" of the second line is left
  f.Take(Message(Call(2, "textDocument/documentSymbol", At(0, 0))));
  // The name "T" shows that the ranged edit was applied to the text the earlier changes had left.
  EXPECT_EQ(f.Sent().at(0)["result"][0]["name"], "T");
  f.Take(Message(Note("textDocument/didClose", {{"textDocument", {{"uri", kUri}}}})));
  // Closing pushes an empty list, which clears what the client still shows for the document.
  EXPECT_EQ(f.Sent().at(0)["params"]["diagnostics"], json::array());
}

TEST(Server, AConfigurationReadAsTheCommandReadsIt) {
  const std::filesystem::path messages = std::filesystem::path(QUILLOR_SOURCE_DIR) / "data";
  std::ostringstream out;
  // `messages` is captured by reference and so is declared before the server that uses it.
  Server server([&](std::string_view text, const binding::BindInputs& inputs) {
                  return cli::ReadForServer(text, messages, inputs);
                },
                out, "1.00");
  server.Take(Message(Call(1, "initialize", {{"capabilities", json::object()}})) +
              Message(Open("[KESTREL]\nDRIVERNAME = KESTREL$\nPORT 5\n")));
  // Sent in a Take of its own, because changes that share a read are read once and the first text
  // needs its own diagnostics. The requests behind the change are answered from the new text.
  server.Take(Message(Note("textDocument/didChange",
                           {{"textDocument", {{"uri", kUri}, {"version", 2}}},
                            {"contentChanges", {{{"text", "[KESTREL]\nDRIVERNAME = KESTREL$\nPORT = 0x300\n"
                                                          "[TALLOW]\nDRIVERNAME = TALLOW$\nBINDINGS = KESTREL, EGRET\n"}}}}})) +
              Message(Call(2, "textDocument/hover", At(2, 1))) + Message(Call(3, "textDocument/hover", At(5, 12))) +
              Message(Call(4, "textDocument/completion", At(5, 11))));
  MessageReader r;
  r.Feed(out.str());
  std::vector<json> sent;
  while (auto f = r.Next()) sent.push_back(json::parse(f->body));
  // In order: the answer to initialize, the diagnostics of each of the two texts, two hovers and
  // the completion.
  ASSERT_EQ(sent.size(), 6u);
  // The parse's error at its line and column, with its message number.
  const json& first = sent[1]["params"]["diagnostics"];
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["code"], "KVD0011E");
  // The third line is "PORT 5", with no equals sign; character 5 is the "5".
  EXPECT_EQ(first[0]["range"]["start"], (json{{"line", 2}, {"character", 5}}));
  // The bind's failure at the name that causes it.
  const json& second = sent[2]["params"]["diagnostics"];
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["code"], "IncompleteBinding");
  // In "BINDINGS = KESTREL, EGRET" KESTREL starts at character 11 and EGRET at 20. EGRET is the
  // name that has no section in the text.
  EXPECT_EQ(second[0]["range"]["start"], (json{{"line", 5}, {"character", 20}}));
  // The hover of a keyword: its value as the image holds it; of a module: what the bind made.
  EXPECT_NE(sent[3]["result"]["contents"]["value"].get<std::string>().find("number `768` (`0x00000300`)"),
            std::string::npos);
  // The hover at character 12 falls inside KESTREL, so it describes that module and not TALLOW,
  // whose section the line is in.
  EXPECT_NE(sent[4]["result"]["contents"]["value"].get<std::string>().find("MAC (level 1)"), std::string::npos);
  const json& items = sent[5]["result"]["items"];
  // Only KESTREL is offered: TALLOW, the section being edited, is not proposed as a binding of
  // itself.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["label"], "KESTREL");
}

}  // namespace
}  // namespace quillor::lsp
