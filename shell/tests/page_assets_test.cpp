#include "page_assets.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

// Extension matching ignores case (.MJS) and looks only at the last path segment, so a dot in a
// folder name does not count.
TEST(PageAssets, MimeTypes) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-3f1a.js", "text/javascript; charset=utf-8"},
      {"/assets/chunk.MJS", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/icon.png", "image/png"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.v1/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.want) << c.path;
}

// Tag names match without regard to case but exactly, so <scripts> is not a script. A '>' inside a
// quoted attribute does not end the tag, and only a real src attribute makes a script external.
// Bodies come back unchanged, whitespace included.
TEST(PageAssets, InlineScriptsSkipExternalOnesAndKeepExactBodies) {
  std::string html =
      "<html><head><script type=\"module\" crossorigin src=\"/assets/a.js\"></script>"
      "<SCRIPT>var a = 1;\n</SCRIPT>"
      "<scripts>not a script</scripts>"
      "<script data-x='>' >b()</script>"
      "<script data-src=\"x\">c()</script></head></html>";
  auto scripts = inline_scripts(html);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], "var a = 1;\n");
  EXPECT_EQ(scripts[1], "b()");
  EXPECT_EQ(scripts[2], "c()");  // data-src is not src
}

// Each hash is single-quoted into script-src in the given order, and the nonce becomes
// 'nonce-<value>' in style-src.
TEST(PageAssets, PolicyCompletion) {
  std::array<std::string_view, 2> hashes{"sha256-AAA=", "sha256-BBB="};
  EXPECT_EQ(complete_content_policy(hashes, "n0nce"),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:*; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'nonce-n0nce'");
}

// A style that already has a nonce is skipped, and the next one gets the attribute right after its
// tag name. <stylesheet> is not a style, so input without a real style comes back unchanged.
TEST(PageAssets, StyleNonceGoesIntoTheFirstStyleWithoutOne) {
  EXPECT_EQ(add_style_nonce("<head><style>a{}</style></head>", "xyz"),
            "<head><style nonce=\"xyz\">a{}</style></head>");
  EXPECT_EQ(add_style_nonce("<style nonce=\"old\">a{}</style><style media=all>b{}</style>", "n"),
            "<style nonce=\"old\">a{}</style><style nonce=\"n\" media=all>b{}</style>");
  EXPECT_EQ(add_style_nonce("<stylesheet><p>no style</p>", "n"), "<stylesheet><p>no style</p>");
}

// Query and fragment are stripped and the root maps to /index.html. Any other scheme or host,
// including one that only starts with localhost, gives an empty path.
TEST(PageAssets, PagePaths) {
  EXPECT_EQ(page_path_of("velmo://localhost/"), "/index.html");
  EXPECT_EQ(page_path_of("velmo://localhost/index.html?x=1#top"), "/index.html");
  EXPECT_EQ(page_path_of("velmo://localhost/assets/a.js"), "/assets/a.js");
  EXPECT_EQ(page_path_of("velmo://otherhost/index.html"), "");
  EXPECT_EQ(page_path_of("velmo://localhost.evil/index.html"), "");
  EXPECT_EQ(page_path_of("http://localhost/index.html"), "");
}

TEST(PageAssets, ServingAnswersFilesWithPolicyAndRealNotFound) {
  const std::array<PageFile, 2> files{{
      {"/index.html", "<head><style>body{}</style><script>go()</script></head>"},
      {"/assets/app.js", "export {}"},
  }};
  const std::array<std::string_view, 1> hashes{"sha256-HASH="};
  PageBundle bundle{files, hashes};

  PageResponse index = serve_page_file(bundle, "velmo://localhost/index.html", "abc");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<head><style nonce=\"abc\">body{}</style><script>go()</script></head>");
  EXPECT_NE(index.content_policy.find("'sha256-HASH='"), std::string::npos);
  EXPECT_NE(index.content_policy.find("'nonce-abc'"), std::string::npos);

  PageResponse script = serve_page_file(bundle, "velmo://localhost/assets/app.js", "abc");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, "export {}");
  EXPECT_EQ(script.content_policy, kBaseContentPolicy);

  // A missing file, a folder path with no file entry and a foreign host all answer 404 with the
  // base policy.
  for (const char* uri : {"velmo://localhost/missing.js", "velmo://localhost/assets",
                          "velmo://elsewhere/index.html"}) {
    PageResponse missing = serve_page_file(bundle, uri, "abc");
    EXPECT_EQ(missing.status, 404) << uri;
    EXPECT_EQ(missing.content_policy, kBaseContentPolicy) << uri;
  }
}
