/*
 * Turns the JSON values of a scenario into bytes, numbers and matches, and refuses a wrong one
 * with a ScenarioError that carries its place. ReadMatch hands each number it finds to ReadNumber,
 * which converts it through NumberOf and, for strings, NumberOfText, and only then compares it
 * with the maximum. The resulting Match answers through Holds. Nothing is shared between calls, so
 * their order is free. The status functions go the other way, from a code to text.
 */
#include "scenario/values.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "interface/status.h"
#include "machine/hex.h"
#include "scenario/scenario.h"

namespace quillor::bench {

std::string Member(const std::string& place, std::string_view key) {
  return place.empty() ? std::string(key) : place + "." + std::string(key);
}

std::string Indexed(const std::string& place, std::size_t i) { return place + "[" + std::to_string(i) + "]"; }

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

using nlohmann::json;

namespace {

std::string Range(uint64_t max) {
  return "a number from 0 to " + std::to_string(max) +
         R"( (a JSON integer, or a string of C form such as "0x0800", "0b1000", "8"))";
}

}  // namespace

std::string Excerpt(const json& v) {
  std::string text = v.dump();
  // A text of 41 bytes or more keeps its first 37 and gains three dots, so the result is never
  // longer than 40.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

std::string ReadBytes(const json& v, const std::string& place) {
  if (!v.is_string()) throw ScenarioError(place, "must be a string, not " + Excerpt(v));
  const std::string& utf8 = v.get_ref<const std::string&>();
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = 0;
    if (c < 0x80) {
      cp = c, i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      // The JSON library holds strings as UTF-8, so U+0080 to U+00FF come as two bytes: C3 A9
      // gives (3 << 6) | 0x29 = 0xE9, one output byte.
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu), i += 2;
    } else {
      // 0x100 lies just past the largest byte, so the check below refuses longer sequences and a
      // lead byte with nothing after it.
      cp = 0x100, i += 1;
    }
    if (cp == 0 || cp > 0xFF)
      throw ScenarioError(place, "holds a character that is no byte (U+0001 to U+00FF are)");
    out.push_back(static_cast<char>(cp));
  }
  return out;
}

std::optional<uint64_t> NumberOfText(std::string_view text) {
  unsigned base = 10;
  // A bare "0x" is too short for this branch; it falls to the octal one and fails there at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // The length test leaves a lone "0" to the decimal reading, while "010" gives 8 and "08" is
    // refused at its second digit.
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Every digit is tested against the range before it is taken.
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    // With 18446744073709551615, v equals the limit 1844674407370955161 before the last digit and
    // is taken; a last digit of 6 lowers the limit by one, so that text gives none.
    v = v * base + d;
  }
  return v;
}

namespace {

// A JSON integer that is not negative, or a string of C form; fractions are not numbers.
std::optional<uint64_t> NumberOf(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // The parser stores integers that are not negative as unsigned, handled above; this takes the
  // signed kind, as a json made from a C++ int has.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_string()) return NumberOfText(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace

uint64_t ReadNumber(const json& v, const std::string& place, uint64_t max) {
  const std::optional<uint64_t> n = NumberOf(v);
  if (!n || *n > max) throw ScenarioError(place, "must be " + Range(max) + ", not " + Excerpt(v));
  return *n;
}

bool Match::Holds(uint64_t v) const {
  switch (kind) {
    case Kind::AnyOf: return std::find(values.begin(), values.end(), v) != values.end();
    // Mask 0x0C holds for 0x0D here, and for 0x03 under BitsClear; mask 0 holds for every value in
    // both. front() needs a mask to be present, which ReadMatch ensures.
    case Kind::BitsSet: return (v & values.front()) == values.front();
    case Kind::BitsClear: return (v & values.front()) == 0;
  }
  return false;
}

Match ReadMatch(const json& v, const std::string& place, uint64_t max) {
  Match m;
  if (v.is_array()) {
    if (v.empty()) throw ScenarioError(place, "must hold at least one value (any of them matches)");
    for (std::size_t i = 0; i < v.size(); ++i)
      m.values.push_back(ReadNumber(v[i], place + "[" + std::to_string(i) + "]", max));
    return m;
  }
  if (v.is_object()) {
    // One member, and that one of the two names, is what lets begin() below stand for the mask.
    if (v.size() != 1 || !(v.contains("bitsSet") || v.contains("bitsClear")))
      throw ScenarioError(place, R"(must be {"bitsSet": N} or {"bitsClear": N}, not )" + Excerpt(v));
    const bool set = v.contains("bitsSet");
    m.kind = set ? Match::Kind::BitsSet : Match::Kind::BitsClear;
    m.values.push_back(ReadNumber(v.begin().value(), place + (set ? ".bitsSet" : ".bitsClear"), max));
    return m;
  }
  // A fraction passes this test as a number and is refused by ReadNumber instead.
  if (!v.is_number() && !v.is_string())
    throw ScenarioError(place, "must be " + Range(max) + R"(, a list of them (any matches), {"bitsSet": N} or {"bitsClear": N}, not )" + Excerpt(v));
  m.values.push_back(ReadNumber(v, place, max));
  return m;
}

std::string StatusName(uint16_t status) {
  using interface::Status;
  switch (static_cast<Status>(status)) {
    case Status::Success: return "Success";
    case Status::RequestQueued: return "RequestQueued";
    case Status::FrameNotRecognized: return "FrameNotRecognized";
    case Status::ForwardFrame: return "ForwardFrame";
    case Status::InvalidParameter: return "InvalidParameter";
    case Status::InvalidFunction: return "InvalidFunction";
    case Status::NotSupported: return "NotSupported";
    case Status::AlreadyStarted: return "AlreadyStarted";
    case Status::IncompleteBinding: return "IncompleteBinding";
    case Status::NoBinding: return "NoBinding";
    case Status::GeneralFailure: return "GeneralFailure";
  }
  return "";
}

std::string StatusText(uint16_t status) {
  const std::string number = platform::HexNumber(status, 4);
  const std::string name = StatusName(status);
  return name.empty() ? number : number + " " + name;
}

}  // namespace quillor::bench
