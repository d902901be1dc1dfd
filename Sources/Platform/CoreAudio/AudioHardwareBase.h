/*
 * Defines the vocabulary with which clients and plug-ins name audio objects and their properties.
 * A property is reached by an object id plus an address of selector, scope and element, and a call
 * reports its outcome as an OSStatus. The enums are unscoped with fixed 32-bit types, so their
 * constants go straight into those fields, but the compiler does not notice a constant from the
 * wrong group. Some codes occur in several groups, so a code has a meaning only together with the
 * kind of object or field it is used for.
 */
#pragma once
// Our own declarations of the audio object model shared by the audio-server
// plug-in interface and the HAL client calls: object ids, property addresses,
// selectors, scopes, classes and status codes, each as its four-character code.
#include "CoreAudio/CoreAudioTypes.h"

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// Names one property of an object. AVAudioPlayer, for example, reads the default output device
// with {kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
// kAudioObjectPropertyElementMain} on the system object.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};
// Three 4-byte fields, 3 * 4 = 12, with no padding. Addresses are also passed as arrays, to
// listener blocks for example, so both sides must agree on the size.
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

// Status codes.
enum : OSStatus {
  // Test for failure by comparing with this value, not with < 0: the error codes are made of ASCII
  // characters and so are positive as signed numbers.
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = OSStatus(FourCC("stop")),
  kAudioHardwareUnspecifiedError = OSStatus(FourCC("what")),
  kAudioHardwareUnknownPropertyError = OSStatus(FourCC("who?")),
  kAudioHardwareBadPropertySizeError = OSStatus(FourCC("!siz")),
  // Returned by the calls in AudioHardware.cpp when they are made on an IO thread.
  kAudioHardwareIllegalOperationError = OSStatus(FourCC("nope")),
  kAudioHardwareBadObjectError = OSStatus(FourCC("!obj")),
  kAudioHardwareBadDeviceError = OSStatus(FourCC("!dev")),
  kAudioHardwareBadStreamError = OSStatus(FourCC("!str")),
  // Returned, among other uses, when an IO proc is created with a dispatch queue, as only a null
  // queue is supported there.
  kAudioHardwareUnsupportedOperationError = OSStatus(FourCC("unop")),
  kAudioHardwareNotReadyError = OSStatus(FourCC("nrdy")),
  kAudioDeviceUnsupportedFormatError = OSStatus(FourCC("!dat")),
  kAudioDevicePermissionsError = OSStatus(FourCC("!hog")),
};

// Well-known objects.
enum : AudioObjectID {
  // Zero stands for no object, so a read that succeeds can still yield it; AVAudioPlayer treats
  // such a default device as none at all.
  kAudioObjectUnknown = 0,
  // The one object whose id is known beforehand; devices, plug-ins and boxes are found by reading
  // its properties.
  kAudioObjectSystemObject = 1,
};

// Scopes and elements.
enum : UInt32 {
  kAudioObjectPropertyScopeGlobal = FourCC("glob"),
  kAudioObjectPropertyScopeInput = FourCC("inpt"),
  kAudioObjectPropertyScopeOutput = FourCC("outp"),
  kAudioObjectPropertyScopePlayThrough = FourCC("ptru"),
  // Wildcards are for matching, as in a listener's address, and do not name a scope that holds a
  // value.
  kAudioObjectPropertyScopeWildcard = FourCC("****"),
  kAudioObjectPropertyElementMain = 0,
  // An older name for the same value, so the two cannot both be case labels in one switch.
  kAudioObjectPropertyElementMaster = kAudioObjectPropertyElementMain,
  // Elements are plain numbers starting from 0 for the main one, so the wildcard is the largest
  // 32-bit value rather than a character code.
  kAudioObjectPropertyElementWildcard = 0xFFFFFFFFu,
  // Has the same value as the scope and class wildcards; the field it stands in decides what it
  // matches.
  kAudioObjectPropertySelectorWildcard = FourCC("****"),
  kAudioObjectClassIDWildcard = FourCC("****"),
};

// Classes.
enum : AudioClassID {
  kAudioObjectClassID = FourCC("aobj"),
  kAudioSystemObjectClassID = FourCC("asys"),
  kAudioPlugInClassID = FourCC("aplg"),
  kAudioTransportManagerClassID = FourCC("trpm"),
  kAudioBoxClassID = FourCC("abox"),
  kAudioDeviceClassID = FourCC("adev"),
  kAudioStreamClassID = FourCC("astr"),
  kAudioControlClassID = FourCC("actl"),
};

