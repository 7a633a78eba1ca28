#include "config/parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "config/grammar.h"
#include "config/image.h"
#include "config/image_records.h"
#include "config/parser_state.h"
#include "config/values.h"
#include "driver/code_segment.h"
#include "driver/data_segment.h"

namespace quillor::config {

using platform::FarPtr;
using platform::Machine;
using platform::Rec;
using driver::ManagerData;
using driver::RoutineId;

namespace {

using grammar::IsBlank;
using grammar::IsKeywordDelimiter;
using grammar::IsLetter;
using grammar::IsLineEndOrEnd;
using grammar::kEnd;
using grammar::Upper;
constexpr uint16_t kNameLength = grammar::kNameLength;
static_assert(kNameLength == kConfigNameSize - 1, "a name and its NUL fill the name field");
constexpr uint16_t kValueTextLength = kValueLineSize - 1;
using Name = std::array<uint8_t, kConfigNameSize>;

// The index of the first line-end byte among the n bytes at p, or n when there is none:
// eight bytes at a time, each word tested for any byte equal to LF, CR or ^Z, and the word
// that holds one looked at byte by byte.
uint32_t FindLineEnd(const uint8_t* p, uint32_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  // Non-zero exactly when some byte of w is zero.
  constexpr auto anyZero = [](uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if ((anyZero(w ^ (kOnes * '\n')) | anyZero(w ^ (kOnes * '\r')) |
         anyZero(w ^ (kOnes * grammar::kCtrlZ))) != 0)
      break;
  }
  for (; i < n; ++i)
    if (grammar::IsLineEndByte(p[i])) return i;
  return n;
}

// ReadChar. While the text is scanned, the read position and the count of bytes left are
// kept as the scanning code keeps them in registers: loaded from textNext and
// textRemaining when the scan begins and stored back when the parse ends, so that every
// character costs the one checked read of its byte.
class TextReader {
 public:
  TextReader(Machine& m, FarPtr next, uint16_t remaining)
      : m_(m), next_(next.Raw()), remaining_(static_cast<int16_t>(remaining)) {}

  QUILLOR_HOT_INLINE int16_t Read() { return ReadAt(next_, remaining_); }

  // Reads until stop(c) holds and returns that character: the loops over the characters
  // of a line, with the position in locals for the length of the loop.
  template <typename Stop>
  int16_t ReadUntil(Stop&& stop) {
    return Scan(stop, [&](const uint8_t* bytes, uint32_t n) {
      uint32_t i = 0;
      bool stopped = false;
      int16_t c = kEnd;
      do {
        c = grammar::Delivered(bytes[i++]);
        stopped = stop(c);
      } while (!stopped && c != kEnd && i < n);
      return Stretch{i, stopped, c};
    });
  }

  // ReadUntil(IsLineEndOrEnd), for the rest of a line that is skipped: in a stretch the
  // line end is looked for a word at a time.
  int16_t ReadToLineEnd() {
    return Scan(IsLineEndOrEnd, [](const uint8_t* bytes, uint32_t n) {
      const uint32_t at = FindLineEnd(bytes, n);
      const uint32_t took = at < n ? at + 1 : n;
      return Stretch{took, at < n, grammar::Delivered(bytes[took - 1])};
    });
  }

  // Where the character most recently read lies (it must not have been the end marker).
  [[nodiscard]] FarPtr LastRead() const { return FarPtr::FromRaw(next_ - 1); }

  void StoreInto(Rec<ParserState> state) const {
    state.Set(m_, ParserState::textNext, FarPtr::FromRaw(next_));
    state.Set(m_, ParserState::textRemaining, static_cast<uint16_t>(remaining_));
  }

 private:
  // What a stretch took: how many characters it read, whether it stopped, and the last
  // character it read.
  struct Stretch {
    uint32_t took;
    bool stopped;
    int16_t last;
  };

