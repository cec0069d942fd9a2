// The S3 XML documents we write and read: keys keep every character XML can carry.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "platform/s3/xml.h"

namespace xml = platform::s3::xml;

// A raw CR would read back as LF, and so name another object in a batch delete.
TEST(S3XmlTest, DeleteBodyKeepsCarriageReturnsAndMarkup) {
  const std::vector<std::string> keys{"a\rb", "c\r\nd", "<&>\"'", "\t"};
  const std::string body = xml::DeleteBody(keys);
  pugi::xml_document d;
  ASSERT_TRUE(d.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata));
  std::vector<std::string> read;
  for (auto o = d.child("Delete").child("Object"); o; o = o.next_sibling("Object")) {
    read.emplace_back(o.child("Key").text().as_string());
  }
  EXPECT_EQ(read, keys);
}

// A key of blanks only is a key, not an empty text.
TEST(S3XmlTest, ListingKeepsKeysOfBlanks) {
  const auto page = xml::ParseListV2(
      "<ListBucketResult>\n  <Contents>\n    <Key> </Key><Size>3</Size>\n  </Contents>\n"
      "  <Contents><Key>\t\t</Key><Size> </Size></Contents>\n"
      "  <IsTruncated>false</IsTruncated>\n</ListBucketResult>");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, " ");
  EXPECT_EQ(page->objects[0].size, 3);
  EXPECT_EQ(page->objects[1].key, "\t\t");
  EXPECT_EQ(page->objects[1].size, 0);
  EXPECT_FALSE(page->truncated);
}
