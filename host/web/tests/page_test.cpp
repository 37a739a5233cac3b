#include "web/page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "zelk/auth_proof.hpp"

namespace {

std::string read_source() {
  std::ifstream in(ZELK_WEB_PAGE_SOURCE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(WebPage, EmbeddedBytesEqualTheStoredDocument) {
  const std::string source = read_source();
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(zelk::web::page(), source);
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
