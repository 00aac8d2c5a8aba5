// A main for the fuzz targets without libFuzzer, for the test run: built by
// the host compiler with the tests' sanitizers, over the library the tests
// link. It runs the empty input, every seed file, then a fixed number of
// inputs made from the seeds by a seeded generator (the same inputs on every
// run), and fails on the first crash, sanitizer report, trap, leak, hang or
// runaway memory with the input written where it names (PREFIX + crash,
// leak, timeout or oom; a sanitizer report leaves it in PREFIX + input).
// The flags are libFuzzer's, so a reproducer runs the same way under both:
//   fuzz_TARGET_replay [-runs=N] [-seed=S] [-max_len=BYTES] [-timeout=SECONDS]
//                      [-rss_limit_mb=MB] [-artifact_prefix=PATH] [-print_final_stats=1]
//                      DIR|FILE...
// The mutations are libFuzzer's basic ones (bytes erased, inserted, repeated,
// changed, shuffled, copied; bits flipped; numbers in text and in binary
// changed; special values written; two seeds crossed), one to five per
// input. No coverage guides them: long fuzzing is tools/fuzz.sh, with
// libFuzzer.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present when the sanitizers are linked in.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));
extern "C" __attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                                                   size_t),
                                                                               void (*free_hook)(const volatile void*));
extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();

namespace {

using Unit = std::vector<uint8_t>;

// The input being run, for the handlers that write it out.
const Unit* g_current = nullptr;
std::string g_artifact_prefix;
unsigned g_timeout = 0;

void write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void say(const char* text) {
  write_all(2, text, std::strlen(text));
}

// Writes the current input to PREFIX + kind, and names it unless `quiet`;
// only async-signal-safe calls.
void write_artifact(const char* kind, bool quiet = false) {
  if (!g_current) return;
  char path[4096];
  size_t len = g_artifact_prefix.size();
  if (len + std::strlen(kind) + 1 > sizeof path) return;
  std::memcpy(path, g_artifact_prefix.data(), len);
  std::strcpy(path + len, kind);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    say("==replay== could not write the input to ");
    say(path);
    say("\n");
    return;
  }
  write_all(fd, g_current->data(), g_current->size());
  ::close(fd);
  if (quiet) return;
  say("Test unit written to ");
  say(path);
  say("\n");
}

void on_death() {
  write_artifact("crash");
}

// Allocations and frees while an input runs: more of the first is a leak
// if the leak checker finds the memory unreachable.
std::atomic<unsigned long> g_mallocs{0}, g_frees{0};
void on_malloc(const volatile void*, size_t) {
  g_mallocs.fetch_add(1, std::memory_order_relaxed);
}
void on_free(const volatile void*) {
  g_frees.fetch_add(1, std::memory_order_relaxed);
}

void on_signal(int sig) {
  if (sig == SIGALRM) {
    say("ALARM: an input ran longer than the timeout\n");
    write_artifact("timeout");
  } else {
    say("==replay== ERROR: deadly signal ");
    say(sig == SIGILL ? "SIGILL (a trap)" : "SIGABRT");
    say("\n");
    write_artifact("crash");
  }
  ::_exit(1);
}

struct Options {
  unsigned long runs = 0;
  unsigned long seed = 1;
  size_t max_len = 4096;
  unsigned timeout = 1200;
  unsigned long rss_limit_mb = 2048;
  std::vector<std::string> inputs;
};

std::optional<unsigned long> number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  return v;
}

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.empty() || a[0] != '-') {
      o.inputs.emplace_back(a);
      continue;
    }
    auto eq = a.find('=');
    if (eq == std::string_view::npos) {
      error = "'" + std::string(a) + "' is no -flag=value";
      return false;
    }
    std::string_view name = a.substr(1, eq - 1), value = a.substr(eq + 1);
    if (name == "artifact_prefix") {
      g_artifact_prefix = value;
      continue;
    }
    auto v = number(value);
    if (!v) {
      error = "-" + std::string(name) + " needs a whole number, not '" + std::string(value) + "'";
      return false;
    }
    if (name == "runs") {
      o.runs = *v;
    } else if (name == "seed") {
      o.seed = *v;
    } else if (name == "max_len") {
      o.max_len = std::max<size_t>(1, *v);
    } else if (name == "timeout") {
      o.timeout = static_cast<unsigned>(std::min<unsigned long>(*v, 86400));
    } else if (name == "rss_limit_mb") {
      o.rss_limit_mb = *v;
    } else if (name != "print_final_stats") {
      error = "unknown flag -" + std::string(name);
      return false;
    }
  }
  if (o.inputs.empty()) {
    error = "no seed folder or input file named";
    return false;
  }
  return true;
}

