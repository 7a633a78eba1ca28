// Module kinds: network modules of one's own, written in C++ against the kit, made by name.
// A kind is a factory that gives a NetworkModule its behaviour (its hooks, its init-time
// code, the words of its tables); a scenario's module with `"kind": "NAME"` is made by the
// kind's factory, with the scenario's name, level and bindings and the `config` object it
// gives. Kinds are registered in a ModuleKinds, directly by a program or a test, or by a
// module library: a shared library whose one registration function QUILLOR_MODULE_LIBRARY
// names, and which carries the kit version it was built against (docs/module-kit.md).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/kit_version.h"
#include "modules/network_module.h"

namespace quillor::modules {

// What a scenario (or a program) gives a module of a kind.
struct ModuleArguments {
  std::string name;  // its moduleName, as bytes
  uint8_t level = 1;
  std::optional<std::vector<std::string>> bindings;  // none: no binding list
  nlohmann::json config = nlohmann::json::object();   // the module's `config`; {} when none
};

// The C++ code of one module: made by its kind's factory, kept as long as the module, and
// asked twice before the module loads.
class ModuleCode {
 public:
  virtual ~ModuleCode() = default;
  // The description the module is made from: the kit's for its level with what the scenario
  // gives (name, level, bindings, the words of its tables, scripted answers). The code may
  // change what it likes but the module name, level, binding list and device name, which
  // stay the scenario's.
  virtual void Describe(ModuleDescription& description) { (void)description; }
  // The module is made and not loaded yet: the code sets its hooks (OnCall, OnInitialize,
  // OnInterrupt), which may refer to this object. A hook replaces the scripted answer of its
  // entry.
  virtual void Attach(NetworkModule& module) = 0;
};

// Makes the code of one module of a kind. A config it cannot take is refused with
// std::invalid_argument (or any std::exception), whose text names what is wrong; a scenario
// is checked by calling the factory once for each of its modules of a kind before anything
// runs, so a factory does nothing but make the object.
using ModuleFactory = std::function<std::unique_ptr<ModuleCode>(const ModuleArguments&)>;

// A member of a kind's `config`, as the kind declares it.
struct ConfigMember {
  enum class Type : uint8_t { Number, Text, Boolean };
  std::string name;
  Type type = Type::Number;
  // What the module gets when the scenario leaves the member out; none: it must be given.
  std::optional<nlohmann::json> fallback;
  std::string description;  // one line, for `quillor kinds`
};
// The names of a member's type: as a listing names it ("number", "text", "boolean") and as a
// refusal says it ("a number", a JSON integer from 0 up; "a text"; "true or false").
struct ConfigTypeNames {
  const char* name;
  const char* text;
};
[[nodiscard]] ConfigTypeNames NamesOf(ConfigMember::Type type);

// What a kind says of itself: a line of what it is, and its config. A kind that declares its
// config has it checked by the kit before its factory is called: every member the scenario
// gives is one of the kind's, of its type, every member without a default is given, and the
// factory gets the config with the defaults of the members left out filled in. A kind that
// declares none (`config` unset) gets the object as the scenario gives it and checks it itself.
struct KindInfo {
  std::string description;
  std::optional<std::vector<ConfigMember>> config;
};

// What is wrong with a module's config: the member (empty: the config as a whole) and why.
struct ConfigError : std::invalid_argument {
  ConfigError(std::string member, const std::string& why);
  std::string member;
};

// The kinds a program knows, by name.
class ModuleKinds {
 public:
  struct Kind {
    std::string name;
    ModuleFactory factory;
    std::string library;  // the module library that registered it; empty: the program itself
    KindInfo info;

    // The config a module of the kind is made with: the one given, checked against the
    // declared members with their defaults filled in (throws ConfigError), or the one given
    // as it stands for a kind that declares none.
    [[nodiscard]] nlohmann::json Configured(const nlohmann::json& given) const;
    // The code of a module of the kind, by its factory, with its config Configured; throws
    // ConfigError, or what the factory throws.
    [[nodiscard]] std::unique_ptr<ModuleCode> Make(ModuleArguments arguments) const;
  };

