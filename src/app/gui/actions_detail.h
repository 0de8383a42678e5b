#pragma once
// The pieces that the action files share: the answers and the body read.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/feed/http_server.h"
#include "app/gui/actions.h"
#include "util/error.h"

namespace app {

// Status 200 and "ok", no line feed.
void replyOk(HttpResponse& w);
// Status 500, the error's text and a line feed, as plain text the browser
// must not sniff.
void replyError(HttpResponse& w, const util::Error& err);
// Status 200, the object and a line feed, as JSON.
void replyJson(HttpResponse& w, const nlohmann::json& value);

// The request's body, at most `limit` bytes of it.
util::Result<std::string> readAll(const HttpRequest& r, uint64_t limit);

void serveSettings(const ActionEnv& env, HttpResponse& w, const HttpRequest& r);

}  // namespace app
