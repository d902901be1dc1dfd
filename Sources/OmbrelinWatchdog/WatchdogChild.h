#pragma once
// The crash watchdog's own work, without Qt: wait for the watched process to
// end and, when it ended without recording its clean exit, start the
// application again with "--recovered" (at most three times within 120
// seconds, and only while the display and the login session it ran in are
// still there). It reads and writes only two keys of the application's user
// defaults: "watchdogCleanExit" and "watchdogRecoveries".
//
// Run by the small watchdog program (main.cpp) and, for a watchdog started
// the old way (the application's own executable with "--watchdog <pid>"),
// by the application when that program is missing.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace WatchdogChild {

// The watchdog program's file name, beside the application's executable.
inline constexpr const char* kProgramName = "OmbrelinWatchdog";

// This process's arguments after the program name, read from the kernel.
std::vector<std::string> ownArguments();

// The process to watch when the arguments hold "--watchdog" followed by a
// positive process id in signed 32-bit decimal; nullopt otherwise (the
// first "--watchdog" decides).
std::optional<pid_t> requestedPid(const std::vector<std::string>& arguments);

// Starts a program in a session of its own (a terminal's interrupt for the
// application must not reach it), standard streams on the null device.
std::optional<pid_t> spawnDetached(const std::string& program, const std::vector<std::string>& arguments);

// Watches `pid` and decides from the domain file at `defaultsPath` whether to
// relaunch `application`. Never returns: the process exits 0.
[[noreturn]] void watch(pid_t pid, const std::string& defaultsPath, const std::string& application);

}  // namespace WatchdogChild
