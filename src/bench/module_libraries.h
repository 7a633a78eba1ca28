// The module libraries a program loads, and the kinds they register (modules/module_library.h).
// A library is a shared library built against the kit (quillor_add_module_library); it is
// opened as named, with the user's rights, since running its code is the job. Before it is
// loaded its stamp is read from the file, and a library built against another kit version is
// refused then, so that none of its code runs; after it is loaded (dlopen, RTLD_NOW |
// RTLD_LOCAL) its one entry is asked for its kinds. A library that cannot be loaded, carries
// no stamp or entry, was built against another kit, registers no kind or one kind twice, or
// a kind that another library registered already, is refused with what is wrong.
//
// A library stays loaded for the life of the program (as plugins usually do): the kinds it
// registered, and modules made by them, may be used until the end.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/module_library.h"

namespace quillor::bench {

// A library refused, and why: `message` says what is wrong with it ("was built against
// quillor kit 0.9.0; this program is kit 1.0.0 (rebuild it against this kit)").
struct LibraryError : std::runtime_error {
  LibraryError(std::string library, std::string message);
  std::string library;
  std::string message;
};

// The kit version of this program, as its headers give it.
[[nodiscard]] std::string KitVersion();

// What a library file's stamp says, read from the file without loading it: from its section
// headers, or where it has none (they are not needed to load a library, and a stripped or
// altered file may lack them), from the bytes its program headers load, where the stamp
// "quillor kit VERSION" and its NUL stand.
struct LibraryStamp {
  bool elf = false;  // a 64-bit little-endian ELF file, which the loader would run code of
  std::optional<std::string> text;  // the stamp's text up to its NUL; none: no stamp
  bool several = false;  // the loaded bytes hold more than one stamp, which tell different versions
};
[[nodiscard]] LibraryStamp ReadStamp(const std::filesystem::path& file);

class ModuleLibraries {
 public:
  // Loads the library at `file` and registers its kinds; throws LibraryError and registers
  // nothing when it is refused. A file loaded before (the same library by any name) adds
  // nothing.
  void Load(const std::filesystem::path& file);

  // The kinds of every library loaded, and any that the program registers itself.
  [[nodiscard]] const modules::ModuleKinds& kinds() const { return kinds_; }
  [[nodiscard]] modules::ModuleKinds& kinds() { return kinds_; }

 private:
  modules::ModuleKinds kinds_;
  std::vector<void*> handles_;
};

}  // namespace quillor::bench