// Properties of every object.
enum : AudioObjectPropertySelector {
  // Lets a client that does not know an object's specific class fall back on the more general one.
  kAudioObjectPropertyBaseClass = FourCC("bcls"),
  kAudioObjectPropertyClass = FourCC("clas"),
  kAudioObjectPropertyOwner = FourCC("stdv"),
  kAudioObjectPropertyName = FourCC("lnam"),
  kAudioObjectPropertyModelName = FourCC("lmod"),
  kAudioObjectPropertyManufacturer = FourCC("lmak"),
  kAudioObjectPropertyElementName = FourCC("lchn"),
  // The opposite direction of kAudioObjectPropertyOwner: one leads up to the single owner, the
  // other down to a list of ids. A '#' marks many list selectors, but not this one or 'ctrl', so
  // don't rely on it to tell lists apart.
  kAudioObjectPropertyOwnedObjects = FourCC("ownd"),
  kAudioObjectPropertyIdentify = FourCC("iden"),
  kAudioObjectPropertySerialNumber = FourCC("snum"),
  kAudioObjectPropertyFirmwareVersion = FourCC("fwvr"),
  kAudioObjectPropertyCustomPropertyInfoList = FourCC("cust"),
  kAudioObjectPropertyControlList = FourCC("ctrl"),
};

// Properties of the system object (HAL client side).
enum : AudioObjectPropertySelector {
  kAudioHardwarePropertyDevices = FourCC("dev#"),
  // The trailing space is part of the code, which needs four characters; 'uid ', 'pft ', 'pci '
  // and 'usb ' are padded in the same way.
  kAudioHardwarePropertyDefaultInputDevice = FourCC("dIn "),
  kAudioHardwarePropertyDefaultOutputDevice = FourCC("dOut"),
  kAudioHardwarePropertyDefaultSystemOutputDevice = FourCC("sOut"),
  // The UID to look up is passed as the qualifier, and the value that comes back is an object id.
  kAudioHardwarePropertyTranslateUIDToDevice = FourCC("uidd"),
  kAudioHardwarePropertyPlugInList = FourCC("plg#"),
  kAudioHardwarePropertyTranslateBundleIDToPlugIn = FourCC("bidp"),
  kAudioHardwarePropertyBoxList = FourCC("box#"),
  kAudioHardwarePropertyServiceRestarted = FourCC("srst"),
  kAudioHardwarePropertyIsInitingOrExiting = FourCC("inot"),
};

// Properties of a plug-in object.
enum : AudioObjectPropertySelector {
  kAudioPlugInPropertyBundleID = FourCC("piid"),
  // Shares 'dev#' with kAudioHardwarePropertyDevices, as 'uidd' and 'box#' are shared below. A
  // handler must look at the object first and the selector second.
  kAudioPlugInPropertyDeviceList = FourCC("dev#"),
  kAudioPlugInPropertyTranslateUIDToDevice = FourCC("uidd"),
  kAudioPlugInPropertyBoxList = FourCC("box#"),
  kAudioPlugInPropertyTranslateUIDToBox = FourCC("uidb"),
  kAudioPlugInPropertyClockDeviceList = FourCC("clk#"),
  kAudioPlugInPropertyTranslateUIDToClockDevice = FourCC("uidc"),
  kAudioPlugInPropertyResourceBundle = FourCC("rsrc"),
};

// Properties of a device.
enum : AudioObjectPropertySelector {
  kAudioDevicePropertyConfigurationApplication = FourCC("capp"),
  // The UID is what to store in settings, since object ids are handed out at run time and may
  // differ in the next session.
  kAudioDevicePropertyDeviceUID = FourCC("uid "),
  kAudioDevicePropertyModelUID = FourCC("muid"),
  kAudioDevicePropertyTransportType = FourCC("tran"),
  kAudioDevicePropertyRelatedDevices = FourCC("akin"),
  kAudioDevicePropertyClockDomain = FourCC("clkd"),
  kAudioDevicePropertyDeviceIsAlive = FourCC("livn"),
  // 'goin' and 'gone' on the next line are easy to mix up when codes are printed in a log.
  kAudioDevicePropertyDeviceIsRunning = FourCC("goin"),
  kAudioDevicePropertyDeviceIsRunningSomewhere = FourCC("gone"),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = FourCC("dflt"),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = FourCC("sflt"),
  // Same code as kAudioStreamPropertyLatency; device and stream each report their own share, and a
  // total needs both.
  kAudioDevicePropertyLatency = FourCC("ltnc"),
  kAudioDevicePropertyStreams = FourCC("stm#"),
  kAudioDevicePropertySafetyOffset = FourCC("saft"),
  // A 64-bit float, in frames per second. AVAudioPlayer decodes its file at this rate so that the
  // IO block has nothing to convert.
  kAudioDevicePropertyNominalSampleRate = FourCC("nsrt"),
  kAudioDevicePropertyAvailableNominalSampleRates = FourCC("nsr#"),
  kAudioDevicePropertyActualSampleRate = FourCC("asrt"),
  kAudioDevicePropertyIcon = FourCC("icon"),
  kAudioDevicePropertyIsHidden = FourCC("hidn"),
  kAudioDevicePropertyPreferredChannelsForStereo = FourCC("dch2"),
  kAudioDevicePropertyPreferredChannelLayout = FourCC("srnd"),
  kAudioDevicePropertyZeroTimeStampPeriod = FourCC("ring"),
  kAudioDevicePropertyClockAlgorithm = FourCC("clok"),
  kAudioDevicePropertyClockIsStable = FourCC("cstb"),
  kAudioDevicePropertyPlugIn = FourCC("plug"),
  // Counted in frames, not bytes: 512 frames of interleaved stereo float take 512 * 2 * 4 = 4096
  // bytes.
  kAudioDevicePropertyBufferFrameSize = FourCC("fsiz"),
  kAudioDevicePropertyBufferFrameSizeRange = FourCC("fsz#"),
  kAudioDevicePropertyUsesVariableBufferFrameSizes = FourCC("vfsz"),
  kAudioDevicePropertyStreamConfiguration = FourCC("slay"),
  // Same code as kAudioStreamPropertyVirtualFormat, so the kind of object asked decides whose
  // format is meant.
  kAudioDevicePropertyStreamFormat = FourCC("sfmt"),
  kAudioDevicePropertyDataSource = FourCC("ssrc"),
  kAudioDevicePropertyDataSources = FourCC("ssc#"),
  kAudioDevicePropertyDataSourceNameForIDCFString = FourCC("lscn"),
  // Exclusive use of the device by one process; kAudioDevicePermissionsError is the matching
  // status code.
  kAudioDevicePropertyHogMode = FourCC("oink"),
  kAudioDevicePropertyIOStoppedAbnormally = FourCC("stpd"),
  kAudioDevicePropertyProcessorOverload = FourCC("over"),
  kAudioDevicePropertyDeviceHasChanged = FourCC("diff"),
  kAudioDevicePropertyJackIsConnected = FourCC("jack"),
};

