// The factory, the IUnknown calls and the plain entries of the driver table.
#include <fstream>
#include <sstream>

#include "PlugInHarness.h"

using namespace plugin_harness;

namespace {

TEST(PlugInFactory, AnswersOnlyTheAudioServerPlugInType) {
  LoadedPlugIn& p = LoadedPlugIn::get();
  ASSERT_NE(p.factory, nullptr) << dlerror();
  ASSERT_NE(p.driver, nullptr);
  // Asking again must return the same driver, not a second one. The interface UUID is refused here
  // because interfaces are asked for later, through QueryInterface.
  EXPECT_EQ(p.factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID), p.driver);
  EXPECT_EQ(p.factory(kCFAllocatorDefault, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(p.factory(kCFAllocatorDefault, nullptr), nullptr);
  // The same value made at run time, not the constant object.
  CFStringRef text = CFStringCreateWithCString(nullptr, "443abab8-e7b3-491a-b985-beb9187030db", kCFStringEncodingUTF8);
  CFUUIDRef type = CFUUIDCreateFromString(nullptr, text);
  EXPECT_EQ(p.factory(kCFAllocatorDefault, type), p.driver);
  // Both objects came from Create functions, so the test owns them and releases them.
  CFRelease(type);
  CFRelease(text);
}

TEST(PlugInFactory, TableIsCompleteWithTheReservedSlotFirst) {
  AudioServerPlugInDriverInterface& t = LoadedPlugIn::get().table();
  EXPECT_EQ(t._reserved, nullptr);
  // Reads the table as an array of pointers, which works because it holds nothing but pointers. A
  // new entry in the struct is thus covered without touching the test, and a failure names the
  // slot number.
  void* const* slots = reinterpret_cast<void* const*>(&t);
  for (size_t i = 1; i < sizeof(t) / sizeof(void*); ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
}

TEST(PlugInFactory, ExportsOnlyTheFactory) {
  void* library = LoadedPlugIn::get().library;
  ASSERT_NE(library, nullptr);
  // dlsym looks up linker names, so C++ internals are given in mangled form. After renaming one of
  // them, change its string here too: a name that no longer exists is also not found, and the
  // check would then say nothing.
  for (const char* internal : {"_ZN12ombrelin_mic11gSampleRateE", "_ZN12ombrelin_mic5gRingE",
                               "_ZN12ombrelin_mic11AnyPropertyEjPK26AudioObjectPropertyAddressjPKvRKNS_15PropertyRequestE"})
    EXPECT_EQ(dlsym(library, internal), nullptr) << internal;
}

// The text of the element that follows `<key>key</key>` (after white space),
// or "" when the key is missing; `at` moves past it.
std::string elementAfterKey(const std::string& plist, const std::string& key, size_t& at) {
  // A plain text search from at onward, which takes no account of nesting. For a dictionary the
  // result is the opening tag "<dict>", with at left just behind it, so the next search starts
  // inside. When the key is missing, at stays where it was.
  const size_t found = plist.find("<key>" + key + "</key>", at);
  if (found == std::string::npos) return "";
  // The 11 is the length of "<key>" plus "</key>", so the search starts right behind the closing
  // tag.
  size_t open = plist.find_first_not_of(" \t\r\n", found + key.size() + 11);
  if (open == std::string::npos || plist[open] != '<') return "";
  const size_t close = plist.find('>', open);
  at = close + 1;
  return plist.substr(open, close + 1 - open);
}

// Here at is a copy, so the caller's position does not move. A missing key, a value of another
// type and an empty string all give "".
std::string stringAfterKey(const std::string& plist, const std::string& key, size_t at = 0) {
  if (elementAfterKey(plist, key, at) != "<string>") return "";
  const size_t end = plist.find("</string>", at);
  return end == std::string::npos ? "" : plist.substr(at, end - at);
}

TEST(PlugInBundle, InfoPlistRegistersTheFactoryForTheType) {
  std::ifstream file(std::string(OMBRELIN_PLUGIN_BUNDLE) + "/Contents/Info.plist");
  ASSERT_TRUE(file.good());
  std::stringstream buffer;
  buffer << file.rdbuf();
  const std::string plist = buffer.str();
  // Must equal the file name the harness loads from Contents/MacOS.
  EXPECT_EQ(stringAfterKey(plist, "CFBundleExecutable"), "OmbrelinMic");
  EXPECT_FALSE(stringAfterKey(plist, "CFBundleIdentifier").empty());
  const std::string version = stringAfterKey(plist, "CFBundleVersion");
  EXPECT_FALSE(version.empty());
  // Digits only: a version with dots, such as 1.2, fails.
  EXPECT_EQ(version.find_first_not_of("0123456789"), std::string::npos) << version;

  size_t at = 0;
  ASSERT_EQ(elementAfterKey(plist, "CFPlugInFactories", at), "<dict>");
  // The first key inside the dictionary is taken as the factory's UUID; the 5 skips "<key>". Its
  // 36 characters are 32 hex digits and 4 hyphens.
  const size_t keyStart = plist.find("<key>", at) + 5;
  const std::string factory = plist.substr(keyStart, plist.find("</key>", keyStart) - keyStart);
  EXPECT_EQ(factory.size(), 36u) << factory;
  // The UUID must lead to the same function name that the harness looks up with dlsym.
  EXPECT_EQ(stringAfterKey(plist, factory, at), "OmbrelinMic_Create");

  // Back to the start, since the types may stand before the factories in the file.
  at = 0;
  ASSERT_EQ(elementAfterKey(plist, "CFPlugInTypes", at), "<dict>");
  // Compared as text, so the plist must spell this UUID in capitals.
  ASSERT_EQ(elementAfterKey(plist, "443ABAB8-E7B3-491A-B985-BEB9187030DB", at), "<array>");
  const size_t open = plist.find_first_not_of(" \t\r\n", at);
  // The first array entry must be the factory found above. 8 and 9 are the lengths of the opening
  // and closing tags, so with a 36-character UUID 53 characters are compared.
  EXPECT_EQ(plist.substr(open, 8 + factory.size() + 9), "<string>" + factory + "</string>");
}

class DriverReference : public PlugInTest {};

TEST_F(DriverReference, QueryInterfaceRefusesForeignReferencesAndNullOutPointers) {
  // A marker that is never dereferenced. It must survive both refused calls, which shows that a
  // bad reference leaves the out pointer alone.
  void* out = reinterpret_cast<void*>(0x1);
  // The address of a plain int stands for a reference that is not the driver; the plug-in has to
  // reject it by address, without reading a table through it.
  int foreign = 0;
  EXPECT_EQ(t().QueryInterface(&foreign, IUnknownUUIDBytes, &out), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t().QueryInterface(nullptr, IUnknownUUIDBytes, &out), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(t().QueryInterface(driver(), IUnknownUUIDBytes, nullptr), kAudioHardwareIllegalOperationError);
}

TEST_F(DriverReference, QueryInterfaceHandsOutTheDriverForItsTwoInterfaces) {
  for (const CFUUIDBytes& uuid : {IUnknownUUIDBytes, kAudioServerPlugInDriverInterfaceUUIDBytes}) {
    // The count has no getter, so it is read by adding a reference and dropping it again. With a
    // count of 2, AddRef returns 3 and before is 2; QueryInterface then raises it to 3 and the
    // Release below returns 2.
    const ULONG before = t().AddRef(driver()) - 1;
    t().Release(driver());
    void* out = nullptr;
    EXPECT_EQ(t().QueryInterface(driver(), uuid, &out), S_OK);
    EXPECT_EQ(out, driver());
    EXPECT_EQ(t().Release(driver()), before) << "QueryInterface counted one reference";
  }
  // The type UUID is meant for the factory and names no interface. Unlike a bad reference, an
  // unknown interface must overwrite the marker with null.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(t().QueryInterface(driver(), kAudioServerPlugInTypeUUIDBytes, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

TEST_F(DriverReference, AddRefAndReleaseCountAndNeverGoBelowZero) {
  int foreign = 0;
  EXPECT_EQ(t().AddRef(&foreign), 0u);
  EXPECT_EQ(t().Release(&foreign), 0u);
  // Tests share the driver, so the starting count is unknown and the next checks are relative to
  // this one.
  const ULONG first = t().AddRef(driver());
  EXPECT_GE(first, 1u);
  EXPECT_EQ(t().AddRef(driver()), first + 1);
  EXPECT_EQ(t().Release(driver()), first);
  // Down to zero, then it stays there.
  ULONG count = first;
  // Drops every reference, including those left from before this test. The driver must go on
  // answering at zero, since the calls below and later tests still use it; the test leaves the
  // count at zero.
  while (count > 0) {
    const ULONG next = t().Release(driver());
    EXPECT_EQ(next, count - 1);
    count = next;
  }
  EXPECT_EQ(t().Release(driver()), 0u);
  EXPECT_EQ(t().AddRef(driver()), 1u);
  EXPECT_EQ(t().Release(driver()), 0u);
}

class DriverEntries : public PlugInTest {};

TEST_F(DriverEntries, DevicesCannotBeCreatedOrDestroyed) {
  // An arbitrary marker that must still be there after the refused call.
  AudioObjectID created = 77;
  EXPECT_EQ(t().CreateDevice(driver(), nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(t().DestroyDevice(driver(), kMic), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(created, 77u);
}

TEST_F(DriverEntries, PerDeviceEntriesAcceptOnlyTheTwoDevices) {
  const AudioServerPlugInClientInfo client{7, 1234, 1, nullptr};
  const auto cycle = cycleAt(0, 256);
  // Covers the plug-in object, both streams, and numbers just outside and far outside the range in
  // use; only the two devices may be accepted.
  for (AudioObjectID object : {0u, kPlugIn, kMic, kMicStream, kFeed, kFeedStream, 6u, 0xFFFFFFFFu}) {
    const OSStatus expected = (object == kMic || object == kFeed) ? 0 : kAudioHardwareBadObjectError;
    SCOPED_TRACE(object);
    EXPECT_EQ(t().AddDeviceClient(driver(), object, &client), expected);
    EXPECT_EQ(t().RemoveDeviceClient(driver(), object, &client), expected);
    EXPECT_EQ(t().AbortDeviceConfigurationChange(driver(), object, 44100, nullptr), expected);
    EXPECT_EQ(t().BeginIOOperation(driver(), object, 1, kAudioServerPlugInIOOperationReadInput, 256, &cycle), expected);
    EXPECT_EQ(t().EndIOOperation(driver(), object, 1, kAudioServerPlugInIOOperationReadInput, 256, &cycle), expected);
    Boolean willDo = 9, inPlace = 9;
    EXPECT_EQ(t().WillDoIOOperation(driver(), object, 1, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace),
              expected);
    Float64 sampleTime;
    UInt64 hostTime, seed;
    // Asked before any IO has been started here, and the devices must answer all the same.
    EXPECT_EQ(t().GetZeroTimeStamp(driver(), object, 1, &sampleTime, &hostTime, &seed), expected);
    float buffer[256] = {};
    // The stream and the operation stay the same for every object, so only the device number
    // decides the result. The feed must accept this call too, although WillDoIOOperation does not
    // offer it a read.
    EXPECT_EQ(t().DoIOOperation(driver(), object, kMicStream, 1, kAudioServerPlugInIOOperationReadInput, 256, &cycle,
                                buffer, nullptr),
              expected);
    // Goes through the fixture, so a start is still balanced if its stop does not follow.
    EXPECT_EQ(startIO(object), expected);
    EXPECT_EQ(stopIO(object), expected);
    // Comes after IO has stopped and asks for the rate SetUp chose, so the next object meets the
    // same conditions.
    EXPECT_EQ(t().PerformDeviceConfigurationChange(driver(), object, 48000, nullptr), expected);
  }
}

TEST_F(DriverEntries, WillDoOnlyTheFeedsWriteAndTheMicrophonesRead) {
  const UInt32 operations[] = {kAudioServerPlugInIOOperationThread,       kAudioServerPlugInIOOperationCycle,
                               kAudioServerPlugInIOOperationReadInput,    kAudioServerPlugInIOOperationConvertInput,
                               kAudioServerPlugInIOOperationProcessInput, kAudioServerPlugInIOOperationProcessOutput,
                               kAudioServerPlugInIOOperationMixOutput,    kAudioServerPlugInIOOperationProcessMix,
                               kAudioServerPlugInIOOperationConvertMix,   kAudioServerPlugInIOOperationWriteMix};
  for (AudioObjectID device : {kMic, kFeed})
    for (UInt32 operation : operations) {
      // 9 is neither true nor false, so the checks below show that the driver wrote both values
      // for each operation.
      Boolean willDo = 9, inPlace = 9;
      ASSERT_EQ(t().WillDoIOOperation(driver(), device, 1, operation, &willDo, &inPlace), 0);
      // Of the 20 combinations just two are offered: the feed's write and the microphone's read.
      // In place must be 1 for the others as well.
      const bool expected = (device == kFeed && operation == kAudioServerPlugInIOOperationWriteMix) ||
                            (device == kMic && operation == kAudioServerPlugInIOOperationReadInput);
      EXPECT_EQ(willDo, expected) << device << " " << fourCC(operation);
      EXPECT_EQ(inPlace, 1) << device << " " << fourCC(operation);
    }
  // Each out-pointer is optional.
  EXPECT_EQ(t().WillDoIOOperation(driver(), kMic, 1, kAudioServerPlugInIOOperationReadInput, nullptr, nullptr), 0);
}

// Unlike WillDoIOOperation, this entry has no optional out pointers. The device is valid and one
// pointer at a time is null, so each error can come only from that pointer.
TEST_F(DriverEntries, ZeroTimeStampNeedsItsOutPointers) {
  Float64 sampleTime;
  UInt64 hostTime, seed;
  EXPECT_EQ(t().GetZeroTimeStamp(driver(), kMic, 1, nullptr, &hostTime, &seed), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t().GetZeroTimeStamp(driver(), kMic, 1, &sampleTime, nullptr, &seed), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t().GetZeroTimeStamp(driver(), kMic, 1, &sampleTime, &hostTime, nullptr),
            kAudioHardwareIllegalOperationError);
}

}  // namespace
