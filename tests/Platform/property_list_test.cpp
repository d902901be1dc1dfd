// Reading XML property lists as bundles carry them.
#include <gtest/gtest.h>

#include "CoreFoundation/PropertyList.h"

namespace {

using Kind = plist::Value::Kind;

// One literal holds an entry of each kind the test reads, so a single parse covers them all.
// Lookups then go by key: find returns a value of any kind, while findString also requires that
// the value is a string.
TEST(PropertyList, ReadsABundleInformationDictionary) {
  const char* text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>OmbrelinMic</string>
  <key>CFBundleVersion</key><string>7</string>
  <key>Count</key><integer> -42 </integer>
  <key>Gain</key><real>0.5</real>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>Blob</key><data>AAEC/w==</data>
  <key>Empty</key><string></string>
  <key>Escaped</key><string>a &amp; b &lt;c&gt;</string>
  <key>CFPlugInTypes</key>
  <dict>
    <key>443ABAB8-E7B3-491A-B985-BEB9187030DB</key>
    <array><string>F1</string><string>F2</string></array>
  </dict>
</dict>
</plist>)";
  std::string error;
  auto v = plist::parseXml(text, &error);
  ASSERT_TRUE(v) << error;
  ASSERT_EQ(v->kind, Kind::Dictionary);
  EXPECT_EQ(*v->findString("CFBundleExecutable"), "OmbrelinMic");
  EXPECT_EQ(*v->findString("CFBundleVersion"), "7");
  // The literal has spaces around the number, so the parser must drop them before it reads -42.
  EXPECT_EQ(v->find("Count")->integer, -42);
  EXPECT_EQ(v->find("Gain")->real, 0.5);
  EXPECT_TRUE(v->find("On")->boolean);
  // False alone could also come from a value that was never filled in, so the kind is checked too.
  EXPECT_EQ(v->find("Off")->kind, Kind::Boolean);
  EXPECT_FALSE(v->find("Off")->boolean);
  // The first expected byte is zero, so the length 4 is passed; without it the std::string would
  // end there and be empty.
  EXPECT_EQ(v->find("Blob")->text, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(*v->findString("Empty"), "");
  EXPECT_EQ(*v->findString("Escaped"), "a & b <c>");
  EXPECT_EQ(v->findString("Count"), nullptr) << "not a string";
  EXPECT_EQ(v->find("Missing"), nullptr);
  const plist::Value* types = v->find("CFPlugInTypes");
  ASSERT_NE(types, nullptr);
  const plist::Value* factories = types->find("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  ASSERT_NE(factories, nullptr);
  ASSERT_EQ(factories->array.size(), 2u);
  EXPECT_EQ(factories->array[1].text, "F2");
}

TEST(PropertyList, MalformedListsAreErrorsNotPartialValues) {
  const char* cases[] = {
      "",
      "<plist></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>value without key</string></dict></plist>",
      "<plist><dict><key>a</key><key>b</key><string>x</string></dict></plist>",
      "<plist><integer>12x</integer></plist>",
      "<plist><real></real></plist>",
      "<plist><data>!!!</data></plist>",
      "<plist><widget/></plist>",
      "<plist><string>a</string><string>b</string></plist>",
      "<plist><string>a<dict/></string></plist>",
      "<plist><dict><key>a</key><string>x</string>",
      "<plist><array><string>x</array></string></plist>",
  };
  for (const char* text : cases) {
    // A fresh string for each case, so that a message left by an earlier one cannot pass for this
    // one's.
    std::string error;
    EXPECT_FALSE(plist::parseXml(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  std::string error;
  EXPECT_FALSE(plist::readXmlFile("/nonexistent/Info.plist", &error));
  EXPECT_NE(error.find("/nonexistent/Info.plist"), std::string::npos);
}

TEST(PropertyList, DeepNestingIsRefused) {
  std::string text = "<plist>";
  // The arrays are all closed again, so the text is well formed and its depth of 1000 is the only
  // ground for refusal.
  for (int i = 0; i < 1000; ++i) text += "<array>";
  for (int i = 0; i < 1000; ++i) text += "</array>";
  text += "</plist>";
  EXPECT_FALSE(plist::parseXml(text));
}

}  // namespace