  // The loop of ReadUntil and ReadToLineEnd. The reads of one loop are one run through the
  // text's selector. Those that lie before the run's next interrupt point, inside the segment
  // and before the end of the text are a stretch (Machine::ReadRun::Clear), which
  // stretch(bytes, n) looks through with the position and the count in registers; the read at
  // any of those three goes one by one, through stop. Either way every character is one read
  // and one step, seen in order.
  template <typename Stop, typename Through>
  int16_t Scan(Stop&& stop, Through&& stretch) {
    uint32_t next = next_;
    int16_t remaining = remaining_;
    Machine::ReadRun run(m_, static_cast<uint16_t>(next >> 16));
    int16_t c = kEnd;
    for (;;) {
      uint32_t n = remaining > 0 ? run.Clear(static_cast<uint16_t>(next)) : 0;
      if (n == 0) {
        c = ReadAt(run, next, remaining);
        if (stop(c)) break;
        continue;
      }
      n = std::min(n, static_cast<uint32_t>(remaining));
      const uint8_t* bytes = run.Bytes() + static_cast<uint16_t>(next);
      const Stretch s = stretch(bytes, n);
      c = s.last;
      run.Took(s.took);
      next += s.took;
      remaining = static_cast<int16_t>(remaining - static_cast<int16_t>(s.took));
      if (c == kEnd) remaining = -1;  // the text ends at the first ^Z, whatever follows it
      if (s.stopped) break;
    }
    run.Close();
    next_ = next;
    remaining_ = remaining;
    return c;
  }

  QUILLOR_HOT_INLINE int16_t ReadAt(uint32_t& next, int16_t& remaining) {
    // Once the end has been delivered, every later call delivers it again without reading.
    if (remaining <= 0) {
      remaining = -1;
      return kEnd;
    }
    --remaining;
    return Deliver(m_.Read8(FarPtr::FromRaw(next)), next, remaining);
  }
  QUILLOR_HOT_INLINE int16_t ReadAt(Machine::ReadRun& run, uint32_t& next, int16_t& remaining) {
    if (remaining <= 0) {
      remaining = -1;
      return kEnd;
    }
    --remaining;
    return Deliver(run.Read8(static_cast<uint16_t>(next)), next, remaining);
  }
  QUILLOR_HOT_INLINE static int16_t Deliver(uint8_t byte, uint32_t& next, int16_t& remaining) {
    ++next;  // the offset: the text ends below 64000, so the selector word is never reached
    const int16_t c = grammar::Delivered(byte);
    if (c == kEnd) remaining = -1;  // the text ends at the first ^Z, whatever follows it
    return c;
  }

  Machine& m_;
  // textNext as one word, selector in the high half, so that it is loaded and stored whole.
  uint32_t next_;
  int16_t remaining_;
};

class Parser {
 public:
  Parser(Machine& m, Rec<ParserState> state, Rec<ImageState> image)
      : m_(m),
        state_(state),
        image_(image),
        text_(m, state.Get(m, ParserState::textNext), state.Get(m, ParserState::textRemaining)) {}

  // The main loop of ParseConfigText.
  void Run() {
    int16_t c = text_.Read();
    while (c != kEnd) {
      c = SkipBlanks(c);
      if (c == grammar::kCommentStart) {
        c = SkipLine(c);
      } else if (c == grammar::kSectionStart) {
        state_.Set(m_, ParserState::beforeFirstSection, 0);
        ParseSection();
        if (Failed()) return;
        // The rest of the header's line is ignored, from the character after the last one
        // the name took in.
        c = SkipLine(text_.Read());
      } else if (IsLetter(c)) {
        if (state_.Get(m_, ParserState::beforeFirstSection) != 0)
          return Fail(parse_error::kKeywordBeforeSection);
        int16_t delimiter = ParseKeyword(c);
        if (Failed()) return;
        delimiter = SkipBlanks(delimiter);
        if (delimiter == grammar::kValueStart) {
          c = ParseValueList(SkipBlanks(text_.Read()));
          if (Failed()) return;
        } else if (IsLineEndOrEnd(delimiter)) {
          SetParamCount(0);
          c = delimiter;
        } else {
          return Fail(parse_error::kMissingEqualSign);
        }
      } else {
        c = text_.Read();  // dropped; the next character is looked at afresh
      }
    }
    if (ModuleWithoutKeyword() && !EmptyKeywordRecord()) Fail(parse_error::kNoRoom);
  }

