#pragma once
// The settings body as the "settings" action reads it, apart from the action
// so that the decoder can be exercised alone.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace app {

// The settings body: the first JSON value only (what follows is not read), an
// object or null (an empty object), at most kSettingsDepth levels deep; else
// the decoder's error.
constexpr int kSettingsDepth = 64;
util::Result<nlohmann::json> decodeSettings(std::string_view body);

}  // namespace app
