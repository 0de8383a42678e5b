#pragma once
// Screenshots sent by the pages: a PNG image stored under a name made from
// the local time in the screenshots folder. Keeps no state; any thread, also
// several at once.
#include <string>

#include "app/feed/http_server.h"
#include "platform/clock.h"
#include "util/error.h"

namespace app {

// The most bytes of one screenshot that are read.
constexpr uint64_t kScreenshotLimit = 67108864;

// "Corvane-YYYYMMDD-HHMMSS-mmm.png"; from the second try on the name gets
// "-<try>" before the extension.
std::string screenshotName(const platform::LocalTime& t, int attempt);

// Reads the image from `body` (at most `limit` bytes) into a new file in
// `dir`, created exclusively: a name already taken, also by a screenshot of
// the same millisecond, gets a suffix instead of being replaced. The body
// streams to the file, so no image is ever held in memory. Returns the
// file's full path, "not a PNG image" when the first 8 bytes are missing or
// do not say PNG (the body is still read to its end, so the client gets the
// answer), or the read or write error (the partial file is removed).
util::Result<std::string> storeScreenshot(BodyStream& body, uint64_t limit, const std::string& dir,
                                          const platform::LocalTime& t);

}  // namespace app
