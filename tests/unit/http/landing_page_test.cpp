#include "http/landing_page.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/assets/embedded.hpp"
#include "http/favicon.hpp"

namespace shaperstat::http {
namespace {

LandingPageConfig SampleConfig() {
  return {.CSS = "", .Name = "shaperstat", .Links = {{"/metrics", "Metrics"}}, .Version = "1.0.0"};
}

LandingPageHandler Render(const LandingPageConfig& config) {
  Result<LandingPageHandler> handler = NewLandingPage(config);
  EXPECT_TRUE(handler.has_value()) << handler.error().message;
  return handler.value();
}

// Checks that `parts` occur in `text` in the given order, without overlapping.
void ExpectInOrder(std::string_view text, const std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (const std::string& part : parts) {
    const std::size_t at = text.find(part, from);
    ASSERT_NE(at, std::string_view::npos) << "missing after offset " << from << ": " << part;
    from = at + part.size();
  }
}

std::size_t Occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LandingPage, SampleConfigGivesTheFullPageStructure) {
  const std::string page = Render(SampleConfig()).landingPage;
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n")) << page.substr(0, 40);
  ExpectInOrder(page,
                {
                    "<html>",
                    "<head>",
                    "<meta charset=\"UTF-8\">",
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
                    "<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">",
                    "<title>shaperstat</title>",
                    "<style>\n" + std::string(assets::StyleSheet()),
                    "</style>",
                    "</head>",
                    "<body>",
                    "<h1>shaperstat</h1>",
                    "<ul>",
                    "<li><a href=\"/metrics\">Metrics</a></li>",
                    "</ul>",
                    "<p class=\"version\">Version: 1.0.0</p>",
                    "</body>",
                    "</html>",
                });
  EXPECT_EQ(Occurrences(page, "<li>"), 1u);
}

TEST(LandingPage, CallerStyleSheetAndEveryLinkInOrder) {
  LandingPageConfig config = SampleConfig();
  config.CSS = "body { color: red; }\n";
  config.Links = {{"/metrics", "Metrics"}, {"/probe", "Probe"}, {"https://example.org/", "Docs"}};
  const std::string page = Render(config).landingPage;
  ExpectInOrder(
      page, {"<style>\nbody { color: red; }\n", "</style>",
             "<li><a href=\"/metrics\">Metrics</a></li>", "<li><a href=\"/probe\">Probe</a></li>",
             "<li><a href=\"https://example.org/\">Docs</a></li>", "</ul>"});
  EXPECT_EQ(page.find(assets::StyleSheet().substr(0, 60)), std::string::npos)
      << "the built-in style sheet must not be used when the caller gives one";
}

TEST(LandingPage, ValuesAreInsertedWithoutEscaping) {
  struct Case {
    std::string_view field;
    LandingPageConfig config;
    std::string expected;
  };
  const std::string special = "a<b>&\"c\"'d";
  const Case cases[] = {
      {"metrics path",
       {"", "shaperstat", {{"/m?x=1&y=<2>\"z\"", "Metrics"}}, "1.0.0"},
       "<a href=\"/m?x=1&y=<2>\"z\"\">Metrics</a>"},
      {"link text", {"", "shaperstat", {{"/metrics", special}}, "1.0.0"}, ">" + special + "</a>"},
      {"name", {"", special, {{"/metrics", "Metrics"}}, "1.0.0"}, "<title>" + special + "</title>"},
      {"version",
       {"", "shaperstat", {{"/metrics", "Metrics"}}, special},
       "Version: " + special + "</p>"},
  };
  for (const Case& c : cases) {
    const std::string page = Render(c.config).landingPage;
    EXPECT_NE(page.find(c.expected), std::string::npos) << c.field << ": " << c.expected;
    EXPECT_EQ(page.find("&amp;"), std::string::npos) << c.field;
    EXPECT_EQ(page.find("&lt;"), std::string::npos) << c.field;
  }
}

TEST(LandingPage, ListsTheCollectorsInOrderBetweenTheLinksAndTheVersion) {
  const std::vector<LandingPageCollector> collectors = {
      {"qdisc_htb", true}, {"class", false}, {"flow_classes", true}};
  const std::string page = NewLandingPage(SampleConfig(), collectors).value().landingPage;
  ExpectInOrder(page, {"</ul>", "<table class=\"collectors\">", "<caption>Collectors</caption>",
                       "<tr class=\"on\"><td>qdisc_htb</td><td>on</td></tr>",
                       "<tr class=\"off\"><td>class</td><td>off</td></tr>",
                       "<tr class=\"on\"><td>flow_classes</td><td>on</td></tr>", "</table>",
                       "<p class=\"version\">"});
  EXPECT_EQ(Occurrences(page, "<tr "), collectors.size());
  // Without collectors, no table at all.
  EXPECT_EQ(Render(SampleConfig()).landingPage.find("<table"), std::string::npos);
}

TEST(LandingPage, AnswersThePageOnlyForTheRootPath) {
  const LandingPageHandler handler = Render(SampleConfig());
  for (std::string_view target : {"/", "/?x=1", "/?", "/?a=/index.html"}) {
    const StaticAnswer answer = handler.Answer(target);
    EXPECT_EQ(answer.status, 200u) << target;
    EXPECT_EQ(answer.content_type, "text/html; charset=UTF-8") << target;
    EXPECT_EQ(answer.body, handler.landingPage) << target;
    EXPECT_FALSE(answer.nosniff) << target;
  }
  for (std::string_view target : {"/index.html", "/metrics/", "/metrics", "//", "/other?x=/"}) {
    const StaticAnswer answer = handler.Answer(target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8") << target;
    EXPECT_EQ(answer.body, "404 page not found\n") << target;
    EXPECT_TRUE(answer.nosniff) << target;
  }
}

TEST(StyleSheet, IsTheAssetFileWithItsFixedSize) {
  EXPECT_EQ(assets::StyleSheet().size(), 6254u);
  EXPECT_EQ(assets::StyleSheet(), ReadFile(SHAPERSTAT_HTTP_ASSETS "/style.css"));
}

// The words that follow each occurrence of `prefix` in `text`, up to `stop`.
std::vector<std::string> ValuesAfter(std::string_view text, std::string_view prefix, char stop) {
  std::vector<std::string> values;
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at)) {
    at += prefix.size();
    values.emplace_back(text.substr(at, text.find(stop, at) - at));
  }
  return values;
}