  // Registers kind `name`, with what it says of itself. A name registered before is not
  // registered again: it is kept in Twice(), for the loader of module libraries to refuse.
  void Add(std::string name, ModuleFactory factory, KindInfo info = {});
  [[nodiscard]] const Kind* Find(std::string_view name) const;
  [[nodiscard]] const std::vector<Kind>& All() const { return kinds_; }
  [[nodiscard]] const std::vector<std::string>& Twice() const { return twice_; }
  [[nodiscard]] bool empty() const { return kinds_.empty(); }
  // "A, B, C": the names, in the order they were registered.
  [[nodiscard]] std::string Names() const;
  // The kinds registered from now on are marked as those of `library`.
  void SetLibrary(std::string library) { library_ = std::move(library); }

 private:
  std::vector<Kind> kinds_;
  std::map<std::string, std::size_t, std::less<>> byName_;  // the index of each kind
  std::vector<std::string> twice_;
  std::string library_;
};

// ---- module libraries -------------------------------------------------------------------

// What a module library's entry gives the program that loads it. Plain data of a fixed
// layout, so that a program reads it whatever kit the library was built against; its kit
// version is compared with the program's before anything else of the library is used.
struct LibraryEntry {
  uint32_t magic = 0;         // kLibraryMagic
  uint32_t entryVersion = 0;  // kLibraryEntryVersion: the layout of this record
  const char* kitVersion = nullptr;  // QUILLOR_KIT_VERSION of the headers it was built with
  void (*registerKinds)(void* kinds) = nullptr;  // registers its kinds in a ModuleKinds
};
constexpr uint32_t kLibraryMagic = 0x444F4D51;  // "QMOD"
constexpr uint32_t kLibraryEntryVersion = 1;
// The name of the entry, an extern "C" function returning `const LibraryEntry*`.
constexpr const char* kLibraryEntrySymbol = "quillor_module_library";
// The ELF section that holds the library's stamp, kStampPrefix and its kit version, so that
// a program reads the version from the file before it loads the library.
constexpr const char* kStampSection = ".quillor_kit";
constexpr std::string_view kStampPrefix = "quillor kit ";

}  // namespace quillor::modules

// Makes the source file a module library's: `registerFunction`, a function
// `void (quillor::modules::ModuleKinds&)`, registers its kinds when a program loads the
// library. Also records QUILLOR_KIT_VERSION, the kit version of the headers, in the
// library's stamp section, which the entry's kitVersion points into (so that a linker that
// drops unused sections keeps it). One source file of a library uses it once.
#define QUILLOR_MODULE_LIBRARY(registerFunction)                                             \
  [[gnu::used, gnu::section(".quillor_kit")]] static const char quillor_kit_stamp_[] =       \
      "quillor kit " QUILLOR_KIT_VERSION;                                                    \
  static void quillor_register_kinds_(void* kinds) {                                         \
    registerFunction(*static_cast<::quillor::modules::ModuleKinds*>(kinds));                 \
  }                                                                                          \
  extern "C" [[gnu::visibility("default")]] const ::quillor::modules::LibraryEntry*          \
  quillor_module_library() {                                                                 \
    static const ::quillor::modules::LibraryEntry entry{                                     \
        ::quillor::modules::kLibraryMagic, ::quillor::modules::kLibraryEntryVersion,         \
        quillor_kit_stamp_ + ::quillor::modules::kStampPrefix.size(),                        \
        &quillor_register_kinds_};                                                           \
    return &entry;                                                                           \
  }                                                                                          \
  static_assert(sizeof quillor_kit_stamp_ > ::quillor::modules::kStampPrefix.size(),        \
                "the stamp holds a kit version")
