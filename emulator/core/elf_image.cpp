#include "core/elf_image.h"

#include <gelf.h>
#include <libelf.h>

#include <memory>
#include <utility>

#include "core/input_file.h"

namespace ev40 {

bool ElfImage::looks_like_elf(const std::vector<uint8_t>& head) {
  return head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

std::optional<ElfImage> ElfImage::load(const std::string& path, std::string& error) {
  std::vector<uint8_t> file;
  if (!read_input_file(path, "image", kMaxImageFile, file, error)) return std::nullopt;
  return parse(std::move(file), path, error);
}

std::optional<ElfImage> ElfImage::parse(std::vector<uint8_t> file, const std::string& path, std::string& error,
                                        uint64_t max_loaded) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    error = "libelf is unusable";
    return std::nullopt;
  }
  // libelf may convert headers in place: the buffer is this call's own.
  Elf* elf = elf_memory(reinterpret_cast<char*>(file.data()), file.size());
  struct Closer {
    Elf* elf;
    ~Closer() {
      if (elf) elf_end(elf);
    }
  } guard{elf};
  if (!elf || elf_kind(elf) != ELF_K_ELF) {
    error = path + " is not an ELF file";
    return std::nullopt;
  }
  GElf_Ehdr eh;
  if (!gelf_getehdr(elf, &eh)) {
    error = path + ": unreadable ELF header";
    return std::nullopt;
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM) {
    error = path + " is not a 32-bit little-endian ARM ELF";
    return std::nullopt;
  }
  if (eh.e_type != ET_EXEC) {
    error = path + " is not an executable ELF (relocatable or shared object)";
    return std::nullopt;
  }
  ElfImage img;
  img.entry_ = static_cast<uint32_t>(eh.e_entry);
  size_t nph = 0;
  if (elf_getphdrnum(elf, &nph) != 0) {
    error = path + ": unreadable program headers";
    return std::nullopt;
  }
  // The segments' bytes come from the file, bounds-checked against its size.
  const uint64_t size = file.size();
  uint64_t loaded = 0;
  for (size_t i = 0; i < nph; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf, static_cast<int>(i), &ph)) {
      error = path + ": unreadable program header";
      return std::nullopt;
    }
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz || ph.p_offset > size || ph.p_filesz > size - ph.p_offset) {
      error = path + " is truncated (a segment lies beyond the end of the file)";
      return std::nullopt;
    }
    // What placing the segment costs: its memory, or only its bytes in the
    // file when it could not fit anywhere (the loader refuses it by name).
    const uint64_t cost = ph.p_memsz <= max_loaded ? ph.p_memsz : ph.p_filesz;
    if (cost > max_loaded - loaded) {
      error = path + ": its loadable segments add up to more than the board's memory (" + std::to_string(max_loaded) +
              " bytes)";
      return std::nullopt;
    }
    loaded += cost;
    const auto* from = file.data() + ph.p_offset;
    img.segments_.push_back(ElfSegment{static_cast<uint32_t>(ph.p_vaddr), static_cast<uint32_t>(ph.p_paddr),
                                       static_cast<uint32_t>(ph.p_memsz),
                                       std::vector<uint8_t>(from, from + ph.p_filesz)});
  }
  if (img.segments_.empty()) {
    error = path + " has no loadable segment";
    return std::nullopt;
  }
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data || sh.sh_entsize == 0) continue;
    size_t n = sh.sh_size / sh.sh_entsize;
    for (size_t k = 0; k < n; ++k) {
      GElf_Sym s;
      if (!gelf_getsym(data, static_cast<int>(k), &s)) continue;
      int type = GELF_ST_TYPE(s.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      const char* name = elf_strptr(elf, sh.sh_link, s.st_name);
      if (!name || !*name || name[0] == '$') continue;
      ElfSymbol sym{static_cast<uint32_t>(s.st_value), static_cast<uint32_t>(s.st_size), type == STT_FUNC};
      // A global wins over a local of the same name.
      if (GELF_ST_BIND(s.st_info) != STB_LOCAL || !img.symbols_.count(name)) img.symbols_[name] = sym;
    }
  }
  return img;
}

std::optional<ElfSymbol> ElfImage::symbol(const std::string& name) const {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) return std::nullopt;
  return it->second;
}

std::vector<uint8_t> ElfImage::bytes_at(uint32_t vaddr, uint32_t n) const {
  for (const ElfSegment& s : segments_) {
    if (vaddr >= s.vaddr && vaddr - s.vaddr + static_cast<uint64_t>(n) <= s.memsz) {
      std::vector<uint8_t> out(n, 0);
      uint32_t off = vaddr - s.vaddr;
      for (uint32_t i = 0; i < n && off + i < s.data.size(); ++i) out[i] = s.data[off + i];
      return out;
    }
  }
  return {};
}

}  // namespace ev40
