// The crash watchdog as a program of its own: "OmbrelinWatchdog --watchdog
// <pid>", started by the application from beside its executable in the
// bundle (Contents/MacOS). It only waits, so it carries neither Qt nor the
// model runtime; it relaunches the bundle's executable, and reads the
// application's own user-defaults domain (the bundle's identifier).
#include <unistd.h>

#include <filesystem>
#include <string>

#include "CoreFoundation/PropertyList.h"
#include "Foundation/DefaultsFile.h"
#include "WatchdogChild.h"

namespace {

// The application's domain when its information dictionary names none.
constexpr const char* kFallbackIdentifier = "local.ombrelin";

}  // namespace

int main() {
  const auto pid = WatchdogChild::requestedPid(WatchdogChild::ownArguments());
  if (!pid) return 2;

  // <Name>.app/Contents/MacOS/OmbrelinWatchdog, or no application to relaunch.
  std::error_code failed;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return 0;
  const std::filesystem::path macOS = self.parent_path();
  const std::filesystem::path contents = macOS.parent_path();
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents") return 0;
  const auto info = plist::readXmlFile((contents / "Info.plist").string());
  if (!info) return 0;
  const std::string* executable = info->findString("CFBundleExecutable");
  if (!executable || executable->empty() || executable->find('/') != std::string::npos) return 0;
  const std::string application = (macOS / *executable).string();
  if (access(application.c_str(), X_OK) != 0) return 0;
  const std::string* identifier = info->findString("CFBundleIdentifier");
  const std::string domain = identifier && !identifier->empty() ? *identifier : kFallbackIdentifier;
  if (!DefaultsFile::validDomainName(domain)) return 0;

  WatchdogChild::watch(*pid, DefaultsFile::domainPath(domain), application);
}
