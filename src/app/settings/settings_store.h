#pragma once
// The user's settings: one store of named JSON values, backed by settings.json
// in the data folder and rewritten whole on every change.
//
// Threads: every member may be called from any thread (the server's threads,
// start-up, the windows). Reads and merge take mu_ for the values; merge then
// writes the file under writeMu_ alone, so readers never wait for the disk.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace app {

// The 36 known settings with their defaults. Its keys are the keys a merge accepts.
const nlohmann::json& defaultSettings();

class settingsStore {
 public:
  // A store holding the defaults, backed by the file at `path` (nothing is read).
  explicit settingsStore(std::string path);
  ~settingsStore();
  settingsStore(const settingsStore&) = delete;
  settingsStore& operator=(const settingsStore&) = delete;

  const std::string& path() const { return path_; }

  // Typed reads without conversion: a missing key or another type reads as
  // false, 0 or the empty string.
  bool boolean(const std::string& key) const;
  double num(const std::string& key) const;
  std::string str(const std::string& key) const;

  // Stores every pair of the object whose key is a default setting's key, then
  // rewrites the file (also when nothing changed). A failed write is logged;
  // the new values stay in force.
  void merge(const nlohmann::json& values);

  // A copy of every entry (a JSON object).
  nlohmann::json snapshot() const;

 private:
  friend std::shared_ptr<settingsStore> loadSettings(const std::string& path);

  const std::string path_;
  mutable std::mutex mu_;
  std::unique_ptr<nlohmann::json> m_;  // guarded by mu_
  uint64_t rendered_ = 0;              // renderings made, guarded by mu_
  std::mutex writeMu_;
  uint64_t written_ = 0;  // the newest rendering on disk, guarded by writeMu_
};

// The store of settings.json in the data folder: defaults overlaid by the file.
std::shared_ptr<settingsStore> loadSettings();
std::shared_ptr<settingsStore> loadSettings(const std::string& path);

// The file text of a settings object: keys in byte order, one entry per line,
// two spaces per level, numbers in their shortest form, no final line feed.
std::string renderSettings(const nlohmann::json& settings);

}  // namespace app