bool read_file(const std::filesystem::path& p, Unit& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The seeds: every regular file of each folder (in name order) and each
// file named.
bool load_seeds(const Options& o, std::vector<Unit>& seeds, std::string& error) {
  for (const auto& name : o.inputs) {
    std::error_code ec;
    std::filesystem::path p(name);
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      error = "'" + name + "' is neither a folder nor a file";
      return false;
    }
    for (const auto& f : files) {
      Unit u;
      if (!read_file(f, u)) {
        error = "cannot read '" + f.string() + "'";
        return false;
      }
      if (u.size() > o.max_len) u.resize(o.max_len);
      seeds.push_back(std::move(u));
    }
  }
  return true;
}

class Mutator {
 public:
  Mutator(unsigned long seed, const std::vector<Unit>& seeds, size_t max_len)
      : rng_(seed), seeds_(seeds), max_len_(max_len) {}

  Unit next() {
    Unit u = seeds_.empty() ? Unit{} : seeds_[below(seeds_.size())];
    unsigned depth = 1 + static_cast<unsigned>(below(5));
    for (unsigned i = 0; i < depth; ++i) mutate(u);
    if (u.size() > max_len_) u.resize(max_len_);
    return u;
  }

 private:
  size_t below(size_t n) { return n <= 1 ? 0 : static_cast<size_t>(rng_() % n); }
  uint8_t byte() { return static_cast<uint8_t>(rng_()); }

