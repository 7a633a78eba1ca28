// The base protocol's framing: messages however the input is cut, and headers that cannot
// be framed answered as faults with the reader going on from the next header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lsp/framing.h"

namespace quillor::lsp {
namespace {

// Takes out whatever is complete so far, until Next() has nothing more to give. Faults go into the
// same list with a prefix, so one comparison covers their text and their order among the messages.
std::vector<std::string> All(MessageReader& r) {
  std::vector<std::string> out;
  while (auto f = r.Next()) out.push_back(f->Ok() ? f->body : "fault: " + f->fault);
  return out;
}

TEST(Framing, MessagesHoweverTheInputIsCut) {
  // The second message has another field ahead of its length; the third has a lower-case name, no
  // space after the colon and bare line feeds.
  const std::string input = FrameMessage("{\"a\":1}") + "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n" +
                            FrameMessage("[2]") + "content-length:3\n\n{ }";
  // Pieces of one byte cut through line ends and bodies alike; the whole input at once leaves
  // three messages waiting behind a single Feed().
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, input.size()}) {
    SCOPED_TRACE(piece);
    MessageReader r;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      r.Feed(input.substr(at, piece));
      for (const std::string& m : All(r)) got.push_back(m);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "[2]", "{ }"}));
  }
}

TEST(Framing, AHeaderThatCannotBeFramedIsAFaultAndTheNextIsRead) {
  // Where the length is unknown, the stray body is dropped up to the next header, as with
  // `{"lost":1}`. Where it is known, that many bytes are skipped: 2 after the line without a
  // colon, 40 for the long body.
  const struct {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  } cases[] = {
      {"no length", "Content-Type: x\r\n\r\n{\"lost\":1}" + FrameMessage("{}"),
       {"fault: a header without Content-Length", "{}"}},
      {"no number", "Content-Length: ten\r\n\r\n{}" + FrameMessage("[]"),
       {"fault: a Content-Length that is no number", "[]"}},
      {"a line without a colon, the length known", "Content-Length: 2\r\nnonsense\r\n\r\n{}" + FrameMessage("[]"),
       {"fault: a header line without \":\"", "[]"}},
      {"too long a body is skipped", "Content-Length: 40\r\n\r\n" + std::string(40, 'x') + FrameMessage("[1]"),
       {"fault: a message of 40 bytes, more than the 16 the server takes; it is skipped", "[1]"}},
      {"a header without its end", std::string(MessageReader::kMaxHeader + 10, 'h') + "\r\n\r\n" + FrameMessage("[3]"),
       {"fault: a header of more than 8192 bytes", "[3]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A limit of 16 bytes lets the short bodies through and refuses the one of 40.
    MessageReader r(16);
    r.Feed(c.input);
    EXPECT_EQ(All(r), c.expected);
  }
}

}  // namespace
}  // namespace quillor::lsp