TEST(StyleSheet, EveryAnimationItNamesIsDefined) {
  const std::string_view css = assets::StyleSheet();
  std::set<std::string> defined;
  for (const std::string& name : ValuesAfter(css, "@keyframes ", ' ')) {
    defined.insert(name);
  }
  // An animation value is a comma-separated list whose items start with the name.
  std::set<std::string> used;
  for (const std::string& value : ValuesAfter(css, "animation: ", ';')) {
    for (const std::string& item : ValuesAfter(", " + value, ", ", ',')) {
      used.insert(item.substr(0, item.find(' ')));
    }
  }
  EXPECT_EQ(used, (std::set<std::string>{"fadeInDown", "fadeInUp", "gradientSwap", "bounce",
                                         "float", "pulse"}));
  for (const std::string& name : used) {
    EXPECT_TRUE(defined.contains(name)) << "no @keyframes for " << name;
  }
  EXPECT_EQ(Occurrences(css, "{"), Occurrences(css, "}"));
}

std::uint32_t Le(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  }
  return value;
}

TEST(Favicon, HeadersDescribeOne32x32ImageWithAlpha) {
  const std::string_view icon = assets::FaviconIcon();
  ASSERT_EQ(icon.size(), 4286u);
  EXPECT_EQ(icon, ReadFile(SHAPERSTAT_HTTP_ASSETS "/favicon.ico"));
  struct Field {
    std::string_view name;
    std::size_t offset;
    std::size_t width;
    std::uint32_t expected;
  };
  const Field fields[] = {
      {"reserved", 0, 2, 0},
      {"type", 2, 2, 1},
      {"image count", 4, 2, 1},
      {"entry width", 6, 1, 32},
      {"entry height", 7, 1, 32},
      {"entry colours", 8, 1, 0},
      {"entry reserved", 9, 1, 0},
      {"entry planes", 10, 2, 1},
      {"entry bit count", 12, 2, 32},
      {"entry bytes in image", 14, 4, 4264},
      {"entry offset", 18, 4, 22},
      {"info header size", 22, 4, 40},
      {"bitmap width", 26, 4, 32},
      {"bitmap height (colours and mask)", 30, 4, 64},
      {"bitmap planes", 34, 2, 1},
      {"bitmap bit count", 36, 2, 32},
      {"bitmap compression", 38, 4, 0},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(Le(icon, f.offset, f.width), f.expected) << f.name;
  }
}

TEST(Favicon, BlueShapeOnTransparentGroundWithMatchingMask) {
  const std::string_view icon = assets::FaviconIcon();
  ASSERT_EQ(icon.size(), 4286u);
  constexpr std::size_t kPixels = 22 + 40;
  constexpr std::size_t kMask = kPixels + 32 * 32 * 4;
  std::size_t transparent = 0;
  std::size_t opaque_blue = 0;
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      const std::size_t at = kPixels + (y * 32 + x) * 4;
      const unsigned blue = static_cast<unsigned char>(icon[at]);
      const unsigned red = static_cast<unsigned char>(icon[at + 2]);
      const unsigned alpha = static_cast<unsigned char>(icon[at + 3]);
      const bool mask_bit =
          (static_cast<unsigned char>(icon[kMask + y * 4 + x / 8]) >> (7 - x % 8)) & 1;
      EXPECT_EQ(mask_bit, alpha == 0) << "mask disagrees with alpha at " << x << "," << y;
      transparent += alpha == 0;
      opaque_blue += alpha == 255 && blue > red;
    }
  }
  EXPECT_GT(transparent, 32u * 32u / 4) << "the ground must be transparent";
  EXPECT_GT(opaque_blue, 32u * 32u / 8) << "the shape must be solid blue";
}

TEST(Favicon, AnswersTheIconBytes) {
  const StaticAnswer answer = favicon{}.Answer();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.content_type, "image/x-icon");
  EXPECT_EQ(answer.body, assets::FaviconIcon());
  EXPECT_EQ(answer.body.size(), 4286u);
}

}  // namespace
}  // namespace shaperstat::http
