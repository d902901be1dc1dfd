#pragma once
// What the plug-in and the application agree on about the plug-in's devices:
// their persistent UIDs, the names the audio server shows and the maker. The
// plug-in answers with these strings; the application finds the devices by
// them. Header-only and free of any platform type, so both sides include it
// without linking each other.

namespace ombrelin_mic {

inline constexpr char kManufacturer[] = "Ombrelin";
// The virtual microphone call applications record from.
inline constexpr char kMicrophoneName[] = "Ombrelin Microphone";
// The hidden output the application plays the disguised voice into.
inline constexpr char kFeedName[] = "Ombrelin Feed";
inline constexpr char kMicrophoneUID[] = "LumbrovaskelinMic_UID";
inline constexpr char kFeedUID[] = "LumbrovaskelinFeed_UID";
inline constexpr char kModelUID[] = "LumbrovaskelinModel_UID";

}  // namespace ombrelin_mic
