// The values of a scenario: its numbers, its names, and what a value must be to match.
// JSON has no hexadecimal, and
// a driver author thinks of filter bits and statuses in it, so wherever a scenario takes a
// number it also takes a string of C form: "0x0800" (hexadecimal), "0b1000" (binary),
// "010" (octal, as in C), "8" (decimal). A match, where a rule or a fact asks for a value,
// is a number, a list of numbers (any of them) or an object {"bitsSet": N} / {"bitsClear":
// N} (every bit of N set, or clear).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillor::bench {

// A place in a scenario's document, as a refusal names it: a member of the object at `place`
// ("steps[3].request"; the key alone at the document's top), an element of the list at
// `place` ("steps[3]").
[[nodiscard]] std::string Member(const std::string& place, std::string_view key);
[[nodiscard]] std::string Indexed(const std::string& place, std::size_t i);
// "a, b, c", as a refusal lists what is known.
[[nodiscard]] std::string Join(const std::vector<std::string>& names);

// The number a text of C form gives, or none when it is no such text or holds more than 64
// bits. No sign, no blanks, no suffix.
[[nodiscard]] std::optional<uint64_t> NumberOfText(std::string_view text);

// A string of the scenario as the machine's bytes: each character U+0001 to U+00FF one byte
// (as the output writes bytes), so that any name can be given. Throws ScenarioError.
[[nodiscard]] std::string ReadBytes(const nlohmann::json& v, const std::string& place);
// A value as the refusals show it: its JSON text, cut short beyond 40 characters.
[[nodiscard]] std::string Excerpt(const nlohmann::json& v);

// A number of the scenario at `place`, 0 to `max`: a JSON integer or a string of C form.
// Throws ScenarioError (bench/scenario.h) naming the place.
[[nodiscard]] uint64_t ReadNumber(const nlohmann::json& v, const std::string& place, uint64_t max);

// What a value must be.
struct Match {
  enum class Kind : uint8_t { AnyOf, BitsSet, BitsClear };
  Kind kind = Kind::AnyOf;
  std::vector<uint64_t> values;  // AnyOf: the values; the others: the one mask
  [[nodiscard]] bool Holds(uint64_t v) const;
};

// A match of the scenario at `place`, its numbers 0 to `max`. Throws ScenarioError.
[[nodiscard]] Match ReadMatch(const nlohmann::json& v, const std::string& place, uint64_t max);

// "Success", "GeneralFailure", ... for the status codes the modules and the manager share.
[[nodiscard]] std::string StatusName(uint16_t status);
// "0x0021 IncompleteBinding", or "0x0031" for a status without a name.
[[nodiscard]] std::string StatusText(uint16_t status);

}  // namespace quillor::bench
