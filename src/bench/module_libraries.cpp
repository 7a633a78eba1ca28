#include "bench/module_libraries.h"

#include "modules/foreign_code.h"

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <system_error>
#include <string_view>
#include <utility>

namespace quillor::bench {

namespace fs = std::filesystem;
using modules::LibraryEntry;
using modules::ModuleKinds;

// The base is initialized first, so its text is built from both strings before the members move
// them away.
LibraryError::LibraryError(std::string name, std::string what)
    : std::runtime_error(name + ": " + what), library(std::move(name)), message(std::move(what)) {}

std::string KitVersion() { return QUILLOR_KIT_VERSION; }

namespace {

// The most of a section name table or a stamp that is read: a library's are a few hundred
// bytes, and a file that claims more is read no further.
constexpr uint64_t kMaxTableBytes = uint64_t{1} << 20;
constexpr uint64_t kMaxStampBytes = 256;

class ElfFile {
 public:
  explicit ElfFile(const fs::path& file) : in_(file, std::ios::binary) {
    std::error_code ec;
    // If the size cannot be had it becomes 0, and every read of a byte or more then fails.
    size_ = fs::file_size(file, ec);
    if (ec) size_ = 0;
  }

  [[nodiscard]] uint64_t size() const { return size_; }
  // `size` bytes at `at`, when the file holds them.
  bool Read(uint64_t at, void* into, uint64_t size) {
    // Subtracting avoids a sum that wraps: with a file of 120 bytes, `at` 100 and `size` 2^64 -
    // 50, the sum would be 50 and pass, while here `size` is held against 20.
    if (!in_ || at > size_ || size > size_ - at) return false;
    in_.seekg(static_cast<std::streamoff>(at));
    in_.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
    return static_cast<uint64_t>(in_.gcount()) == size;
  }

