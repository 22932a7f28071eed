// A temporary folder for tests that is removed with everything in it when the owner ends.
#pragma once

#include <filesystem>

namespace telvo::test {

// Creates a fresh folder under the system temp folder (mode 0700). Move-only; the folder
// and its content are removed in the destructor (errors ignored). Throws telvo::Exception
// when the folder cannot be created. Not shared between threads.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "telvo");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes text to a file, replacing it. Throws telvo::Exception on failure.
void WriteFile(const std::filesystem::path& file, const std::string& text);

}  // namespace telvo::test