// Properties of a stream.
enum : AudioObjectPropertySelector {
  kAudioStreamPropertyIsActive = FourCC("sact"),
  kAudioStreamPropertyDirection = FourCC("sdir"),
  kAudioStreamPropertyTerminalType = FourCC("term"),
  kAudioStreamPropertyStartingChannel = FourCC("schn"),
  kAudioStreamPropertyLatency = FourCC("ltnc"),
  // The virtual format is the one IO blocks see, while the physical format below is the one the
  // hardware side uses; the two can differ.
  kAudioStreamPropertyVirtualFormat = FourCC("sfmt"),
  kAudioStreamPropertyAvailableVirtualFormats = FourCC("sfma"),
  kAudioStreamPropertyPhysicalFormat = FourCC("pft "),
  kAudioStreamPropertyAvailablePhysicalFormats = FourCC("pfta"),
};

// Transport types ('tran').
enum : UInt32 {
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = FourCC("bltn"),
  kAudioDeviceTransportTypeAggregate = FourCC("grup"),
  kAudioDeviceTransportTypeVirtual = FourCC("virt"),
  kAudioDeviceTransportTypePCI = FourCC("pci "),
  kAudioDeviceTransportTypeUSB = FourCC("usb "),
  // Four digit characters, not the number 1394.
  kAudioDeviceTransportTypeFireWire = FourCC("1394"),
  kAudioDeviceTransportTypeBluetooth = FourCC("blue"),
  kAudioDeviceTransportTypeBluetoothLE = FourCC("blea"),
  kAudioDeviceTransportTypeHDMI = FourCC("hdmi"),
  kAudioDeviceTransportTypeDisplayPort = FourCC("dprt"),
  kAudioDeviceTransportTypeAirPlay = FourCC("airp"),
  kAudioDeviceTransportTypeAVB = FourCC("eavb"),
  kAudioDeviceTransportTypeThunderbolt = FourCC("thun"),
  kAudioDeviceTransportTypeContinuityCaptureWired = FourCC("ccwd"),
  kAudioDeviceTransportTypeContinuityCaptureWireless = FourCC("ccwl"),
};

// Stream terminal types ('term') and directions ('sdir').
enum : UInt32 {
  kAudioStreamTerminalTypeUnknown = 0,
  kAudioStreamTerminalTypeLine = FourCC("line"),
  kAudioStreamTerminalTypeDigitalAudioInterface = FourCC("spdf"),
  kAudioStreamTerminalTypeSpeaker = FourCC("spkr"),
  kAudioStreamTerminalTypeHeadphones = FourCC("hdph"),
  kAudioStreamTerminalTypeMicrophone = FourCC("micr"),
  // 'hdmi' and 'dprt' are also transport types. The values are equal, but they answer different
  // properties, one of a stream and one of a device.
  kAudioStreamTerminalTypeHDMI = FourCC("hdmi"),
  kAudioStreamTerminalTypeDisplayPort = FourCC("dprt"),
  // Zero is a real answer here, so a variable left at 0 by a failed read looks like an output
  // stream; check the status first.
  kAudioStreamDirectionOutput = 0,
  kAudioStreamDirectionInput = 1,
};