  void mutate(Unit& u) {
    // An empty input can only grow.
    switch (u.empty() ? 1 + below(2) : below(11)) {
      case 0: {  // erase bytes
        size_t at = below(u.size()), n = 1 + below(std::min<size_t>(u.size() - at, 16));
        u.erase(u.begin() + static_cast<long>(at), u.begin() + static_cast<long>(at + n));
        break;
      }
      case 1:  // insert a byte
        u.insert(u.begin() + static_cast<long>(below(u.size() + 1)), byte());
        break;
      case 2:  // insert a repeated byte
        u.insert(u.begin() + static_cast<long>(below(u.size() + 1)), 1 + below(128), below(2) ? byte() : 0);
        break;
      case 3:  // change a byte
        u[below(u.size())] = byte();
        break;
      case 4:  // flip a bit
        u[below(u.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 5: {  // shuffle a few bytes
        size_t at = below(u.size()), n = 1 + below(std::min<size_t>(u.size() - at, 8));
        std::shuffle(u.begin() + static_cast<long>(at), u.begin() + static_cast<long>(at + n), rng_);
        break;
      }
      case 6:  // a number written in text
        change_text_number(u);
        break;
      case 7:  // a binary number
        change_binary_number(u);
        break;
      case 8:  // a special value
        write_special(u);
        break;
      case 9: {  // a part copied over or into another place
        size_t from = below(u.size()), n = 1 + below(std::min<size_t>(u.size() - from, 64));
        Unit part(u.begin() + static_cast<long>(from), u.begin() + static_cast<long>(from + n));
        size_t to = below(u.size());
        if (below(2)) {
          u.insert(u.begin() + static_cast<long>(to), part.begin(), part.end());
        } else {
          size_t m = std::min(part.size(), u.size() - to);
          std::copy_n(part.begin(), m, u.begin() + static_cast<long>(to));
        }
        break;
      }
      default: {  // crossed with another seed
        if (seeds_.empty()) break;
        const Unit& other = seeds_[below(seeds_.size())];
        size_t keep = below(u.size() + 1), from = below(other.size() + 1);
        u.resize(keep);
        u.insert(u.end(), other.begin() + static_cast<long>(from), other.end());
        break;
      }
    }
  }

  void change_text_number(Unit& u) {
    size_t start = below(u.size());
    while (start < u.size() && (u[start] < '0' || u[start] > '9')) ++start;
    if (start == u.size()) {
      u[below(u.size())] = static_cast<uint8_t>('0' + below(10));
      return;
    }
    size_t end = start;
    while (end < u.size() && u[end] >= '0' && u[end] <= '9') ++end;
    static const char* const kValues[] = {"0",
                                          "1",
                                          "-1",
                                          "255",
                                          "256",
                                          "65535",
                                          "65536",
                                          "2147483647",
                                          "2147483648",
                                          "4294967295",
                                          "4294967296",
                                          "9223372036854775807",
                                          "18446744073709551616",
                                          "99999999999999999999999"};
    std::string text(u.begin() + static_cast<long>(start), u.begin() + static_cast<long>(end));
    switch (below(3)) {
      case 0:
        text = kValues[below(std::size(kValues))];
        break;
      case 1:
        text += static_cast<char>('0' + below(10));
        break;
      default:
        text.erase(text.size() - 1);
        if (text.empty()) text = "0";
        break;
    }
    u.erase(u.begin() + static_cast<long>(start), u.begin() + static_cast<long>(end));
    u.insert(u.begin() + static_cast<long>(start), text.begin(), text.end());
  }

  void change_binary_number(Unit& u) {
    size_t width = size_t{1} << below(4);  // 1, 2, 4 or 8 bytes
    if (u.size() < width) width = 1;
    size_t at = below(u.size() - width + 1);
    uint64_t v = 0;
    bool big = below(2);
    for (size_t i = 0; i < width; ++i) v |= uint64_t{u[at + (big ? width - 1 - i : i)]} << (8 * i);
    int64_t delta = static_cast<int64_t>(below(35)) - 17;
    v = below(4) == 0 ? (width * 8 == 64 ? ~v : v ^ ((uint64_t{1} << (width * 8)) - 1))
                      : v + static_cast<uint64_t>(delta);
    for (size_t i = 0; i < width; ++i) u[at + (big ? width - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
  }

  void write_special(Unit& u) {
    static const uint64_t kValues[] = {0,          1,          0x7F,       0x80,    0xFF,  0x7FFF, 0x8000, 0xFFFF,
                                       0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x10000, 0x100, 0x40,   0x1000};
    uint64_t v = kValues[below(std::size(kValues))];
    size_t width = size_t{1} << below(3);
    if (u.size() < width) width = 1;
    size_t at = below(u.size() - width + 1);
    bool big = below(2);
    for (size_t i = 0; i < width; ++i) u[at + (big ? width - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
  }

  std::mt19937_64 rng_;
  const std::vector<Unit>& seeds_;
  size_t max_len_;
};

long peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// Runs one input; false (reported) when it leaked or took the process past
// the memory limit.
bool run(const Unit& u, const Options& o) {
  g_current = &u;
  // A copy of its own, exactly as long as the input, so reads past its end
  // are caught.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[u.size() ? u.size() : 1]);
  if (!u.empty()) std::memcpy(copy.get(), u.data(), u.size());
  // PREFIX + "input" holds the input until it has run: the reproducer of a
  // death no handler sees (a sanitizer report that ends the process).
  if (!g_artifact_prefix.empty()) write_artifact("input", true);
  unsigned long mallocs = g_mallocs, frees = g_frees;
  if (g_timeout) ::alarm(g_timeout);
  LLVMFuzzerTestOneInput(copy.get(), u.size());
  ::alarm(0);
  if (g_mallocs - mallocs > g_frees - frees && __lsan_do_recoverable_leak_check &&
      __lsan_do_recoverable_leak_check() != 0) {
    std::fprintf(stderr, "==replay== ERROR: the input leaked memory\n");
    write_artifact("leak");
    return false;
  }
  if (o.rss_limit_mb && static_cast<unsigned long>(peak_rss_mb()) > o.rss_limit_mb) {
    std::fprintf(stderr, "==replay== ERROR: out-of-memory (used %ld MB; limit %lu MB)\n", peak_rss_mb(),
                 o.rss_limit_mb);
    write_artifact("oom");
    return false;
  }
  g_current = nullptr;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!parse_options(argc, argv, o, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 2;
  }
  std::vector<Unit> seeds;
  if (!load_seeds(o, seeds, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 2;
  }
  g_timeout = o.timeout;
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(on_death);
  if (__sanitizer_install_malloc_and_free_hooks) __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGALRM, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);

  unsigned long executed = 0;
  const Unit empty;
  if (!run(empty, o)) return 1;
  ++executed;
  for (const auto& s : seeds) {
    if (!run(s, o)) return 1;
    ++executed;
  }
  Mutator m(o.seed, seeds, o.max_len);
  for (unsigned long i = 0; i < o.runs; ++i) {
    Unit u = m.next();
    if (!run(u, o)) return 1;
    ++executed;
  }
  if (!g_artifact_prefix.empty()) std::remove((g_artifact_prefix + "input").c_str());
  std::printf("Done %lu inputs (%zu seeds, %lu made from seed %lu), peak memory %ld MB\n", executed, seeds.size(),
              o.runs, o.seed, peak_rss_mb());
  std::printf("stat::number_of_executed_units: %lu\n", executed);
  return 0;
}
