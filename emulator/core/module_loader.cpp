#include "core/module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "ev40_version.h"

namespace ev40 {

namespace {

// The running program's directory ("" when it cannot be told).
std::string program_dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string first_line(const char* s) {
  std::string t = s ? s : "unknown error";
  if (size_t nl = t.find('\n'); nl != std::string::npos) t.resize(nl);
  return t;
}

}  // namespace

const char* module_build_id() {
  return EV40_VERSION " " EV40_GIT_COMMIT;
}

void* module_entry(const char* file, const char* entry, std::string& why) {
  // dlopen and dlerror are thread-safe but a module is loaded once; the
  // lock keeps the search and its error message together.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::string dir = program_dir();
  if (dir.empty()) {
    why = std::string("cannot find ") + file + ": the program's own path is unknown";
    return nullptr;
  }
  const std::string places[] = {dir + "/" + file, dir + "/" + EV40_MODULE_DIR_FROM_BIN + "/" + file};
  std::string tried;
  for (const std::string& path : places) {
    if (access(path.c_str(), F_OK) != 0) {
      tried += tried.empty() ? path : " or " + path;
      continue;
    }
    // Every reference resolved now: a module that does not fit this program
    // is refused here rather than failing in the middle of a run.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      why = "cannot load " + path + ": " + first_line(dlerror());
      return nullptr;
    }
    using BuildFn = const char* (*)();
    auto build = reinterpret_cast<BuildFn>(dlsym(handle, "ev40_module_build"));
    if (!build) {
      why = path + " is not an ev40sim module";
    } else if (std::strcmp(build(), module_build_id()) != 0) {
      why = path + " belongs to another build (ev40sim " + build() + "; this is " + module_build_id() + ")";
    } else if (void* fn = dlsym(handle, entry)) {
      return fn;
    } else {
      why = path + " lacks " + entry;
    }
    dlclose(handle);
    return nullptr;
  }
  why = "not installed (no " + tried + ")";
  return nullptr;
}

}  // namespace ev40
