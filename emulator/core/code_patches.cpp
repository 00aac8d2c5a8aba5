#include "core/code_patches.h"

#include "core/bus.h"

namespace ev40 {

bool CodePatches::apply(Bus& bus, const std::vector<uint32_t>& addrs) {
  originals_.clear();
  for (uint32_t addr : addrs) {
    uint32_t original;
    if ((addr & 3) != 0 || !bus.peek(addr, 4, original)) {
      originals_.clear();
      return false;
    }
    originals_[addr] = original;
  }
  if (originals_.empty()) return false;
  lo_ = originals_.begin()->first;
  hi_ = originals_.rbegin()->first;
  for (auto& [addr, original] : originals_) bus.poke(addr, kUndefinedWord, 4);
  bus.set_code_patches(this);
  return true;
}

void CodePatches::remove(Bus& bus) {
  if (!active()) return;
  bus.set_code_patches(nullptr);
  for (auto& [addr, original] : originals_) bus.poke(addr, original, 4);
  originals_.clear();
}

void CodePatches::renew(Bus& bus) {
  for (auto& [addr, original] : originals_) {
    uint32_t now_word;
    if (bus.peek(addr, 4, now_word) && now_word != kUndefinedWord) original = now_word;
    bus.poke(addr, kUndefinedWord, 4);
  }
}

bool CodePatches::read(uint32_t addr, unsigned width, uint32_t& value) const {
  uint32_t word = addr & ~3u;
  if (word < lo_ || word > hi_) return false;
  auto it = originals_.find(word);
  if (it == originals_.end()) return false;
  uint32_t mask = width == 4 ? ~0u : (1u << (8 * width)) - 1;
  value = (it->second >> (8 * (addr & 3))) & mask;
  return true;
}

bool CodePatches::write(Bus& bus, uint32_t addr, uint32_t value, unsigned width) {
  uint32_t word = addr & ~3u;
  if (word < lo_ || word > hi_) return false;
  auto it = originals_.find(word);
  if (it == originals_.end()) return false;
  uint32_t mask = (width == 4 ? ~0u : (1u << (8 * width)) - 1) << (8 * (addr & 3));
  it->second = (it->second & ~mask) | ((value << (8 * (addr & 3))) & mask);
  bus.poke(word, kUndefinedWord, 4);  // the patch stays, whatever was there
  return true;
}

}  // namespace ev40
