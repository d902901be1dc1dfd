// Every property of every object, its size and the status codes, through the
// driver table as the audio server calls it.
#include <array>

#include "PlugInHarness.h"

using namespace plugin_harness;

namespace {

// Checks what each of the five objects answers through the driver table: values, lists, sizes,
// refusals, and which properties can be set. Typed helpers do the ordinary reads, while tests
// about null arguments or exact buffer sizes make the call themselves. Setting a rate or a format
// takes two steps: the call only files a request with the host, and the rate changes when
// PerformDeviceConfigurationChange runs with that rate as its action. Both devices and both
// streams share this one rate, so a change made through one is checked on the others.
const UInt32 kGlobal = kAudioObjectPropertyScopeGlobal;
const UInt32 kInput = kAudioObjectPropertyScopeInput;
const UInt32 kOutput = kAudioObjectPropertyScopeOutput;
// The order counts: reported lists are compared with it by index, the truncation test expects
// 16000 first and 32000 third, and the loop over all rates ends on 96000.
const Float64 kRates[] = {16000, 24000, 32000, 44100, 48000, 88200, 96000};

class Properties : public PlugInTest {};

// One expected four-byte answer. The scope is part of the question, because the same selector can
// answer differently by scope, as dflt does.
struct ScalarCase {
  AudioObjectID object;
  UInt32 selector;
  UInt32 scope;
  UInt32 value;
};

TEST_F(Properties, FourByteValuesOfEveryObject) {
  const ScalarCase cases[] = {
      {kPlugIn, FourCC("bcls"), kGlobal, FourCC("aobj")},
      {kPlugIn, FourCC("clas"), kGlobal, FourCC("aplg")},
      {kPlugIn, FourCC("stdv"), kGlobal, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(get<UInt32>(c.object, c.selector, c.scope), c.value) << fourCC(c.selector);

  for (AudioObjectID device : {kMic, kFeed}) {
    const bool mic = device == kMic;
    // The Microphone is visible and can be the default device, but not in the output scope; the
    // Feed is hidden and can't be the default in any scope. The value for goin is 0 because no IO
    // has been started in this test. The 16384 for ring is the same length that the loop ring
    // holds and the period of the zero time stamps.
    const ScalarCase deviceCases[] = {
        {device, FourCC("bcls"), kGlobal, FourCC("aobj")},
        {device, FourCC("clas"), kGlobal, FourCC("adev")},
        {device, FourCC("stdv"), kGlobal, kPlugIn},
        {device, FourCC("tran"), kGlobal, FourCC("virt")},
        {device, FourCC("clkd"), kGlobal, 0},
        {device, FourCC("ltnc"), kGlobal, 0},
        {device, FourCC("saft"), kGlobal, 0},
        {device, FourCC("sflt"), kGlobal, 0},
        {device, FourCC("hidn"), kGlobal, mic ? 0u : 1u},
        {device, FourCC("livn"), kGlobal, 1},
        {device, FourCC("goin"), kGlobal, 0},
        {device, FourCC("ring"), kGlobal, 16384},
        {device, FourCC("dflt"), kGlobal, mic ? 1u : 0u},
        {device, FourCC("dflt"), kInput, mic ? 1u : 0u},
        {device, FourCC("dflt"), kOutput, 0},
    };
    for (const auto& c : deviceCases)
      EXPECT_EQ(get<UInt32>(c.object, c.selector, c.scope), c.value)
          << fourCC(c.selector) << " scope " << fourCC(c.scope) << " on " << device;
  }

  for (AudioObjectID stream : {kMicStream, kFeedStream}) {
    const bool input = stream == kMicStream;
    // Each stream names its own device as owner, which must agree with the device's list of owned
    // objects. Direction is seen from the client: the Microphone's stream is an input, the Feed's
    // an output.
    const ScalarCase streamCases[] = {
        {stream, FourCC("bcls"), kGlobal, FourCC("aobj")},
        {stream, FourCC("clas"), kGlobal, FourCC("astr")},
        {stream, FourCC("stdv"), kGlobal, input ? kMic : kFeed},
        {stream, FourCC("sact"), kGlobal, 1},
        {stream, FourCC("sdir"), kGlobal, input ? 1u : 0u},
        {stream, FourCC("term"), kGlobal, input ? FourCC("micr") : FourCC("line")},
        {stream, FourCC("schn"), kGlobal, 1},
        {stream, FourCC("ltnc"), kGlobal, 0},
    };
    for (const auto& c : streamCases)
      EXPECT_EQ(get<UInt32>(c.object, c.selector, c.scope), c.value) << fourCC(c.selector) << " on " << stream;
  }
}

TEST_F(Properties, StringsAreNewCFStringsWithTheSystemsTexts) {
  struct Case {
    AudioObjectID object;
    UInt32 selector;
    const char* text;
  };
  // A stream has the same name as its device, and both devices report the same model UID while
  // their own UIDs differ.
  const Case cases[] = {
      {kPlugIn, FourCC("lmak"), "Ombrelin"},
      {kPlugIn, FourCC("rsrc"), ""},
      {kMic, FourCC("lnam"), "Ombrelin Microphone"},
      {kMic, FourCC("lmak"), "Ombrelin"},
      {kMic, FourCC("uid "), "LumbrovaskelinMic_UID"},
      {kMic, FourCC("muid"), "LumbrovaskelinModel_UID"},
      {kFeed, FourCC("lnam"), "Ombrelin Feed"},
      {kFeed, FourCC("lmak"), "Ombrelin"},
      {kFeed, FourCC("uid "), "LumbrovaskelinFeed_UID"},
      {kFeed, FourCC("muid"), "LumbrovaskelinModel_UID"},
      {kMicStream, FourCC("lnam"), "Ombrelin Microphone"},
      {kFeedStream, FourCC("lnam"), "Ombrelin Feed"},
  };
  for (const auto& c : cases) EXPECT_EQ(getString(c.object, c.selector), c.text) << fourCC(c.selector);
}

TEST_F(Properties, ObjectListsFollowTheTreeAndTheScope) {
  using List = std::vector<AudioObjectID>;
  // Lists are compared as whole vectors, so the order, Microphone before Feed, is checked along
  // with the contents.
  EXPECT_EQ(getList<AudioObjectID>(kPlugIn, FourCC("dev#")), (List{kMic, kFeed}));
  EXPECT_EQ(getList<AudioObjectID>(kPlugIn, FourCC("ownd")), (List{kMic, kFeed}));
  EXPECT_EQ(getList<AudioObjectID>(kMic, FourCC("akin")), (List{kMic}));
  EXPECT_EQ(getList<AudioObjectID>(kFeed, FourCC("akin")), (List{kFeed}));
  struct Case {
    AudioObjectID device;
    UInt32 scope;
    List streams;
  };
  // The global scope returns the device's stream, and so does the scope matching its direction;
  // the opposite scope gives an empty list.
  const Case cases[] = {
      {kMic, kGlobal, {kMicStream}}, {kMic, kInput, {kMicStream}},   {kMic, kOutput, {}},
      {kFeed, kGlobal, {kFeedStream}}, {kFeed, kOutput, {kFeedStream}}, {kFeed, kInput, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getList<AudioObjectID>(c.device, FourCC("stm#"), c.scope), c.streams) << c.device << fourCC(c.scope);
    // The owned objects equal the streams in each scope, since the devices have no controls, as
    // the ctrl check below confirms.
    EXPECT_EQ(getList<AudioObjectID>(c.device, FourCC("ownd"), c.scope), c.streams) << c.device << fourCC(c.scope);
  }
  for (AudioObjectID object : {kMic, kFeed}) EXPECT_EQ(getList<AudioObjectID>(object, FourCC("ctrl")), List{});
  for (AudioObjectID object : {kMicStream, kFeedStream}) EXPECT_EQ(getList<AudioObjectID>(object, FourCC("ownd")), List{});
}

TEST_F(Properties, RatesFormatsAndLayout) {
  for (AudioObjectID device : {kMic, kFeed}) {
    EXPECT_EQ(rate(device), 48000.0);
    const auto ranges = getList<AudioValueRange>(device, FourCC("nsr#"));
    // Fatal, because the loop below indexes seven entries.
    ASSERT_EQ(ranges.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
      // Minimum and maximum are the same in each range, so the list offers separate rates and no
      // values in between.
      EXPECT_EQ(ranges[i].mMinimum, kRates[i]);
      EXPECT_EQ(ranges[i].mMaximum, kRates[i]);
    }
    // Left and right both map to channel 1, the only channel these devices have.
    const auto stereo = get<std::array<UInt32, 2>>(device, FourCC("dch2"));
    EXPECT_EQ(stereo, (std::array<UInt32, 2>{1, 1}));
    const auto layout = get<AudioChannelLayout>(device, FourCC("srnd"));
    // Three four-byte header fields and one description of 20 bytes (label, flags, three
    // coordinates) make 32. The short-buffer test relies on this size when it expects 31 bytes to
    // be refused.
    static_assert(sizeof(layout) == 32);
    EXPECT_EQ(layout.mChannelLayoutTag, 0u);
    EXPECT_EQ(layout.mChannelBitmap, 0u);
    EXPECT_EQ(layout.mNumberChannelDescriptions, 1u);
    EXPECT_EQ(layout.mChannelDescriptions[0].mChannelLabel, 42u);
    EXPECT_EQ(layout.mChannelDescriptions[0].mChannelFlags, 0u);
    for (float coordinate : layout.mChannelDescriptions[0].mCoordinates) EXPECT_EQ(coordinate, 0.0f);
  }
  // The size fields depend on each other: one channel of 32 bits makes 4 bytes per frame, and with
  // one frame per packet a packet has the same 4 bytes.
  auto expectFormat = [](const AudioStreamBasicDescription& f, Float64 rate) {
    EXPECT_EQ(f.mSampleRate, rate);
    EXPECT_EQ(f.mFormatID, FourCC("lpcm"));
    EXPECT_EQ(f.mFormatFlags, 9u);
    EXPECT_EQ(f.mBytesPerPacket, 4u);
    EXPECT_EQ(f.mFramesPerPacket, 1u);
    EXPECT_EQ(f.mBytesPerFrame, 4u);
    EXPECT_EQ(f.mChannelsPerFrame, 1u);
    EXPECT_EQ(f.mBitsPerChannel, 32u);
    EXPECT_EQ(f.mReserved, 0u);
  };
  for (AudioObjectID stream : {kMicStream, kFeedStream}) {
    // The virtual and the physical format must be identical; the stream does no conversion between
    // them.
    for (UInt32 selector : {FourCC("sfmt"), FourCC("pft ")}) expectFormat(get<AudioStreamBasicDescription>(stream, selector), 48000);
    // Each entry states its rate twice, in the format and as a range of a single value, and both
    // must agree with kRates at the same index.
    for (UInt32 selector : {FourCC("sfma"), FourCC("pfta")}) {
      const auto formats = getList<AudioStreamRangedDescription>(stream, selector);
      ASSERT_EQ(formats.size(), 7u);
      for (size_t i = 0; i < 7; ++i) {
        expectFormat(formats[i].mFormat, kRates[i]);
        EXPECT_EQ(formats[i].mSampleRateRange.mMinimum, kRates[i]);
        EXPECT_EQ(formats[i].mSampleRateRange.mMaximum, kRates[i]);
      }
    }
  }
}

// Lists return as many whole entries as fit; nothing is written past the buffer.
TEST_F(Properties, ShortBuffersTruncateListsAndRejectValues) {
  struct Case {
    AudioObjectID object;
    UInt32 selector;
    UInt32 bufferSize;
    OSStatus status;
    UInt32 produced;
  };
  // A range takes 16 bytes, so 60 bytes hold three of them, 48 bytes, and 15 hold none. A ranged
  // format takes 56, so 120 bytes hold two, 112 bytes, and 55 hold none. An object id takes 4, so
  // 7 bytes hold one. A list that doesn't fit still succeeds, even with no entries, whereas a
  // single value, a string or a layout is refused as soon as one byte is missing.
  const Case cases[] = {
      {kMic, FourCC("nsr#"), 48, 0, 48},
      {kFeed, FourCC("nsr#"), 60, 0, 48},
      {kMic, FourCC("nsr#"), 15, 0, 0},
      {kFeedStream, FourCC("sfma"), 120, 0, 112},
      {kMicStream, FourCC("pfta"), 55, 0, 0},
      {kPlugIn, FourCC("dev#"), 7, 0, 4},
      {kPlugIn, FourCC("dev#"), 3, 0, 0},
      {kMic, FourCC("nsrt"), 7, kAudioHardwareBadPropertySizeError, 0},
      {kMic, FourCC("goin"), 3, kAudioHardwareBadPropertySizeError, 0},
      {kMic, FourCC("lnam"), 7, kAudioHardwareBadPropertySizeError, 0},
      {kFeed, FourCC("srnd"), 31, kAudioHardwareBadPropertySizeError, 0},
      {kFeed, FourCC("dch2"), 4, kAudioHardwareBadPropertySizeError, 0},
      {kMicStream, FourCC("sfmt"), 39, kAudioHardwareBadPropertySizeError, 0},
  };
  for (const auto& c : cases) {
    // The 64 extra bytes are not announced to the driver, and the 0xAB fill makes a write into
    // them visible.
    std::vector<unsigned char> buffer(c.bufferSize + 64, 0xAB);
    UInt32 produced = 0;
    EXPECT_EQ(getData(c.object, propertyAddress(c.selector), c.bufferSize, &produced, buffer.data()), c.status)
        << fourCC(c.selector) << " into " << c.bufferSize;
    EXPECT_EQ(produced, c.produced) << fourCC(c.selector) << " into " << c.bufferSize;
    // After a success the check starts behind the produced bytes, so it also covers the unused
    // tail inside the buffer: 12 bytes for three ranges in 60. After a failure it starts at byte
    // 0, as a refused call may write nothing at all.
    for (size_t i = c.status == 0 ? c.produced : 0; i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], 0xAB) << fourCC(c.selector) << " wrote byte " << i;
  }
  // The three ranges that fit are the first three.
  AudioValueRange ranges[3];
  UInt32 produced = 0;
  ASSERT_EQ(getData(kMic, propertyAddress(FourCC("nsr#")), sizeof ranges, &produced, ranges), 0);
  EXPECT_EQ(ranges[0].mMinimum, 16000);
  EXPECT_EQ(ranges[2].mMaximum, 32000);
}

TEST_F(Properties, StatusCodesForBadCalls) {
  UInt32 size = 0;
  UInt32 value = 0;
  const auto known = propertyAddress(FourCC("clas"));
  struct Case {
    AudioObjectID object;
    UInt32 selector;
    OSStatus status;
  };
  // An unknown object and an unknown property have different status codes. A selector that is
  // valid on one kind of object is still unknown on another: nsrt belongs to devices, so a stream
  // refuses it, and dev# belongs to the plug-in.
  const Case cases[] = {
      {0, FourCC("clas"), kAudioHardwareBadObjectError},
      {6, FourCC("clas"), kAudioHardwareBadObjectError},
      {0xFFFFFFFFu, FourCC("clas"), kAudioHardwareBadObjectError},
      {kPlugIn, FourCC("lnam"), kAudioHardwareUnknownPropertyError},
      {kMic, FourCC("gone"), kAudioHardwareUnknownPropertyError},
      {kFeed, FourCC("xyz!"), kAudioHardwareUnknownPropertyError},
      {kMicStream, FourCC("nsrt"), kAudioHardwareUnknownPropertyError},
      {kFeedStream, FourCC("dev#"), kAudioHardwareUnknownPropertyError},
  };
  for (const auto& c : cases) {
    const auto a = propertyAddress(c.selector);
    // The three entry points must agree about what exists: size and data return the same status,
    // and HasProperty, which has no status to return, says false.
    EXPECT_EQ(getSize(c.object, a, &size), c.status) << c.object << fourCC(c.selector);
    EXPECT_EQ(getData(c.object, a, 4, &size, &value), c.status) << c.object << fourCC(c.selector);
    EXPECT_FALSE(t().HasProperty(driver(), c.object, 0, &a)) << c.object << fourCC(c.selector);
  }
  EXPECT_TRUE(t().HasProperty(driver(), kMic, 0, &known));
  EXPECT_TRUE(t().HasProperty(driver(), kPlugIn, 0, &known));
  // Reading uidd needs a UID as qualifier, but whether the property exists must not depend on one
  // being passed.
  const auto translate = propertyAddress(FourCC("uidd"));
  EXPECT_TRUE(t().HasProperty(driver(), kPlugIn, 0, &translate)) << "known without its qualifier";

  // Null arguments.
  EXPECT_FALSE(t().HasProperty(driver(), kMic, 0, nullptr));
  // Each call leaves out one required pointer with the object and, where given, the selector
  // valid, so the null alone causes the refusal.
  EXPECT_EQ(t().GetPropertyDataSize(driver(), kMic, 0, nullptr, 0, nullptr, &size), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t().GetPropertyDataSize(driver(), kMic, 0, &known, 0, nullptr, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(getData(kMic, known, 4, nullptr, &value), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(getData(kMic, known, 4, &size, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t().GetPropertyData(driver(), kMic, 0, nullptr, 0, nullptr, 4, &size, &value),
            kAudioHardwareIllegalOperationError);
}

TEST_F(Properties, TranslatesDeviceUIDs) {
  struct Case {
    const char* uid;
    AudioObjectID device;
  };
  // Only the exact UID matches: another case, a trailing space, the model UID or the device's name
  // all give object 0. That is a successful answer with four bytes, not an error.
  const Case cases[] = {
      {"LumbrovaskelinMic_UID", kMic}, {"LumbrovaskelinFeed_UID", kFeed}, {"lumbrovaskelinfeed_uid", 0},
      {"LumbrovaskelinFeed_UID ", 0},  {"LumbrovaskelinModel_UID", 0},    {"Ombrelin Feed", 0},
      {"", 0},                         {nullptr, 0},
  };
  const auto translate = propertyAddress(FourCC("uidd"));
  for (const auto& c : cases) {
    // In the null case the qualifier itself is still present and has the right size; only the
    // string reference stored in it is null.
    CFStringRef uid = c.uid ? CFStringCreateWithCString(nullptr, c.uid, kCFStringEncodingUTF8) : nullptr;
    // Starts at a value that is no expected answer, so a result of 0 must have been written by the
    // call.
    AudioObjectID device = 99;
    UInt32 size = 0;
    EXPECT_EQ(getData(kPlugIn, translate, sizeof device, &size, &device, sizeof uid, &uid), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(device, c.device) << (c.uid ? c.uid : "null");
    CFRelease(uid);
  }
  UInt32 size = 0;
  // The size is fixed at one object id and can be asked for without a qualifier.
  EXPECT_EQ(getSize(kPlugIn, translate, &size), 0);
  EXPECT_EQ(size, 4u);
  // The qualifier must be there and hold a whole string reference.
  CFStringRef uid = CFSTR("LumbrovaskelinFeed_UID");
  AudioObjectID device = 99;
  // Three refusals in a row: a qualifier of half a reference, a qualifier size without data, and
  // an output buffer one byte short. The id must still be 99 afterwards, so none of them wrote a
  // result.
  EXPECT_EQ(getData(kPlugIn, translate, 4, &size, &device, 4, &uid), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(getData(kPlugIn, translate, 4, &size, &device, 8, nullptr), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(getData(kPlugIn, translate, 3, &size, &device, 8, &uid), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(device, 99u);
  // Something that is not a string translates to nothing.
  CFUUIDRef notAString = kAudioServerPlugInTypeUUID;
  EXPECT_EQ(getData(kPlugIn, translate, 4, &size, &device, 8, &notAString), 0);
  EXPECT_EQ(device, 0u);
}

TEST_F(Properties, GoinFollowsEachDevicesIOCount) {
  // Reads the property anew on each call, so each check sees the state after the latest start or
  // stop.
  auto running = [&](AudioObjectID device) { return get<UInt32>(device, FourCC("goin")); };
  EXPECT_EQ(running(kMic), 0u);
  ASSERT_EQ(startIO(kMic), 0);
  EXPECT_EQ(running(kMic), 1u);
  EXPECT_EQ(running(kFeed), 0u);
  // The Microphone now has two starts, so the first stop below leaves it running and only the
  // second one ends it.
  ASSERT_EQ(startIO(kMic), 0);
  ASSERT_EQ(startIO(kFeed), 0);
  ASSERT_EQ(stopIO(kMic), 0);
  EXPECT_EQ(running(kMic), 1u) << "one client still runs";
  EXPECT_EQ(running(kFeed), 1u);
  ASSERT_EQ(stopIO(kMic), 0);
  ASSERT_EQ(stopIO(kFeed), 0);
  EXPECT_EQ(running(kMic), 0u);
  EXPECT_EQ(running(kFeed), 0u);
  // Stopping more than was started does not wrap the count.
  ASSERT_EQ(stopIO(kMic), 0);
  ASSERT_EQ(startIO(kMic), 0);
  EXPECT_EQ(running(kMic), 1u);
  ASSERT_EQ(stopIO(kMic), 0);
  EXPECT_EQ(running(kMic), 0u);
}

class Settable : public PlugInTest {};

TEST_F(Settable, OnlyTheRateAndTheStreamFormats) {
  struct Case {
    AudioObjectID object;
    UInt32 selector;
    OSStatus status;
    Boolean settable;
  };
  // A known property that can't be set is a success with the answer 0, while an unknown property
  // or object is an error. The 9 in the error rows is the value the flag starts with, so those
  // calls must leave it untouched.
  const Case cases[] = {
      {kMic, FourCC("nsrt"), 0, 1},         {kFeed, FourCC("nsrt"), 0, 1},
      {kMicStream, FourCC("sfmt"), 0, 1},   {kFeedStream, FourCC("sfmt"), 0, 1},
      {kMicStream, FourCC("pft "), 0, 1},   {kFeedStream, FourCC("pft "), 0, 1},
      {kMic, FourCC("lnam"), 0, 0},         {kFeed, FourCC("nsr#"), 0, 0},
      {kPlugIn, FourCC("dev#"), 0, 0},      {kMicStream, FourCC("sfma"), 0, 0},
      {kMic, FourCC("gone"), kAudioHardwareUnknownPropertyError, 9},
      {9, FourCC("nsrt"), kAudioHardwareBadObjectError, 9},
  };
  for (const auto& c : cases) {
    const auto a = propertyAddress(c.selector);
    Boolean settable = 9;
    EXPECT_EQ(t().IsPropertySettable(driver(), c.object, 0, &a, &settable), c.status) << c.object << fourCC(c.selector);
    EXPECT_EQ(settable, c.settable) << c.object << fourCC(c.selector);
  }
  Boolean settable;
  const auto a = propertyAddress(FourCC("nsrt"));
  // The address and the result pointer are both required; each is left out in turn.
  EXPECT_EQ(t().IsPropertySettable(driver(), kMic, 0, nullptr, &settable), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t().IsPropertySettable(driver(), kMic, 0, &a, nullptr), kAudioHardwareIllegalOperationError);
}

// The one format the streams accept, at a rate of choice. The values are positional and follow the
// field order of AudioStreamBasicDescription: 4 bytes per packet, 1 frame per packet, 4 bytes per
// frame, 1 channel, 32 bits. The tests change fields of it to get formats that must be refused.
AudioStreamBasicDescription floatMono(Float64 rate) {
  return {rate, FourCC("lpcm"), 9, 4, 1, 4, 1, 32, 0};
}

TEST_F(Settable, BadValuesAreRefusedAndRequestNothing) {
  // The second value is the current rate. Setting it succeeds but must not file a request, as
  // there is nothing to change.
  const Float64 unsupported = 22050, equal = 48000;
  // Names a supported rate, so the size of four bytes is the only reason to refuse it.
  const UInt32 shortValue = 44100;
  // Consistent 16-bit packed integer audio at a supported rate, so it is refused for its sample
  // type and not for contradictory sizes.
  AudioStreamBasicDescription int16 = floatMono(44100);
  int16.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  int16.mBitsPerChannel = 16;
  int16.mBytesPerFrame = int16.mBytesPerPacket = 2;
  AudioStreamBasicDescription stereo = floatMono(44100);
  stereo.mChannelsPerFrame = 2;
  AudioStreamBasicDescription compressed = floatMono(44100);
  compressed.mFormatID = FourCC("aac ");
  AudioStreamBasicDescription float64 = floatMono(44100);
  float64.mBitsPerChannel = 64;
  // Both have an acceptable layout and differ only in rate: one is not supported, the other is the
  // current rate.
  const AudioStreamBasicDescription atUnsupported = floatMono(22050), atEqual = floatMono(48000);
  struct Case {
    AudioObjectID object;
    UInt32 selector;
    UInt32 size;
    const void* data;
    OSStatus status;
  };
  // The expected codes show the order of the checks. An unsupported rate with a size of 16 gives
  // the size error, so the size is tested before the value; the data holds only 8 bytes, so
  // reading 16 would run past it. A bad layout gives the unsupported format error, but a good
  // layout at a bad rate gives the illegal operation error, the same as a bad nsrt. A read-only
  // property gives the unsupported operation error, while one the object lacks stays unknown.
  const Case cases[] = {
      {kMic, FourCC("nsrt"), 8, &unsupported, kAudioHardwareIllegalOperationError},
      {kMic, FourCC("nsrt"), 4, &shortValue, kAudioHardwareBadPropertySizeError},
      {kFeed, FourCC("nsrt"), 16, &unsupported, kAudioHardwareBadPropertySizeError},
      {kFeed, FourCC("nsrt"), 8, &equal, 0},
      {kFeedStream, FourCC("sfmt"), 40, &int16, kAudioDeviceUnsupportedFormatError},
      {kMicStream, FourCC("pft "), 40, &stereo, kAudioDeviceUnsupportedFormatError},
      {kMicStream, FourCC("sfmt"), 40, &compressed, kAudioDeviceUnsupportedFormatError},
      {kFeedStream, FourCC("pft "), 40, &float64, kAudioDeviceUnsupportedFormatError},
      {kFeedStream, FourCC("sfmt"), 40, &atUnsupported, kAudioHardwareIllegalOperationError},
      {kMicStream, FourCC("sfmt"), 39, &atEqual, kAudioHardwareBadPropertySizeError},
      {kMicStream, FourCC("sfmt"), 40, &atEqual, 0},
      {kMic, FourCC("lnam"), 8, &equal, kAudioHardwareUnsupportedOperationError},
      {kPlugIn, FourCC("dev#"), 8, &equal, kAudioHardwareUnsupportedOperationError},
      {kMicStream, FourCC("nsrt"), 8, &equal, kAudioHardwareUnknownPropertyError},
      {kMic, FourCC("gone"), 8, &equal, kAudioHardwareUnknownPropertyError},
      {12, FourCC("nsrt"), 8, &equal, kAudioHardwareBadObjectError},
      {kMic, FourCC("nsrt"), 8, nullptr, kAudioHardwareIllegalOperationError},
  };
  for (const auto& c : cases)
    EXPECT_EQ(setData(c.object, propertyAddress(c.selector), c.size, c.data), c.status)
        << c.object << fourCC(c.selector);
  EXPECT_EQ(t().SetPropertyData(driver(), kMic, 0, nullptr, 0, nullptr, 8, &equal), kAudioHardwareIllegalOperationError);
  // Covers the whole table, including the two rows that succeed because they ask for the rate
  // already in use.
  EXPECT_TRUE(host.requests.empty());
  EXPECT_EQ(rate(), 48000.0);
}

TEST_F(Settable, NewRateIsRequestedForBothDevicesAndAppliedByTheChange) {
  const Float64 requested = 44100;
  ASSERT_EQ(setData(kMic, propertyAddress(FourCC("nsrt")), 8, &requested), 0);
  // One set call files a request for each device, the Microphone first, whichever device it was
  // made on.
  ASSERT_EQ(host.requests.size(), 2u);
  EXPECT_EQ(host.requests[0].device, kMic);
  EXPECT_EQ(host.requests[1].device, kFeed);
  for (const auto& r : host.requests) {
    // The rate travels in the action as whole Hz and the info pointer stays null, so there is
    // nothing to allocate or free between request and change.
    EXPECT_EQ(r.action, 44100u);
    EXPECT_EQ(r.info, nullptr);
  }
  EXPECT_EQ(rate(kMic), 48000.0) << "nothing changes before the host performs the change";

  // Passes the recorded action back as the host would. This one call, made for the Microphone,
  // must already change both devices and both streams.
  ASSERT_EQ(t().PerformDeviceConfigurationChange(driver(), host.requests[0].device, host.requests[0].action, nullptr), 0);
  for (AudioObjectID device : {kMic, kFeed}) EXPECT_EQ(rate(device), 44100.0);
  for (AudioObjectID stream : {kMicStream, kFeedStream}) {
    EXPECT_EQ(get<AudioStreamBasicDescription>(stream, FourCC("sfmt")).mSampleRate, 44100.0);
    EXPECT_EQ(get<AudioStreamBasicDescription>(stream, FourCC("pft ")).mSampleRate, 44100.0);
  }
  // The second request arrives when the rate is already 44100; it has to succeed and leave the
  // rate as it is.
  ASSERT_EQ(t().PerformDeviceConfigurationChange(driver(), host.requests[1].device, host.requests[1].action, nullptr), 0);
  EXPECT_EQ(rate(kMic), 44100.0);
}

TEST_F(Settable, StreamFormatAsksForItsRateAndEitherDeviceChangesBoth) {
  const AudioStreamBasicDescription format = floatMono(16000);
  // Set on the Feed's stream with the physical format, it takes the same path as nsrt: only the
  // rate in the format leads to a request, again for both devices.
  ASSERT_EQ(setData(kFeedStream, propertyAddress(FourCC("pft ")), 40, &format), 0);
  ASSERT_EQ(host.requests.size(), 2u);
  EXPECT_EQ(host.requests[0].action, 16000u);
  EXPECT_EQ(host.requests[1].action, 16000u);
  // Performed for the Feed alone, yet the Microphone must follow.
  ASSERT_EQ(t().PerformDeviceConfigurationChange(driver(), kFeed, 16000, nullptr), 0);
  EXPECT_EQ(rate(kMic), 16000.0);
  EXPECT_EQ(rate(kFeed), 16000.0);
  // Every supported rate can be performed; others cannot.
  for (Float64 r : kRates) {
    EXPECT_EQ(t().PerformDeviceConfigurationChange(driver(), kMic, UInt64(r), nullptr), 0);
    EXPECT_EQ(rate(kFeed), r);
  }
  // Includes a value one below a supported rate, so a near match is not enough, and the largest
  // 64-bit value, which must not turn into a valid rate when converted.
  for (UInt64 bad : {0ull, 22050ull, 44099ull, 192000ull, ~0ull})
    EXPECT_EQ(t().PerformDeviceConfigurationChange(driver(), kMic, bad, nullptr), kAudioHardwareIllegalOperationError);
  // The last rate set by the loop above; the refused actions have not changed it.
  EXPECT_EQ(rate(kMic), 96000.0);
}

TEST_F(Settable, HostRefusingBothRequestsIsReported) {
  host.answer = kAudioHardwareNotRunningError;
  const Float64 requested = 32000;
  // The caller gets the host's own status code, not a general error of the driver.
  EXPECT_EQ(setData(kMic, propertyAddress(FourCC("nsrt")), 8, &requested), kAudioHardwareNotRunningError);
  // Both requests are made even though the first was refused.
  EXPECT_EQ(host.requests.size(), 2u);
  EXPECT_EQ(rate(), 48000.0);
}

TEST_F(Settable, WithoutAHostTheRequestIsSkipped) {
  // Initializing again with a null host replaces the one the driver had, so there is no one to
  // send a request to.
  ASSERT_EQ(t().Initialize(driver(), nullptr), 0);
  const Float64 requested = 32000;
  // Reports success although the rate stays at 48000, because without a host no change is ever
  // performed.
  EXPECT_EQ(setData(kMic, propertyAddress(FourCC("nsrt")), 8, &requested), 0);
  EXPECT_TRUE(host.requests.empty());
  EXPECT_EQ(rate(), 48000.0);
}

}  // namespace
