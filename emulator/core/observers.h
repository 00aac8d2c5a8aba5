// A list of observers of one kind of event, for host-side hooks (UART bytes,
// inputs): any number of them subscribe, each gets an id to leave again.
//
//   Observers<uint8_t> tx;
//   auto id = tx.add([](uint8_t b) { ... });
//   tx.notify(0x41);
//   tx.remove(id);
//
// An observer may remove itself or another one, or add one, from inside its
// call: a removed observer is not called again, an added one only from the
// next notify() on.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace ev40 {

using ObserverId = uint64_t;

template <class... Args>
class Observers {
 public:
  using Fn = std::function<void(Args...)>;

  ObserverId add(Fn fn) {
    ObserverId id = next_++;
    list_.push_back({id, std::move(fn)});
    return id;
  }

  // Unknown or already removed ids are ignored.
  void remove(ObserverId id) {
    for (auto& e : list_) {
      if (e.first == id) e.second = nullptr;
    }
    if (depth_ == 0) compact();
  }

  void notify(Args... args) {
    ++depth_;
    // By index: an observer added meanwhile may reallocate the list.
    for (size_t i = 0, n = list_.size(); i < n; ++i) {
      if (list_[i].second) list_[i].second(args...);
    }
    if (--depth_ == 0) compact();
  }

  size_t size() const {
    size_t n = 0;
    for (auto& e : list_) n += e.second ? 1 : 0;
    return n;
  }
  bool empty() const { return size() == 0; }

 private:
  void compact() {
    std::erase_if(list_, [](const auto& e) { return !e.second; });
  }

  std::vector<std::pair<ObserverId, Fn>> list_;
  ObserverId next_ = 1;
  unsigned depth_ = 0;
};

}  // namespace ev40
