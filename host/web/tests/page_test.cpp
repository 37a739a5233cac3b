#include "web/page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/auth_proof.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The page's source files in the order the build joins them.
std::vector<std::string> part_paths() {
  std::vector<std::string> paths;
  std::string_view list = ZELK_WEB_PAGE_PARTS;
  for (std::size_t begin = 0; begin <= list.size();) {
    const auto end = std::min(list.find('|', begin), list.size());
    paths.emplace_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return paths;
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The browser tests load the joined document from the build folder, so it must be exactly what the host
// serves: every part, in order, with nothing lost, added or converted on the way.
TEST(WebPage, EmbeddedBytesEqualThePartsJoinedInOrder) {
  std::string joined;
  const auto paths = part_paths();
  ASSERT_GT(paths.size(), 2u);
  for (const auto& path : paths) {
    const std::string part = read_file(path);
    ASSERT_FALSE(part.empty()) << path;
    joined += part;
  }
  EXPECT_EQ(zelk::web::page(), joined);
  EXPECT_EQ(read_file(ZELK_WEB_PAGE_DOCUMENT), zelk::web::page());
}

TEST(WebPage, EveryLineEndsWithCrLf) {
  const auto page = zelk::web::page();
  ASSERT_GT(count(page, "\n"), 100u);
  EXPECT_EQ(count(page, "\n"), count(page, "\r\n"));
  EXPECT_EQ(count(page, "\r"), count(page, "\r\n"));
  EXPECT_TRUE(page.ends_with("</html>\r\n"));
}

TEST(WebPage, HoldsTheModePlaceholderOnceInsideAStringLiteral) {
  const auto page = zelk::web::page();
  EXPECT_EQ(count(page, zelk::web::kModePlaceholder), 1u);
  EXPECT_EQ(count(page, "'__ZELK_MODE__'"), 1u);
}

TEST(WebPage, ProvesWithTheHostsDomainLabel) {
  const auto page = zelk::web::page();
  const std::string decl = "var AUTH_LABEL = '";
  const auto at = page.find(decl);
  ASSERT_NE(at, std::string_view::npos);
  const auto begin = at + decl.size();
  const auto end = page.find('\'', begin);
  ASSERT_NE(end, std::string_view::npos);
  EXPECT_EQ(page.substr(begin, end - begin), zelk::proof::kDomainLabel);
}

}  // namespace
