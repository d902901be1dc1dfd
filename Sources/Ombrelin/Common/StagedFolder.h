#pragma once
// A folder built beside its target and then put in its place whole, so that
// the target is either as it was or complete. Beside target "<dir>/<name>"
// the staged folder is "<dir>/.<name>.new-<id>", and a replaced target is kept
// as "<dir>/.<name>.old-<id>" until the swap is committed. A crash can leave
// either behind; making a staged folder sweeps them first (see sweep()).
//
// The rename needs both on one file system, which "beside" gives. Staged
// folders in use in this process are never swept; another process that stages
// beside the same target at the same time would have its staging swept.
#include <QString>

#include <exception>
#include <string>
#include <system_error>

class StagedFolder {
 public:
  // Sweeps what earlier runs left beside `target`, then makes a fresh, empty
  // staged folder (and the target's parent, when missing). Throws
  // StagedFolder::Error.
  explicit StagedFolder(const QString& target);
  // Removes the staged folder if it was not put in place, and undoes a swap
  // that was not committed (the target is again what it was, or absent).
  ~StagedFolder();
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  const QString& path() const { return staging_; }
  const QString& target() const { return target_; }

  // Puts the staged folder in place of the target; an existing target is kept
  // aside until commit(). Throws, leaving the target as it was, when either
  // rename fails.
  void swap();
  // Keeps the folder swapped in and removes the one it replaced.
  void commit();

  // Puts the staged folder in place only when no target is there: true when
  // it was put there; false when a target already stands (it stays, and this
  // staged folder goes). Throws when the rename fails otherwise.
  bool placeIfAbsent();

  // Removes the staged and kept-aside folders of `target` that nothing in
  // this process uses. When the target itself is missing because a crash came
  // between a swap's two renames, the folder kept aside is put back first.
  static void sweep(const QString& target);

  // What failed, for the caller's own words; what() is the system's.
  class Error : public std::exception {
   public:
    enum class Step { create, setAside, putInPlace };
    Error(Step step, std::error_code code) : step_(step), code_(code), message_(code.message()) {}
    Step step() const { return step_; }
    const std::error_code& code() const { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

   private:
    Step step_;
    std::error_code code_;
    std::string message_;
  };

 private:
  // The replaced target back in its place, if one was set aside.
  void restoreAside();

  QString target_;
  QString staging_;
  QString aside_;  // the replaced target, until commit()
  bool placed_ = false;
  bool swapped_ = false;  // swapped in, not yet committed
};
