// A module of ours that a program opens on its first use instead of linking
// it (dlopen), so a launch that never needs it never pays for what it loads.
// It sits in the application bundle's Contents/Frameworks beside
// Contents/MacOS; programs outside the bundle (tests, benchmarks) use the
// copy where the build put it. Each module exports one factory symbol.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace loadable_module {

// The bundle's copy of `fileName` when there is one, else `buildPath` (empty
// when the program was built without one).
inline std::filesystem::path path(const char* fileName, const char* buildPath) {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::filesystem::path bundled = executable.parent_path().parent_path() / "Frameworks" / fileName;
  if (!error && std::filesystem::is_regular_file(bundled, error)) return bundled;
  return buildPath != nullptr && *buildPath != '\0' ? std::filesystem::path(buildPath) : bundled;
}

// Opens the module at `path` and returns its `symbol`; nullptr with the
// reason in `why` when either can't be had. `what` names the factory in that
// reason ("… has no decoder"). The module stays loaded until the process ends.
inline void* factory(const std::filesystem::path& path, const char* symbol, const char* what, std::string& why) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    why = reason ? reason : path.string() + ": unknown error";
    return nullptr;
  }
  void* found = dlsym(library, symbol);
  if (!found) {
    const char* reason = dlerror();
    dlclose(library);
    why = reason ? reason : path.string() + " has no " + what;
    return nullptr;
  }
  return found;
}

}  // namespace loadable_module
