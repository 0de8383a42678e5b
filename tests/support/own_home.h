#pragma once
// A home folder of the test's own. The test and every program it starts
// (browsers, players, the sound server's client, the desktop's settings
// store) keep their settings, caches and files there: a run of the suite
// leaves the user's real home as it found it.
#include <optional>

#include "support/temp_dir.h"

namespace testsupport {

// Points HOME at a fresh folder, removed with the object, and unsets the
// variables that could name folders of the user's own elsewhere, so that
// they default to folders inside it. A test program that another started
// with the home it made (a death test, a run in fresh namespaces) keeps that
// one. Made before any thread starts.
class OwnHome {
 public:
  OwnHome();

 private:
  std::optional<TempDir> dir_;
};

}  // namespace testsupport