  void Finish() const { text_.StoreInto(state_); }

 private:
  [[nodiscard]] bool Failed() const { return state_.Get(m_, ParserState::parseError) != 0; }
  void Fail(uint16_t error) const { state_.Set(m_, ParserState::parseError, error); }

  int16_t SkipBlanks(int16_t c) {
    if (!IsBlank(c)) return c;
    return text_.ReadUntil([](int16_t ch) { return !IsBlank(ch); });
  }

  // Returns the character after the line end (the end marker if the text ends first).
  int16_t SkipLine(int16_t c) {
    if (!IsLineEndOrEnd(c)) (void)text_.ReadToLineEnd();
    return text_.Read();
  }

  // A module made and still without a keyword line.
  [[nodiscard]] bool ModuleWithoutKeyword() const {
    platform::Held<ParserState> module(m_, state_, ParserState::lastModule,
                                       ParserState::moduleHasNoKeyword, 2, false);
    return !module.Get(ParserState::lastModule).IsNull() &&
           module.Get(ParserState::moduleHasNoKeyword) != 0;
  }

  // The 26 zero bytes that stand behind a module without keywords; false when no room.
  bool EmptyKeywordRecord() {
    const FarPtr record = ImageAlloc(m_, ConfigKeyword::kSize);
    if (record.IsNull()) return false;
    m_.FillBlock(record, 0, ConfigKeyword::kSize);
    return true;
  }

  void SetParamCount(uint16_t count) const {
    Rec<ConfigKeyword>{state_.Get(m_, ParserState::lastKeyword)}.Set(
        m_, ConfigKeyword::paramCount, count);
  }

  // Entered after the "[".
  void ParseSection() {
    driver::Enter(m_, RoutineId::ParseSection);
    // The previous module's empty keyword record lands right behind it: nothing has been
    // allocated since.
    if (ModuleWithoutKeyword() && !EmptyKeywordRecord()) return Fail(parse_error::kNoRoom);
    const Rec<ConfigModule> module{ImageAlloc(m_, ConfigModule::kSize)};
    if (module.IsNull()) return Fail(parse_error::kNoRoom);
    // Everything up to "]" counts, blanks and line ends included; the "]" and the
    // character that did not fit are read but not stored. The name is put together as it
    // is read and stored whole, zero behind its last character.
    Name name{};
    uint16_t stored = 0;
    text_.ReadUntil([&](int16_t c) {
      if (c == grammar::kSectionEnd || c == kEnd || stored == kNameLength) return true;
      name[stored++] = Upper(c);
      return false;
    });
    module.SetBytes(m_, ConfigModule::name, name);
    const FarPtr last = state_.Get(m_, ParserState::lastModule);
    if (last.IsNull()) {
      module.Set(m_, ConfigModule::prev, FarPtr{});
      image_.Set(m_, ImageState::imageHead, module.ptr);
    } else {
      module.Set(m_, ConfigModule::prev, last);
      Rec<ConfigModule>{last}.Set(m_, ConfigModule::next, module.ptr);
    }
    module.Set(m_, ConfigModule::next, FarPtr{});
    platform::Held<ParserState> chain(m_, state_, ParserState::lastModule,
                                      ParserState::moduleHasNoKeyword, 2, true);
    chain.Set(ParserState::lastModule, module.ptr);
    chain.Set(ParserState::moduleHasNoKeyword, 1);
  }

