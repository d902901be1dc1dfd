// The CoreFoundation shim: strings, UUIDs and reference counting shared by
// the audio server and the plug-ins it loads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "CoreFoundation/CFString.h"
#include "CoreFoundation/CFUUID.h"

namespace {

// Each result belongs to the caller, who must CFRelease it. Malformed or null text gives nullptr,
// so a test that goes on to use the string needs well-formed UTF-8.
CFStringRef make(const char* text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

TEST(CFStringShim, RoundTripsUTF8AndCountsUTF16Units) {
  // The expected length is in UTF-16 units, not bytes: the text ending in é takes 5 bytes but 4
  // units, and the emoji's 2 units plus a space and "mic" make 6.
  struct Case {
    const char* text;
    CFIndex length;
  };
  const Case cases[] = {
      {"", 0},
      {"Ombrelin Microphone", 19},
      {"caf\xC3\xA9", 4},                   // é: one unit
      {"\xE2\x80\x99", 1},                  // ’: one unit
      {"\xF0\x9F\x8E\xA4 mic", 6},          // 🎤: a surrogate pair
  };
  for (const auto& c : cases) {
    CFStringRef s = make(c.text);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    EXPECT_EQ(CFStringGetLength(s), c.length) << c.text;
    EXPECT_STREQ(CFStringGetCStringPtr(s, kCFStringEncodingUTF8), c.text);
    // The maximum is worked out from UTF-16 units; the extra byte holds the terminator, so the
    // empty string gets a buffer too.
    std::vector<char> buffer(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1);
    ASSERT_TRUE(CFStringGetCString(s, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer.data(), c.text);
    CFRelease(s);
  }
}

TEST(CFStringShim, RefusesMalformedTextAndShortBuffers) {
  // Each sample breaks UTF-8 differently: a two-byte sequence cut short, an overlong slash, an
  // encoded surrogate (U+D800), a value one past U+10FFFF, a byte UTF-8 never uses, and a
  // continuation byte with no lead.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xFF", "\x80"})
    EXPECT_EQ(make(bad), nullptr) << "malformed UTF-8 must not become a string";
  EXPECT_EQ(make(nullptr), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xC3\xA9", kCFStringEncodingASCII), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "abc", 0x1234), nullptr) << "unknown encoding";

  // The array has no terminator, so the length of 4 passed below is what ends the text.
  const UInt8 bytes[] = {'a', 'b', 0xC3, 0xA9};
  CFStringRef fromBytes = CFStringCreateWithBytes(nullptr, bytes, 4, kCFStringEncodingUTF8, false);
  ASSERT_NE(fromBytes, nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(fromBytes, kCFStringEncodingUTF8), "ab\xC3\xA9");
  EXPECT_EQ(CFStringGetCStringPtr(fromBytes, kCFStringEncodingASCII), nullptr);

  // The text takes 4 bytes and its terminator a fifth, so a size of 4 must fail and 5 fits
  // exactly. The x filling shows that a refused copy leaves the first byte alone.
  char small[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_FALSE(CFStringGetCString(fromBytes, small, 4, kCFStringEncodingUTF8)) << "no room for the terminator";
  EXPECT_EQ(small[0], 'x');
  EXPECT_TRUE(CFStringGetCString(fromBytes, small, 5, kCFStringEncodingUTF8));
  // The size is sufficient here, so the refusal comes from é having no ASCII form.
  EXPECT_FALSE(CFStringGetCString(fromBytes, small, 5, kCFStringEncodingASCII));
  EXPECT_FALSE(CFStringGetCString(nullptr, small, 5, kCFStringEncodingUTF8));
  CFRelease(fromBytes);
}

TEST(CFStringShim, EqualityIsByValueAndType) {
  // Two separate create calls with the same text: equality has to come from the content, and equal
  // strings must also hash alike.
  CFStringRef a = make("LumbrovaskelinFeed_UID");
  CFStringRef b = make("LumbrovaskelinFeed_UID");
  CFStringRef c = make("LumbrovaskelinMic_UID");
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_EQ(CFHash(a), CFHash(b));
  EXPECT_FALSE(CFEqual(a, c));
  EXPECT_TRUE(CFEqual(a, CFSTR("LumbrovaskelinFeed_UID")));
  EXPECT_FALSE(CFEqual(a, nullptr));
  EXPECT_TRUE(CFEqual(nullptr, nullptr));
  CFUUIDRef uuid = CFUUIDCreateWithBytes(nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  EXPECT_FALSE(CFEqual(a, uuid));
  // Handed a non-string where a string belongs, the string calls see none.
  CFStringRef notAString = reinterpret_cast<CFStringRef>(uuid);
  char buffer[64] = "untouched";
  EXPECT_EQ(CFStringGetCStringPtr(notAString, kCFStringEncodingUTF8), nullptr);
  EXPECT_FALSE(CFStringGetCString(notAString, buffer, sizeof buffer, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(CFStringGetLength(notAString), 0);
  EXPECT_EQ(CFStringCreateCopy(nullptr, notAString), nullptr);
  // The uuid is released once, although notAString points to it as well. The CFSTR constant is not
  // in the list because nobody here owns it.
  for (CFTypeRef object : {CFTypeRef(a), CFTypeRef(b), CFTypeRef(c), CFTypeRef(uuid)}) CFRelease(object);
}

TEST(CFStringShim, ConstantsAreSharedAndIgnoreRetainAndRelease) {
  CFStringRef first = CFSTR("Ombrelin");
  // Compares pointers: the same literal must yield the same object, not just an equal one.
  EXPECT_EQ(first, CFSTR("Ombrelin"));
  const CFIndex count = CFGetRetainCount(first);
  CFRetain(first);
  CFRelease(first);
  // One retain against three releases would take a created string, which starts at 1, to zero at
  // the second release. The constant must keep its count and its text.
  CFRelease(first);
  CFRelease(first);
  EXPECT_EQ(CFGetRetainCount(first), count);
  EXPECT_STREQ(CFStringGetCStringPtr(first, kCFStringEncodingUTF8), "Ombrelin");
}

TEST(CFBaseShim, RetainAndReleaseCountAndFree) {
  CFStringRef s = make("counted");
  EXPECT_EQ(CFGetRetainCount(s), 1);
  EXPECT_EQ(CFRetain(s), s);
  EXPECT_EQ(CFGetRetainCount(s), 2);
  CFRelease(s);
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);  // freed here: the address sanitizer build checks it is freed once
  // Null is accepted throughout: release does nothing, retain hands null back, and count and type
  // are 0. The UUID parsing test relies on this when it releases a refused result.
  CFRelease(nullptr);
  EXPECT_EQ(CFRetain(nullptr), nullptr);
  EXPECT_EQ(CFGetRetainCount(nullptr), 0);
  EXPECT_EQ(CFGetTypeID(nullptr), 0u);
}

TEST(CFBaseShim, CountsStayExactAcrossThreads) {
  CFStringRef s = make("shared");
  std::vector<std::thread> threads;
  // Four threads make 80,000 balanced pairs. The reference held by this test keeps the count from
  // reaching zero midway, and a single lost update would leave it off 1.
  for (int n = 0; n < 4; ++n)
    threads.emplace_back([s] {
      for (int i = 0; i < 20000; ++i) {
        CFRetain(s);
        CFRelease(s);
      }
    });
  // The count is read after every thread has finished; before that it could include a passing
  // retain.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRelease(s);
}

TEST(CFUUIDShim, ParsesOnlyTheCanonicalForm) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The refused texts cover one digit too few, one too many, a hyphen moved to the end with the
  // length still 36, a non-hex digit, braces, and empty text.
  const Case cases[] = {
      {"443ABAB8-E7B3-491A-B985-BEB9187030DB", true},
      {"443abab8-e7b3-491a-b985-beb9187030db", true},
      {"00000000-0000-0000-C000-000000000046", true},
      {"443ABAB8-E7B3-491A-B985-BEB9187030D", false},
      {"443ABAB8-E7B3-491A-B985-BEB9187030DB0", false},
      {"443ABAB8E7B3-491A-B985-BEB9187030DB-", false},
      {"443ABAB8-E7B3-491A-B985-BEB9187030DG", false},
      {"{443ABAB8-E7B3-491A-B985-BEB9187030D}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    CFStringRef text = make(c.text);
    CFUUIDRef uuid = CFUUIDCreateFromString(nullptr, text);
    EXPECT_EQ(uuid != nullptr, c.valid) << c.text;
    if (uuid != nullptr) {
      CFStringRef back = CFUUIDCreateString(nullptr, uuid);
      // Text comes back in upper case whichever case was parsed, so the lower-case row is compared
      // with its upper-cased form.
      EXPECT_EQ(std::string(CFStringGetCStringPtr(back, kCFStringEncodingUTF8)), [&] {
        std::string upper = c.text;
        for (char& ch : upper) ch = char(toupper(ch));
        return upper;
      }());
      CFRelease(back);
    }
    CFRelease(uuid);
    CFRelease(text);
  }
  EXPECT_EQ(CFUUIDCreateFromString(nullptr, nullptr), nullptr);
}

TEST(CFUUIDShim, BytesConstantsAndEquality) {
  CFStringRef text = make("443ABAB8-E7B3-491A-B985-BEB9187030DB");
  CFUUIDRef parsed = CFUUIDCreateFromString(nullptr, text);
  // Bytes follow the order of the text: the first two digits, 44, become byte0 and the last two,
  // DB, become byte15.
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(parsed);
  EXPECT_EQ(bytes.byte0, 0x44);
  EXPECT_EQ(bytes.byte1, 0x3A);
  EXPECT_EQ(bytes.byte15, 0xDB);
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                                      0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  // Asking twice for a constant with the same bytes must give the same pointer, whereas the parsed
  // UUID has to match it by value.
  EXPECT_EQ(constant, CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                                     0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB));
  EXPECT_TRUE(CFEqual(parsed, constant));
  CFUUIDRef copy = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  EXPECT_TRUE(CFEqual(copy, parsed));
  EXPECT_TRUE(CFUUIDGetUUIDBytes(copy) == bytes);
  const CFUUIDBytes zero{};
  EXPECT_TRUE(CFUUIDGetUUIDBytes(nullptr) == zero);
  // Objects from the create calls are released; the constant is left out since its getter gives no
  // ownership.
  for (CFTypeRef object : {CFTypeRef(text), CFTypeRef(parsed), CFTypeRef(copy)}) CFRelease(object);
}

}  // namespace
