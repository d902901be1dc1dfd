// The node the audio server publishes for the plug-in's microphone belongs to
// PipeWire: it stays through a restart of our server (our feed links to it
// again) and goes when the plug-in goes, as an uninstalled driver's devices
// do. Against a private session; each test in its own process.
#include <gtest/gtest.h>

#include <filesystem>

#include "CoreAudio/AudioServer.h"
#include "HalTestSupport.h"
#include "PipeWireSession.h"

using namespace hal_test;
using pipewire_session::Session;
using pipewire_session::waitFor;

namespace {

constexpr const char* kMicrophoneUID = "LumbrovaskelinMic_UID";

TEST(PipeWirePublishedNode, StaysThroughAServerRestartAndGoesWithThePlugIn) {
  TempFolder hal;
  useHalFolder(hal.path());
  Session session;
  ASSERT_TRUE(session.start()) << session.why();
  std::filesystem::create_directory_symlink(OMBRELIN_PLUGIN_BUNDLE, hal.path() / "OmbrelinMic.driver");
  hal::AudioServer& server = hal::AudioServer::shared();
  ASSERT_STREQ(server.backendName(), "pipewire");
  const std::string feed = std::string(kMicrophoneUID) + ".feed";
  ASSERT_TRUE(waitFor([&] { return session.hasNode(kMicrophoneUID) && session.hasNode(feed); }, 10000));

  server.restart();  // the plug-in still there
  EXPECT_TRUE(session.hasNode(kMicrophoneUID)) << "never withdrawn from the graph";
  EXPECT_TRUE(waitFor([&] { return session.hasNode(feed); }, 10000)) << "fed again";

  std::filesystem::remove(hal.path() / "OmbrelinMic.driver");
  server.restart();
  EXPECT_TRUE(waitFor([&] { return !session.hasNode(kMicrophoneUID); }, 10000)) << "gone with the plug-in";
  EXPECT_FALSE(session.hasNode(feed));
}

}  // namespace