 private:
  std::ifstream in_;
  uint64_t size_ = 0;
};

// The error of the last dl* call, never null.
std::string DlError() {
  const char* e = dlerror();
  return e ? e : "the dynamic loader gave no reason";
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A library refused after it was loaded: whatever of its code the program holds goes
// first, then the library.
[[noreturn]] void Refuse(void* handle, ModuleKinds& own, const std::string& name,
                         const std::string& why) {
  // A factory may hold code of the library, and destroying it after dlclose could run unmapped
  // code. `why` is a finished string by now, so callers may build it from these kinds or from the
  // library's own text.
  own = ModuleKinds{};
  dlclose(handle);
  throw LibraryError(name, why);
}

}  // namespace

namespace {

// The stamps in `bytes`: each "quillor kit " followed by a version (digits and points) and a NUL.
void FindStamps(std::string_view bytes, std::vector<std::string>& found) {
  for (std::size_t at = bytes.find(modules::kStampPrefix); at != std::string_view::npos;
       at = bytes.find(modules::kStampPrefix, at + 1)) {
    std::size_t end = at + modules::kStampPrefix.size();
    while (end < bytes.size() && end - at < kMaxStampBytes &&
           ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == '.'))
      ++end;
    if (end == at + modules::kStampPrefix.size() || end >= bytes.size() || bytes[end] != '\0') continue;
    std::string text(bytes.substr(at, end - at));
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(std::move(text));
  }
}

// The stamp from the section of that name, when the section headers can be read.
std::optional<std::optional<std::string>> StampFromSections(ElfFile& elf, const Elf64_Ehdr& h) {
  if (h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shnum == 0 || h.e_shstrndx >= h.e_shnum) return std::nullopt;
  std::vector<Elf64_Shdr> sections(h.e_shnum);
  if (!elf.Read(h.e_shoff, sections.data(), sizeof(Elf64_Shdr) * sections.size())) return std::nullopt;
  const Elf64_Shdr& names = sections[h.e_shstrndx];
  if (names.sh_size > kMaxTableBytes) return std::nullopt;
  std::string table(names.sh_size, '\0');
  if (!elf.Read(names.sh_offset, table.data(), table.size())) return std::nullopt;
  for (const Elf64_Shdr& sec : sections) {
    if (sec.sh_name >= table.size() || table.c_str() + sec.sh_name != std::string_view(modules::kStampSection))
      continue;
    std::string text(std::min(sec.sh_size, kMaxStampBytes), '\0');
    if (sec.sh_type == SHT_NOBITS || !elf.Read(sec.sh_offset, text.data(), text.size())) return std::nullopt;
    text.resize(std::min(text.find('\0'), text.size()));
    return std::optional<std::string>(std::move(text));
  }
  return std::optional<std::string>();
}

}  // namespace

LibraryStamp ReadStamp(const fs::path& file) {
  LibraryStamp out;
  ElfFile elf(file);
  Elf64_Ehdr h{};
  if (!elf.Read(0, &h, sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
      h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB)
    return out;
  out.elf = true;
  if (const auto fromSections = StampFromSections(elf, h)) {
    out.text = *fromSections;
    return out;
  }
  // No section headers to read: the bytes the program headers load, where the stamp lies.
  if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 || h.e_phnum > 4096) return out;
  std::vector<Elf64_Phdr> segments(h.e_phnum);
  if (!elf.Read(h.e_phoff, segments.data(), sizeof(Elf64_Phdr) * segments.size())) return out;
  std::vector<std::string> found;
  for (const Elf64_Phdr& seg : segments) {
    if (seg.p_type != PT_LOAD || seg.p_filesz == 0) continue;
    std::string bytes;
    if (seg.p_filesz > elf.size()) continue;
    bytes.resize(seg.p_filesz);
    if (!elf.Read(seg.p_offset, bytes.data(), bytes.size())) continue;
    FindStamps(bytes, found);
  }
  if (!found.empty()) out.text = found.front();
  out.several = found.size() > 1;
  return out;
}

void ModuleLibraries::Load(const fs::path& file) {
  const std::string name = file.string();
  std::error_code ec;
  if (!fs::exists(file, ec)) throw LibraryError(name, "no such file");
  if (!fs::is_regular_file(file, ec)) throw LibraryError(name, "is not a file");
  const std::string rebuild = "; this program is kit " + KitVersion() + " (rebuild the library against it)";
  const std::string notLibrary =
      "is no quillor module library: it carries no kit stamp (a module library names its "
      "registration function with QUILLOR_MODULE_LIBRARY, modules/module_library.h)";

  // The stamp first: a library of another kit is refused before any of its code runs. A file
  // that is no ELF file of this machine is left to the loader, which runs none of it.
  const LibraryStamp stamp = ReadStamp(file);
  if (stamp.elf) {
    if (!stamp.text) throw LibraryError(name, notLibrary);
    if (stamp.several)
      throw LibraryError(name, "carries more than one kit stamp (" + Quoted(*stamp.text) +
                                   " among them), so its version cannot be told");
    if (!stamp.text->starts_with(modules::kStampPrefix))
      throw LibraryError(name, "carries a kit stamp this program cannot read (" + Quoted(*stamp.text) + ")");
    const std::string version = stamp.text->substr(modules::kStampPrefix.size());
    if (version != KitVersion())
      throw LibraryError(name, "was built against quillor kit " + version + rebuild);
  }

  // A name without a slash is the file in the current directory, never one the loader
  // would look for on its search path.
  const std::string path = name.find('/') == std::string::npos ? "./" + name : name;
  const std::string who = "the module library " + name;
  (void)dlerror();
  void* handle = nullptr;
  {
    const modules::ForeignCall call(who, "its loading (its constructors)");
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) throw LibraryError(name, "cannot be loaded: " + DlError());
  if (std::find(handles_.begin(), handles_.end(), handle) != handles_.end()) {
    dlclose(handle);  // loaded before, by this name or another: its kinds are there
    return;
  }
  ModuleKinds own;
  using Entry = const LibraryEntry* (*)();
  void* symbol = dlsym(handle, modules::kLibraryEntrySymbol);
  if (symbol == nullptr)
    Refuse(handle, own, name, std::string("is no quillor module library: it has no entry ") +
                    modules::kLibraryEntrySymbol + " (QUILLOR_MODULE_LIBRARY, modules/module_library.h)");
  const LibraryEntry* entry = nullptr;
  {
    const modules::ForeignCall call(who, "its entry " + std::string(modules::kLibraryEntrySymbol));
    entry = reinterpret_cast<Entry>(symbol)();
  }
  if (entry == nullptr || entry->magic != modules::kLibraryMagic ||
      entry->entryVersion != modules::kLibraryEntryVersion || entry->kitVersion == nullptr ||
      entry->registerKinds == nullptr)
    Refuse(handle, own, name, std::string("its entry ") + modules::kLibraryEntrySymbol +
                    " is not one this program reads (built against another kit?)");
  if (entry->kitVersion != KitVersion())
    Refuse(handle, own, name, std::string("was built against quillor kit ") + entry->kitVersion + rebuild);

  own.SetLibrary(name);
  {
    const modules::ForeignCall call(who, "its registration");
    try {
      entry->registerKinds(&own);
    } catch (const std::exception& e) {
      Refuse(handle, own, name, std::string("failed while it registered its kinds: ") + e.what());
    } catch (...) {
      Refuse(handle, own, name, "failed while it registered its kinds: it threw something that is no std::exception");
    }
  }
  if (!own.Twice().empty()) Refuse(handle, own, name, "registers kind " + Quoted(own.Twice().front()) + " twice");
  if (own.empty()) Refuse(handle, own, name, "registers no module kind");
  for (const ModuleKinds::Kind& k : own.All())
    if (const ModuleKinds::Kind* taken = kinds_.Find(k.name))
      Refuse(handle, own, name, "registers kind " + Quoted(k.name) + ", which " +
                      (taken->library.empty() ? std::string("the program registered")
                                              : taken->library + " registered") +
                      " already");
  kinds_.SetLibrary(name);
  for (const ModuleKinds::Kind& k : own.All()) kinds_.Add(k.name, k.factory, k.info);
  kinds_.SetLibrary("");
  handles_.push_back(handle);
}

}  // namespace quillor::bench
