// The pages as served and the embedded files.
#include <gtest/gtest.h>

#include "app/gui/routes.h"
#include "app/gui/web_files.h"

namespace {

// The cases show that both scripts go right after the first <head> only, and that the English form
// rewrites the html element only when it begins lang="fa" dir="rtl" in that order. With the
// attributes swapped only LANG changes, and text without <head> comes back unchanged.
TEST(Pages, LanguageScriptAfterTheFirstHeadAndTheHtmlElementForEnglish) {
  const std::string kScript = R"(<script src="/assets/i18n.js"></script>)";
  struct Case {
    std::string file;
    bool english;
    std::string page;
  } cases[] = {
      {R"(<html lang="fa" dir="rtl"><head><head>)", false,
       R"(<html lang="fa" dir="rtl"><head><script>window.LANG="fa"</script>)" + kScript + "<head>"},
      {R"(<html lang="fa" dir="rtl"><head>)", true,
       R"(<html lang="en" dir="ltr"><head><script>window.LANG="en"</script>)" + kScript},
      {R"(<html dir="rtl" lang="fa"><head>)", true,
       R"(<html dir="rtl" lang="fa"><head><script>window.LANG="en"</script>)" + kScript},
      {"<p>no head</p>", true, "<p>no head</p>"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app::renderPage(c.file, c.english), c.page) << c.file;
}

TEST(Pages, ActionBodyLimits) {
  // Body limits in bytes for each action: 2000, 64 KiB, 64 MiB, and zero for an action that takes
  // no body.
  EXPECT_EQ(app::actionBodyLimit("report"), 2000u);
  EXPECT_EQ(app::actionBodyLimit("settings"), 65536u);
  EXPECT_EQ(app::actionBodyLimit("screenshot"), 67108864u);
  EXPECT_EQ(app::actionBodyLimit("quit"), 0u);
}

TEST(WebFiles, EveryFileUnderWebIsEmbeddedWithItsBytesAndType) {
  const app::webFile* index = app::findWebFile("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  std::string text(reinterpret_cast<const char*>(index->data.data()), index->data.size());
  EXPECT_NE(text.find(R"(<html lang="fa" dir="rtl">)"), std::string::npos);
  for (const char* page : {"app.html", "settings.html"}) EXPECT_NE(app::findWebFile(page), nullptr) << page;
  EXPECT_EQ(app::findWebFile("missing.html"), nullptr);
  // A path that climbs out of the folder finds nothing.
  EXPECT_EQ(app::findWebFile("../index.html"), nullptr);
  // The painter's WebAssembly is built, not kept under web/, and served too.
  const app::webFile* wasm = app::findWebFile("assets/painter.wasm");
  ASSERT_NE(wasm, nullptr);
  EXPECT_EQ(wasm->contentType, "application/wasm");
  // Every WebAssembly module begins with the four bytes \0asm.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(wasm->data.data()), 4), std::string_view("\0asm", 4));
  for (const auto& f : app::webFiles()) {
    std::string_view p = f.path;
    std::string_view type = f.contentType;
    struct {
      std::string_view ext, type;
    } kTypes[] = {{".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"}, {".woff2", "font/woff2"}, {".wasm", "application/wasm"}};
    for (const auto& k : kTypes)
      if (p.size() > k.ext.size() && p.substr(p.size() - k.ext.size()) == k.ext) {
        EXPECT_EQ(type, k.type) << p;
      }
  }
}

}  // namespace