  // Entered with the letter that starts the keyword; returns the delimiter that ended it.
  int16_t ParseKeyword(int16_t letter) {
    driver::Enter(m_, RoutineId::ParseKeyword);
    const Rec<ConfigKeyword> keyword{ImageAlloc(m_, ConfigKeyword::kSize)};
    if (keyword.IsNull()) {
      Fail(parse_error::kNoRoom);
      return kEnd;
    }
    // Put together as it is read and stored whole, zero behind its last character.
    Name name{};
    name[0] = Upper(letter);
    uint16_t stored = 1;
    const int16_t c = text_.ReadUntil([&](int16_t ch) {
      if (IsKeywordDelimiter(ch)) return true;
      // Past 15 characters the rest is read and dropped.
      if (stored < kNameLength) name[stored++] = Upper(ch);
      return false;
    });
    keyword.SetBytes(m_, ConfigKeyword::name, name);
    // The module's first keyword begins a chain of its own; any later one follows the last.
    bool first = true;
    FarPtr last{};
    {
      platform::Held<ParserState> chain(m_, state_, ParserState::lastKeyword,
                                        ParserState::moduleHasNoKeyword, 2, false);
      first = chain.Get(ParserState::moduleHasNoKeyword) != 0;
      if (!first) last = chain.Get(ParserState::lastKeyword);
    }
    keyword.Set(m_, ConfigKeyword::prev, last);
    if (!first) Rec<ConfigKeyword>{last}.Set(m_, ConfigKeyword::next, keyword.ptr);
    keyword.Set(m_, ConfigKeyword::next, FarPtr{});
    platform::Held<ParserState> chain(m_, state_, ParserState::lastKeyword,
                                      ParserState::moduleHasNoKeyword, 2, true);
    chain.Set(ParserState::lastKeyword, keyword.ptr);
    chain.Set(ParserState::moduleHasNoKeyword, 0);
    return c;
  }

  // Entered with the first non-blank character after "="; returns the line end or end
  // marker that ended the value text.
  int16_t ParseValueList(int16_t c) {
    driver::Enter(m_, RoutineId::ParseValueList);
    if (IsLineEndOrEnd(c)) {
      SetParamCount(0);
      return c;
    }
    // The value text is the run of bytes from c up to the line end, none of them a CR, LF
    // or ^Z, so it is copied as it lies once its end is found: c and every character read
    // after it but the line end. A text that reaches kValueTextLength characters with no
    // line end is too long.
    const FarPtr from = text_.LastRead();
    uint16_t length = 1;
    bool tooLong = false;
    const int16_t end = text_.ReadUntil([&](int16_t ch) {
      if (IsLineEndOrEnd(ch)) return true;
      if (length == kValueTextLength) return tooLong = true;
      ++length;
      return false;
    });
    if (tooLong) {
      Fail(parse_error::kNoRoomForValue);
      return kEnd;
    }
    const FarPtr line = state_.Addr(ParserState::valueLine);
    m_.CopyBlock(line, from, length);
    m_.Write8(line + length, 0);
    const ValueStep values = ParseValues(m_);
    if (values.Failed()) {
      Fail(values.error);
      return end;
    }
    SetParamCount(values.value);
    return end;
  }

  Machine& m_;
  Rec<ParserState> state_;
  Rec<ImageState> image_;
  TextReader text_;
};

}  // namespace

uint16_t ParseConfigText(Machine& m, uint16_t byteCount) {
  driver::Enter(m, RoutineId::ParseConfigText);
  const Rec<ManagerData> data = driver::Data(m);
  const Rec<ParserState> state = data.Sub(ManagerData::parser);
  const Rec<ImageState> image = data.Sub(ManagerData::image);
  // The loader has started allocNext at offset 0 of the build mapping.
  const uint16_t build = image.Get(m, ImageState::allocNext).selector;
  state.Set(m, ParserState::textNext, FarPtr{kImageLimit, build});
  state.Set(m, ParserState::textRemaining, byteCount);
  image.Set(m, ImageState::allocLimit, kImageLimit);
  image.Set(m, ImageState::imageHead, FarPtr{});
  state.Set(m, ParserState::lastModule, FarPtr{});
  state.Set(m, ParserState::lastKeyword, FarPtr{});
  state.Set(m, ParserState::moduleHasNoKeyword, 0);
  state.Set(m, ParserState::beforeFirstSection, 1);
  state.Set(m, ParserState::parseError, 0);
  Parser parser(m, state, image);
  parser.Run();
  parser.Finish();
  return state.Get(m, ParserState::parseError);
}

}  // namespace quillor::config
