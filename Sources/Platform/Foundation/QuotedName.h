#pragma once
// How a message names a file or folder: its last component in double quotes,
// "model.pt". Header-only, for every layer and module that reports paths.
#include <filesystem>
#include <string>

inline std::string quoted(const std::filesystem::path& path) { return "\"" + path.filename().string() + "\""; }
