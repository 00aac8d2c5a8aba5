#include "core/code_patches.h"

#include "core/bus.h"

namespace ev40 {

bool CodePatches::apply(Bus& bus, const std::vector<uint32_t>& addrs) {
  words_.clear();
  for (uint32_t addr : addrs) {
    const bool thumb = (addr & 3) != 0;
    const uint32_t word = addr & ~3u;
    auto it = words_.find(word);
    if (it == words_.end()) {
      uint32_t original;
      if (!bus.peek(word, 4, original)) {
        words_.clear();
        return false;
      }
      it = words_.emplace(word, Word{original, 0, 0}).first;
    }
    Word& w = it->second;
    if (!thumb) {
      w.mask = ~0u;  // an ARM patch covers both halfwords
      w.patch = kUndefinedWord;
    } else if (w.mask != ~0u) {
      const unsigned shift = (addr & 2) ? 16 : 0;
      w.mask |= 0xFFFFu << shift;
      w.patch = (w.patch & ~(0xFFFFu << shift)) | (uint32_t{kUndefinedHalf} << shift);
    }
  }
  if (words_.empty()) return false;
  lo_ = words_.begin()->first;
  hi_ = words_.rbegin()->first;
  for (auto& [addr, w] : words_) bus.poke(addr, w.in_memory(), 4);
  bus.set_code_patches(this);
  return true;
}

void CodePatches::remove(Bus& bus) {
  if (!active()) return;
  bus.set_code_patches(nullptr);
  for (auto& [addr, w] : words_) bus.poke(addr, w.original, 4);
  words_.clear();
}

bool CodePatches::contains(uint32_t addr) const {
  auto it = words_.find(addr & ~3u);
  if (it == words_.end()) return false;
  const Word& w = it->second;
  // An ARM patch is an instruction start at its word address only.
  if (w.mask == ~0u) return (addr & 3) == 0;
  return (w.mask >> (addr & 2) * 8 & 0xFFFF) != 0;
}

bool CodePatches::original(uint32_t addr, unsigned width, uint32_t& insn) const {
  auto it = words_.find(addr & ~3u);
  if (it == words_.end()) return false;
  insn = width == 4 ? it->second.original : it->second.original >> (addr & 2) * 8 & 0xFFFF;
  return true;
}

uint32_t CodePatches::patched(uint32_t addr, unsigned width) const {
  auto it = words_.find(addr & ~3u);
  const uint32_t word = it == words_.end() ? 0 : it->second.in_memory();
  return width == 4 ? word : word >> (addr & 2) * 8 & 0xFFFF;
}

void CodePatches::renew(Bus& bus) {
  for (auto& [addr, w] : words_) {
    uint32_t now_word;
    if (bus.peek(addr, 4, now_word) && now_word != w.in_memory()) w.original = now_word;
    bus.poke(addr, w.in_memory(), 4);
  }
}

bool CodePatches::read(uint32_t addr, unsigned width, uint32_t& value) const {
  uint32_t word = addr & ~3u;
  if (word < lo_ || word > hi_) return false;
  auto it = words_.find(word);
  if (it == words_.end()) return false;
  uint32_t mask = width == 4 ? ~0u : (1u << (8 * width)) - 1;
  value = (it->second.original >> (8 * (addr & 3))) & mask;
  return true;
}

bool CodePatches::write(Bus& bus, uint32_t addr, uint32_t value, unsigned width) {
  uint32_t word = addr & ~3u;
  if (word < lo_ || word > hi_) return false;
  auto it = words_.find(word);
  if (it == words_.end()) return false;
  Word& w = it->second;
  uint32_t mask = (width == 4 ? ~0u : (1u << (8 * width)) - 1) << (8 * (addr & 3));
  w.original = (w.original & ~mask) | ((value << (8 * (addr & 3))) & mask);
  bus.poke(word, w.in_memory(), 4);  // the patch stays, whatever was there
  return true;
}

}  // namespace ev40
