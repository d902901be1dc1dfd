#include "CoreAudio/PipeWireBackend.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/param.h>
#include <spa/param/route.h>
#include <spa/pod/parser.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "CoreAudio/AudioServer.h"
#include "CoreAudio/PipeWireDevices.h"
#include "CoreAudio/PipeWireMetadata.h"
#include "CoreAudio/PipeWireSource.h"
#include "CoreFoundation/CFString.h"
#include "Log/Log.h"

namespace hal {

namespace {

// How often a lost daemon is looked for again.
constexpr int kReconnectMs = 500;
// How long the server's start waits for the first list of devices.
constexpr int kFirstListMs = 3000;
// Registry changes within this time reach the server as one update.
constexpr int kSyncDelayMs = 20;
// The client id our published node uses for the plug-in device's IO counts.
constexpr UInt32 kPublisherClient = 0x7075'6200;
// The media class of the node we publish: a source that takes a playback
// link in, so that we can play into it and it stays when we are gone.
constexpr const char* kPublishedClass = "Audio/Source/Virtual";
// How long a link the daemon refused waits before it is asked for again.
constexpr int kRelinkMs = 500;

PipeWireProps toProps(const spa_dict* dict) {
  PipeWireProps props;
  if (dict == nullptr) return props;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key != nullptr && item->value != nullptr) props[item->key] = item->value;
  }
  return props;
}

std::string stringProperty(ServerDevice& d, AudioObjectPropertySelector selector) {
  CFStringRef s = nullptr;
  UInt32 size = sizeof(s);
  AudioObjectPropertyAddress a = propertyAddress(selector);
  if (d.getPropertyData(d.id(), a, 0, nullptr, &size, &s) != kAudioHardwareNoError || s == nullptr) return {};
  const char* text = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
  std::string out = text != nullptr ? text : "";
  CFRelease(s);
  return out;
}

}  // namespace

struct PipeWireBackend::Impl {
  // A registry object we follow: a device node, a card, or a metadata object.
  struct Bound {
    Impl* owner = nullptr;
    uint32_t id = 0;
    enum class Kind { Node, Card, Metadata } kind = Kind::Node;
    std::string metadataName;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
  };

  // What the loop thread learnt, read by the server's jobs (under infoLock).
  struct Info {
    std::map<uint32_t, PipeWireProps> nodes;  // device nodes, full properties
    std::map<uint32_t, PipeWireProps> cards;
    std::map<uint32_t, std::map<int32_t, PipeWireRoute>> routes;  // per card, output routes by card device
    std::map<uint32_t, std::string> nodeNames;                   // every node, from the registry
    PipeWireGraph graph;
    std::string defaultSource, defaultSink;
    std::vector<std::string> reserved;  // UIDs of the plug-in devices we would publish
  };

  // A proxy of an object we asked the daemon to make (our node, our link).
  struct Request {
    Impl* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool failed = false;  // loop lock
    bool seen = false;    // it has been in the registry
    ~Request() {
      if (proxy != nullptr) {
        spa_hook_remove(&listener);
        pw_proxy_destroy(proxy);
      }
    }
  };

  // A plug-in device to publish.
  struct Candidate {
    std::shared_ptr<ServerDevice> device;
    std::string uid, name;
    Float64 rate = 48000;
    std::unique_ptr<Request> nodeRequest;  // while no node of the UID is in the graph
    std::unique_ptr<PipeWireSource> source;
    std::unique_ptr<Request> link;  // from the source's port to the node's
    bool toldForeign = false;
    bool reading = false;  // some other client links to the node's output
    // Readers linked to the node that we have asked the session manager to
    // keep on it, while they stay linked.
    std::set<uint32_t> kept;
    AudioObjectPropertyListenerBlock rateWatch;  // the feed follows the device's rate
  };

  // The graph as far as publishing needs it (loop thread only).
  struct GraphNode {
    std::string name, mediaClass;
  };
  struct GraphPort {
    uint32_t node = SPA_ID_INVALID;
    bool output = false;
  };
  struct GraphLink {
    uint32_t outputNode = SPA_ID_INVALID, inputNode = SPA_ID_INVALID;
  };

  explicit Impl(AudioServer& s) : server(s) {}

  AudioServer& server;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  PipeWireConnection connection;  // core changes under the loop lock
  spa_hook coreListener{};
  pw_registry* registry = nullptr;
  spa_hook registryListener{};
  std::map<uint32_t, std::unique_ptr<Bound>> bound;  // loop lock
  std::vector<Candidate> candidates;                  // loop lock
  std::map<uint32_t, GraphNode> graphNodes;           // loop lock, as are the three below
  std::map<uint32_t, GraphPort> graphPorts;
  std::map<uint32_t, GraphLink> graphLinks;
  std::set<uint32_t> ownFeeds;  // node ids our feed streams had, until they leave the graph
  // The session manager's "default" metadata, and the targets each stream
  // node has there.
  struct StreamTarget {
    std::string node, object;  // target.node, target.object
  };
  pw_metadata* defaultMetadata = nullptr;
  std::map<uint32_t, StreamTarget> streamTargets;
  // UIDs published since the start (kept across a withdraw), and those whose
  // plug-in went: their nodes are destroyed, as uninstalling a driver takes
  // its devices away.
  std::set<std::string> publishedUIDs, goneUIDs;
  int syncSeq = -1;
  int syncRounds = 0;
  // The registry, and the first properties of what we bound from it, have
  // been read since connecting.
  std::atomic<bool> synced{false};
  // The first device update after connecting has reached the server.
  std::mutex readyLock;
  std::condition_variable readyChanged;
  bool ready = false;
  std::atomic<bool> isConnected{false};
  std::atomic<bool> quitting{false};
  std::atomic<bool> syncPending{false};
  bool lostReported = false;

  std::mutex infoLock;
  Info info;

  // Job thread only: the devices the server holds for us, by UID.
  std::map<std::string, std::shared_ptr<PipeWireDevice>> devices;

  // --- loop thread ---
  void scheduleSync() {
    if (quitting.load() || syncPending.exchange(true)) return;
    server.schedule(kSyncDelayMs, [this] {
      syncPending.store(false);
      syncDevices();
    });
  }

  static void nodeInfo(void* data, const pw_node_info* i) {
    auto* b = static_cast<Bound*>(data);
    if (i == nullptr || (i->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) return;
    {
      std::lock_guard<std::mutex> l(b->owner->infoLock);
      b->owner->info.nodes[b->id] = toProps(i->props);
    }
    b->owner->scheduleSync();
  }

  static void cardInfo(void* data, const pw_device_info* i) {
    auto* b = static_cast<Bound*>(data);
    if (i == nullptr) return;
    if (i->change_mask & PW_DEVICE_CHANGE_MASK_PROPS) {
      std::lock_guard<std::mutex> l(b->owner->infoLock);
      b->owner->info.cards[b->id] = toProps(i->props);
    }
    b->owner->scheduleSync();
  }

  static void cardParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param) {
    auto* b = static_cast<Bound*>(data);
    if (id != SPA_PARAM_Route || param == nullptr) return;
    uint32_t direction = 0;
    int32_t device = -1;
    const char* name = nullptr;
    if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_ParamRoute, nullptr, SPA_PARAM_ROUTE_direction,
                             SPA_POD_Id(&direction), SPA_PARAM_ROUTE_device, SPA_POD_Int(&device),
                             SPA_PARAM_ROUTE_name, SPA_POD_String(&name)) < 0)
      return;
    if (direction != SPA_DIRECTION_OUTPUT || name == nullptr) return;
    {
      std::lock_guard<std::mutex> l(b->owner->infoLock);
      b->owner->info.routes[b->id][device] = PipeWireRoute{name};
    }
    b->owner->scheduleSync();
  }

  static int metadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value) {
    auto* b = static_cast<Bound*>(data);
    Impl& self = *b->owner;
    if (key == nullptr) {
      // Cleared: one subject's values, or all of them.
      if (b->metadataName == "default") {
        if (subject == PW_ID_ANY)
          self.streamTargets.clear();
        else
          self.streamTargets.erase(subject);
      }
      return 0;
    }
    if (subject != PW_ID_CORE) {
      if (b->metadataName != "default") return 0;
      const std::string text = value != nullptr ? value : "";
      if (std::strcmp(key, "target.node") == 0) self.streamTargets[subject].node = text;
      if (std::strcmp(key, "target.object") == 0) self.streamTargets[subject].object = text;
      return 0;
    }
    {
      std::lock_guard<std::mutex> l(self.infoLock);
      Info& i = self.info;
      const std::string k = key;
      const double number = value != nullptr ? std::strtod(value, nullptr) : 0;
      if (b->metadataName == "default") {
        if (k == "default.audio.source") i.defaultSource = defaultDeviceName(value);
        if (k == "default.audio.sink") i.defaultSink = defaultDeviceName(value);
      } else if (k == "clock.rate") {
        i.graph.rate = number > 0 ? number : 48000;
      } else if (k == "clock.force-rate") {
        i.graph.forcedRate = number;
      } else if (k == "clock.quantum" && number > 0) {
        i.graph.quantum = UInt32(number);
      } else if (k == "clock.force-quantum") {
        i.graph.forcedQuantum = number > 0 ? UInt32(std::min(number, 1e6)) : 0;
      } else if (k == "clock.min-quantum") {
        i.graph.minQuantum = number > 0 ? UInt32(std::min(number, 1e6)) : 0;
      } else if (k == "clock.max-quantum") {
        i.graph.maxQuantum = number > 0 ? UInt32(std::min(number, 1e6)) : 0;
      } else if (k == "clock.allowed-rates") {
        auto rates = allowedRates(value);
        i.graph.allowedRates = rates.empty() ? std::vector<Float64>{i.graph.rate} : rates;
      }
    }
    self.scheduleSync();
    return 0;
  }

  static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
    auto& self = *static_cast<Impl*>(data);
    PipeWireProps p = toProps(props);
    auto make = [&](Bound::Kind kind, const char* interface, uint32_t version) -> Bound* {
      auto b = std::make_unique<Bound>();
      b->owner = &self;
      b->id = id;
      b->kind = kind;
      b->proxy = static_cast<pw_proxy*>(pw_registry_bind(self.registry, id, interface, version, 0));
      if (b->proxy == nullptr) return nullptr;
      Bound* raw = b.get();
      self.bound[id] = std::move(b);
      return raw;
    };
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
      self.graphPorts[id] = GraphPort{uint32_t(std::strtoul(p["node.id"].c_str(), nullptr, 10)),
                                      p["port.direction"] == "out"};
      self.updatePublications();
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      self.graphLinks[id] = GraphLink{uint32_t(std::strtoul(p["link.output.node"].c_str(), nullptr, 10)),
                                      uint32_t(std::strtoul(p["link.input.node"].c_str(), nullptr, 10))};
      self.updatePublications();
      return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      self.graphNodes[id] = GraphNode{p["node.name"], p["media.class"]};
      {
        std::lock_guard<std::mutex> l(self.infoLock);
        self.info.nodeNames[id] = p["node.name"];
      }
      if (!PipeWireDevices::isDeviceClass(p["media.class"])) {
        self.updatePublications();
        return;
      }
      static const pw_node_events events = [] {
        pw_node_events e{};
        e.version = PW_VERSION_NODE_EVENTS;
        e.info = &nodeInfo;
        return e;
      }();
      if (Bound* b = make(Bound::Kind::Node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE))
        pw_proxy_add_object_listener(b->proxy, &b->listener, &events, b);
      self.updatePublications();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0 && p["media.class"] == "Audio/Device") {
      static const pw_device_events events = [] {
        pw_device_events e{};
        e.version = PW_VERSION_DEVICE_EVENTS;
        e.info = &cardInfo;
        e.param = &cardParam;
        return e;
      }();
      if (Bound* b = make(Bound::Kind::Card, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE)) {
        pw_proxy_add_object_listener(b->proxy, &b->listener, &events, b);
        uint32_t ids[] = {SPA_PARAM_Route};
        pw_device_subscribe_params(reinterpret_cast<pw_device*>(b->proxy), ids, 1);
      }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
      const std::string name = p["metadata.name"];
      if (name != "default" && name != "settings") return;
      static const pw_metadata_events events = [] {
        pw_metadata_events e{};
        e.version = PW_VERSION_METADATA_EVENTS;
        e.property = &metadataProperty;
        return e;
      }();
      if (Bound* b = make(Bound::Kind::Metadata, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA)) {
        b->metadataName = name;
        pw_proxy_add_object_listener(b->proxy, &b->listener, &events, b);
        if (name == "default") {
          // A session manager that (re)started: the readers are kept again
          // once its values are known.
          self.defaultMetadata = reinterpret_cast<pw_metadata*>(b->proxy);
          self.streamTargets.clear();
          for (Candidate& c : self.candidates) c.kept.clear();
          self.scheduleFeedUpdate(kSyncDelayMs);
        }
      }
    }
  }

  static void globalRemove(void* data, uint32_t id) {
    auto& self = *static_cast<Impl*>(data);
    auto it = self.bound.find(id);
    if (it != self.bound.end()) {
      if (reinterpret_cast<pw_metadata*>(it->second->proxy) == self.defaultMetadata) self.defaultMetadata = nullptr;
      pw_proxy_destroy(it->second->proxy);
      self.bound.erase(it);
    }
    self.graphNodes.erase(id);
    self.graphPorts.erase(id);
    self.graphLinks.erase(id);
    self.ownFeeds.erase(id);
    self.streamTargets.erase(id);
    {
      std::lock_guard<std::mutex> l(self.infoLock);
      self.info.nodes.erase(id);
      self.info.cards.erase(id);
      self.info.routes.erase(id);
      self.info.nodeNames.erase(id);
    }
    self.updatePublications();
    self.scheduleSync();
  }

  static void coreDone(void* data, uint32_t id, int seq) {
    auto& self = *static_cast<Impl*>(data);
    if (id != PW_ID_CORE || seq != self.syncSeq) return;
    // The first round lists the globals; the second comes after the first
    // properties of the objects bound while listing them.
    if (++self.syncRounds < 2) {
      self.syncSeq = pw_core_sync(self.connection.core, PW_ID_CORE, 0);
      return;
    }
    self.synced = true;
    self.updatePublications();
    self.scheduleSync();
  }

  static void coreError(void* data, uint32_t id, int, int res, const char*) {
    auto& self = *static_cast<Impl*>(data);
    // A broken connection: the daemon is gone.
    if (id != PW_ID_CORE || res != -EPIPE || !self.isConnected.exchange(false)) return;
    if (!self.quitting.load()) self.server.schedule(0, [&self] { self.lost(); });
  }

  // Keeps each candidate's node in the graph and our feed linked into it,
  // once the registry is known. The node is the daemon's and stays when we go
  // (or die), so a call recording from it hears silence then, never the
  // microphone the session manager would move it to.
  void updatePublications() {
    if (connection.core == nullptr || !synced) return;
    destroyGoneNodes();
    for (Candidate& c : candidates) feed(c);
  }

  uint32_t nodeNamed(const std::string& name) const {
    for (const auto& [id, node] : graphNodes)
      if (node.name == name) return id;
    return SPA_ID_INVALID;
  }

  uint32_t portOf(uint32_t node, bool output) const {
    for (const auto& [id, port] : graphPorts)
      if (port.node == node && port.output == output) return id;
    return SPA_ID_INVALID;
  }

  void destroyGoneNodes() {
    for (const std::string& uid : goneUIDs)
      for (const auto& [id, node] : graphNodes)
        if (node.name == uid && node.mediaClass == kPublishedClass) pw_registry_destroy(registry, id);
    goneUIDs.clear();
  }

  void tellForeign(Candidate& c) {
    if (!c.toldForeign)
      Log::warning("Audio server: \"%s\" is already published by another process.", c.name.c_str());
    c.toldForeign = true;
  }

  // Only readers count: they link to the node's output, our feed to its input.
  void setReading(Candidate& c, bool reading) {
    if (reading == c.reading) return;
    c.reading = reading;
    readersChanged(c.device->id(), reading);
  }

  void dropFeed(Candidate& c) {
    c.link.reset();
    c.source.reset();
  }

  void feed(Candidate& c) {
    const uint32_t node = nodeNamed(c.uid);
    if (node == SPA_ID_INVALID) {
      // Not made yet, or gone (the daemon restarted, someone removed it).
      c.link.reset();
      setReading(c, false);
      if (!c.nodeRequest || c.nodeRequest->seen || c.nodeRequest->failed) makeNode(c);
      return;
    }
    if (c.nodeRequest) c.nodeRequest->seen = true;
    if (graphNodes[node].mediaClass != kPublishedClass) {
      // An older kind of publisher: a node we cannot play into.
      dropFeed(c);
      setReading(c, false);
      tellForeign(c);
      return;
    }
    const uint32_t ours = c.source ? c.source->nodeID() : SPA_ID_INVALID;
    bool fedElsewhere = false, linked = false, read = false;
    for (const auto& [id, link] : graphLinks) {
      if (link.outputNode == node) read = true;
      if (link.inputNode != node) continue;
      if (link.outputNode == ours && ours != SPA_ID_INVALID)
        linked = true;
      else if (ownFeeds.count(link.outputNode) == 0)
        fedElsewhere = true;
    }
    if (fedElsewhere) {
      // Another process plays into it: one feed, or the call hears two.
      dropFeed(c);
      setReading(c, false);
      tellForeign(c);
      return;
    }
    c.toldForeign = false;
    setReading(c, read);
    keepReaders(c, node);
    if (c.source && c.source->failed()) dropFeed(c);
    if (!c.source) {
      c.source = std::make_unique<PipeWireSource>(connection.core, c.device, c.uid, c.name, c.rate,
                                                  [this] { scheduleFeedUpdate(); });
      if (!c.source->connected()) c.source.reset();
      return;
    }
    const uint32_t feedNode = c.source->nodeID();
    if (feedNode == SPA_ID_INVALID) return;
    ownFeeds.insert(feedNode);
    if (linked) {
      if (c.link) c.link->seen = true;
      return;
    }
    // Asked for and not listed yet; once seen and gone (or refused), asked again.
    if (c.link && !c.link->seen && !c.link->failed) return;
    c.link.reset();
    const uint32_t from = portOf(feedNode, true), to = portOf(node, false);
    if (from == SPA_ID_INVALID || to == SPA_ID_INVALID) return;  // the ports are announced next
    const std::string values[] = {std::to_string(feedNode), std::to_string(from), std::to_string(node),
                                  std::to_string(to)};
    pw_properties* props = pw_properties_new(
        PW_KEY_LINK_OUTPUT_NODE, values[0].c_str(), PW_KEY_LINK_OUTPUT_PORT, values[1].c_str(),
        PW_KEY_LINK_INPUT_NODE, values[2].c_str(), PW_KEY_LINK_INPUT_PORT, values[3].c_str(),
        // Ours alone: it goes with our connection, whatever way that ends.
        PW_KEY_OBJECT_LINGER, "false", nullptr);
    c.link = request("link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, props);
  }

  // A call that picked the node by name is, to WirePlumber's policy, a stream
  // with a target of its own until that target is the default source (as the
  // node is when the only microphone goes): from then on it follows the
  // default, and moves to the microphone when that comes back, where it hears
  // the raw voice. A target in the "default" metadata comes before both, so
  // every stream reading the node is given the node as its target.node there,
  // once, when it links. A target someone sets later (either key) is theirs,
  // as is a target.object the stream already has.
  void keepReaders(Candidate& c, uint32_t node) {
    std::set<uint32_t> readers;
    for (const auto& [id, link] : graphLinks) {
      if (link.outputNode != node) continue;
      auto reader = graphNodes.find(link.inputNode);
      if (reader != graphNodes.end() && reader->second.mediaClass.rfind("Stream/Input", 0) == 0)
        readers.insert(link.inputNode);
    }
    std::set<uint32_t> kept;
    for (uint32_t r : c.kept)
      if (readers.count(r) != 0) kept.insert(r);
    c.kept = std::move(kept);
    if (defaultMetadata == nullptr) return;
    const std::string id = std::to_string(node);
    for (uint32_t r : readers) {
      if (!c.kept.insert(r).second) continue;
      auto target = streamTargets.find(r);
      if (target != streamTargets.end() && (target->second.node == id || !target->second.object.empty())) continue;
      pw_metadata_set_property(defaultMetadata, r, "target.node", "Spa:Id", id.c_str());
    }
  }

  void makeNode(Candidate& c) {
    const std::string rate = std::to_string(UInt32(c.rate));
    pw_properties* props = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, c.uid.c_str(), PW_KEY_NODE_DESCRIPTION,
        c.name.c_str(), PW_KEY_MEDIA_CLASS, kPublishedClass, "audio.channels", "1", "audio.position", "[ MONO ]",
        "audio.rate", rate.c_str(),
        // The daemon keeps it when our connection ends.
        PW_KEY_OBJECT_LINGER, "true", nullptr);
    c.nodeRequest = request("adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, props);
  }

  std::unique_ptr<Request> request(const char* factory, const char* type, uint32_t version, pw_properties* props) {
    static const pw_proxy_events events = [] {
      pw_proxy_events e{};
      e.version = PW_VERSION_PROXY_EVENTS;
      e.error = [](void* data, int, int, const char* message) {
        auto* r = static_cast<Request*>(data);
        Log::error("Audio server: PipeWire refused to publish: %s", message != nullptr ? message : "");
        r->failed = true;
        r->owner->scheduleFeedUpdate(kRelinkMs);
      };
      return e;
    }();
    auto r = std::make_unique<Request>();
    r->owner = this;
    r->proxy = static_cast<pw_proxy*>(
        pw_core_create_object(connection.core, factory, type, version, &props->dict, 0));
    pw_properties_free(props);
    if (r->proxy == nullptr) {
      scheduleFeedUpdate(kRelinkMs);
      return nullptr;
    }
    pw_proxy_add_listener(r->proxy, &r->listener, &events, r.get());
    return r;
  }

  // Loop thread, from a stream's or a proxy's event: the update runs later,
  // since it may destroy what is calling.
  void scheduleFeedUpdate(int delayMs = 0) {
    if (quitting.load()) return;
    server.schedule(delayMs, [this] { feedChanged(); });
  }
  void feedChanged() {
    if (quitting.load()) return;
    pw_thread_loop_lock(loop);
    updatePublications();
    pw_thread_loop_unlock(loop);
  }

  // Notification thread: a published device's rate changed; its node is made
  // again at the new rate.
  void republish(AudioObjectID device) {
    if (quitting.load()) return;
    pw_thread_loop_lock(loop);
    for (Candidate& c : candidates)
      if (c.device->id() == device) dropFeed(c);
    pw_thread_loop_unlock(loop);
    Float64 rate = 0;
    server.withDevice(device, false, [&](ServerDevice& d) { rate = d.ioShape().sampleRate; });
    pw_thread_loop_lock(loop);
    for (Candidate& c : candidates)
      if (c.device->id() == device && rate >= 8000) c.rate = rate;
    updatePublications();
    pw_thread_loop_unlock(loop);
  }

  void readersChanged(AudioObjectID device, bool reading) {
    if (quitting.load()) return;
    server.schedule(0, [this, device, reading] {
      server.withDevice(device, false, [&](ServerDevice& d) {
        if (reading)
          d.startIO(kPublisherClient);
        else
          d.stopIO(kPublisherClient);
      });
      server.setReadElsewhere(device, reading);
    });
  }

  // --- loop locked by the caller ---
  bool connect() {
    static const pw_core_events coreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.done = &coreDone;
      e.error = &coreError;
      return e;
    }();
    static const pw_registry_events registryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = &global;
      e.global_remove = &globalRemove;
      return e;
    }();
    connection.core = pw_context_connect(context, nullptr, 0);
    if (connection.core == nullptr) return false;
    synced = false;
    syncRounds = 0;
    isConnected.store(true);
    pw_core_add_listener(connection.core, &coreListener, &coreEvents, this);
    registry = pw_core_get_registry(connection.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    syncSeq = pw_core_sync(connection.core, PW_ID_CORE, 0);
    return true;
  }

  void disconnect() {
    for (Candidate& c : candidates) {
      dropFeed(c);
      c.nodeRequest.reset();
      setReading(c, false);
      c.kept.clear();
    }
    graphNodes.clear();
    graphPorts.clear();
    graphLinks.clear();
    ownFeeds.clear();
    defaultMetadata = nullptr;
    streamTargets.clear();
    for (auto& [id, b] : bound) pw_proxy_destroy(b->proxy);
    bound.clear();
    if (registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    registry = nullptr;
    if (connection.core != nullptr) pw_core_disconnect(connection.core);
    connection.core = nullptr;
    synced = false;
    isConnected.store(false);
    std::lock_guard<std::mutex> l(infoLock);
    const auto reserved = info.reserved;
    info = Info{};
    info.reserved = reserved;
  }

  // --- job thread ---
  void lost() {
    Log::warning("Audio server: the PipeWire daemon went away; its devices are gone until it returns.");
    for (auto& [uid, d] : devices) server.removeDevice(d->id());
    devices.clear();
    pw_thread_loop_lock(loop);
    disconnect();
    pw_thread_loop_unlock(loop);
    server.setHardwareDefaults("", "");
    lostReported = true;
    server.schedule(kReconnectMs, [this] { retry(); });
  }

  void retry() {
    if (quitting.load()) return;
    pw_thread_loop_lock(loop);
    const bool ok = connection.core != nullptr || connect();
    pw_thread_loop_unlock(loop);
    if (ok) {
      if (lostReported) Log::info("Audio server: reconnected to PipeWire.");
      lostReported = false;
      return;
    }
    server.schedule(kReconnectMs, [this] { retry(); });
  }

  std::shared_ptr<PipeWireDevice> makeDevice(const SimulatedDeviceConfig& config, const PipeWireGraph& graph) {
    auto d = std::make_shared<PipeWireDevice>(server, connection, config, graph);
    std::weak_ptr<PipeWireDevice> weak = d;
    d->streamLost = [this, weak] {
      if (!quitting.load()) server.schedule(0, [this, weak] { renew(weak); });
    };
    return d;
  }

  // A device whose stream ended goes, and comes back under a new id when its
  // node is (still or again) in the graph: its clients see it unplugged and
  // plugged in, and a chain on it starts again instead of running on in
  // silence.
  void renew(const std::weak_ptr<PipeWireDevice>& weak) {
    const std::shared_ptr<PipeWireDevice> d = weak.lock();
    if (!d || quitting.load()) return;
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (it->second != d) continue;
      Log::warning("Audio server: the stream of \"%s\" ended; the device starts again.", d->config.name.c_str());
      server.removeDevice(d->id());
      devices.erase(it);
      syncDevices();
      return;
    }
  }

  void syncDevices() {
    if (quitting.load()) return;
    const bool complete = synced.load();
    std::vector<SimulatedDeviceConfig> wanted;
    std::string defaultSource, defaultSink;
    PipeWireGraph graph;
    {
      std::lock_guard<std::mutex> l(infoLock);
      graph = info.graph;
      for (const auto& [id, node] : info.nodes) {
        auto name = node.find("node.name");
        if (name != node.end() &&
            std::find(info.reserved.begin(), info.reserved.end(), name->second) != info.reserved.end())
          continue;  // ours, or the same device published by another process
        PipeWireProps card;
        const PipeWireRoute* route = nullptr;
        if (auto dev = node.find("device.id"); dev != node.end()) {
          const uint32_t cardID = uint32_t(std::strtoul(dev->second.c_str(), nullptr, 10));
          if (auto c = info.cards.find(cardID); c != info.cards.end()) card = c->second;
          auto profileDevice = node.find("card.profile.device");
          auto routes = info.routes.find(cardID);
          if (profileDevice != node.end() && routes != info.routes.end()) {
            auto r = routes->second.find(int32_t(std::strtol(profileDevice->second.c_str(), nullptr, 10)));
            if (r != routes->second.end()) route = &r->second;
          }
        }
        SimulatedDeviceConfig config;
        if (PipeWireDevices::describe(node, card, route, info.graph, config)) wanted.push_back(std::move(config));
      }
      defaultSource = info.defaultSource;
      defaultSink = info.defaultSink;
    }
    // Gone.
    for (auto it = devices.begin(); it != devices.end();) {
      const bool keep = std::any_of(wanted.begin(), wanted.end(), [&](const auto& c) { return c.uid == it->first; });
      if (keep) {
        ++it;
        continue;
      }
      server.removeDevice(it->second->id());
      it = devices.erase(it);
    }
    for (SimulatedDeviceConfig& config : wanted) {
      auto it = devices.find(config.uid);
      if (it == devices.end()) {
        auto d = makeDevice(config, graph);
        devices[config.uid] = d;
        server.addDevice(d, d->streamCount(), true);
        continue;
      }
      PipeWireDevice& d = *it->second;
      SimulatedDeviceConfig before;
      server.withDevice(d.id(), false, [&](ServerDevice&) { before = d.config; });
      if (config.inputChannels != before.inputChannels || config.outputChannels != before.outputChannels) {
        // A new channel layout is a new device.
        server.removeDevice(d.id());
        auto fresh = makeDevice(config, graph);
        it->second = fresh;
        server.addDevice(fresh, fresh->streamCount(), true);
        continue;
      }
      const bool rate = config.nominalRate != before.nominalRate;
      bool frames = false;
      server.withDevice(d.id(), rate, [&](ServerDevice&) {
        const UInt32 asked = d.config.bufferFrameSize;
        d.config = config;
        d.config.bufferFrameSize = asked;  // the clients' choice stays
        frames = d.setGraph(graph);
      });
      std::vector<AudioObjectPropertyAddress> changed;
      auto note = [&](bool differs, AudioObjectPropertySelector s, AudioObjectPropertyScope scope) {
        if (differs) changed.push_back(propertyAddress(s, scope));
      };
      const auto scope = d.hasInput() ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
      note(config.name != before.name, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal);
      note(config.transportType != before.transportType, kAudioDevicePropertyTransportType,
           kAudioObjectPropertyScopeGlobal);
      note(config.dataSource != before.dataSource, kAudioDevicePropertyDataSource, scope);
      note(config.availableRates != before.availableRates, kAudioDevicePropertyAvailableNominalSampleRates,
           kAudioObjectPropertyScopeGlobal);
      note(frames, kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal);
      if (!changed.empty()) server.propertiesChanged(d.id(), UInt32(changed.size()), changed.data());
      if (rate) server.rateChanged(d.id(), d.streamIDs());
    }
    server.setHardwareDefaults(defaultSource, defaultSink);
    if (complete) {
      std::lock_guard<std::mutex> l(readyLock);
      ready = true;
      readyChanged.notify_all();
    }
  }
};

bool PipeWireBackend::daemonAnswers() {
  pw_init(nullptr, nullptr);
  pw_loop* loop = pw_loop_new(nullptr);
  if (loop == nullptr) return false;
  pw_context* context = pw_context_new(loop, nullptr, 0);
  bool answers = false;
  if (context != nullptr) {
    if (pw_core* core = pw_context_connect(context, nullptr, 0)) {
      answers = true;
      pw_core_disconnect(core);
    }
    pw_context_destroy(context);
  }
  pw_loop_destroy(loop);
  return answers;
}

PipeWireBackend::PipeWireBackend(AudioServer& server) : impl_(std::make_unique<Impl>(server)) {
  pw_init(nullptr, nullptr);
  Impl& s = *impl_;
  s.loop = pw_thread_loop_new("ombrelin-pipewire", nullptr);
  s.connection.loop = s.loop;
  // The audio clients' configuration: their data thread runs at real-time
  // priority where the system allows it.
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop),
                             pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  pw_thread_loop_start(s.loop);
  pw_thread_loop_lock(s.loop);
  const bool ok = s.connect();
  pw_thread_loop_unlock(s.loop);
  if (ok) {
    // Like a system's audio server, ours lists the devices from the start:
    // clients that read the list once and then listen miss nothing.
    std::unique_lock<std::mutex> l(s.readyLock);
    s.readyChanged.wait_for(l, std::chrono::milliseconds(kFirstListMs), [&s] { return s.ready; });
  } else {
    Log::info("Audio server: no PipeWire daemon answers yet; waiting for one.");
    s.lostReported = true;
    server.schedule(kReconnectMs, [&s] { s.retry(); });
  }
}

PipeWireBackend::~PipeWireBackend() {
  Impl& s = *impl_;
  s.quitting.store(true);
  pw_thread_loop_lock(s.loop);
  s.disconnect();
  s.candidates.clear();
  pw_thread_loop_unlock(s.loop);
  pw_thread_loop_stop(s.loop);
  s.devices.clear();
  pw_context_destroy(s.context);
  pw_thread_loop_destroy(s.loop);
}

bool PipeWireBackend::connected() const { return impl_->isConnected.load(); }

void PipeWireBackend::publish(const std::vector<std::shared_ptr<ServerDevice>>& plugInDevices) {
  Impl& s = *impl_;
  std::vector<Impl::Candidate> fresh;
  for (const auto& device : plugInDevices) {
    Impl::Candidate c;
    bool visibleInput = false;
    s.server.withDevice(device->id(), false, [&](ServerDevice& d) {
      if (d.isHidden() || !d.canBeDefault(true)) return;
      IOShape shape = d.ioShape();  // readies the device's input side for the node's reads
      if (shape.inputChannels == 0 || !d.uid(c.uid)) return;
      c.name = stringProperty(d, kAudioObjectPropertyName);
      c.rate = shape.sampleRate >= 8000 ? shape.sampleRate : 48000;
      d.addClient(kPublisherClient);
      visibleInput = true;
    });
    if (!visibleInput) continue;
    c.device = device;
    const AudioObjectID id = device->id();
    c.rateWatch = AudioObjectPropertyListenerBlock(
        [&s, id](UInt32, const AudioObjectPropertyAddress*) { s.republish(id); });
    const AudioObjectPropertyAddress rate = propertyAddress(kAudioDevicePropertyNominalSampleRate);
    s.server.addListener(id, &rate, nullptr, c.rateWatch);
    fresh.push_back(std::move(c));
  }
  pw_thread_loop_lock(s.loop);
  s.candidates = std::move(fresh);
  std::set<std::string> uids;
  for (const auto& c : s.candidates) uids.insert(c.uid);
  for (const std::string& uid : s.publishedUIDs)
    if (uids.count(uid) == 0) s.goneUIDs.insert(uid);
  for (const std::string& uid : uids) s.goneUIDs.erase(uid);
  s.publishedUIDs = uids;
  {
    std::lock_guard<std::mutex> l(s.infoLock);
    s.info.reserved.clear();
    for (const auto& c : s.candidates) s.info.reserved.push_back(c.uid);
  }
  s.updatePublications();
  pw_thread_loop_unlock(s.loop);
  s.scheduleSync();
}

void PipeWireBackend::withdraw() {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  std::vector<Impl::Candidate> gone = std::move(s.candidates);
  s.candidates.clear();
  // The nodes stay in the graph, silent: a call reading them is not moved to
  // another microphone while we restart or quit.
  for (Impl::Candidate& c : gone) {
    s.dropFeed(c);  // waits for the data thread
    c.nodeRequest.reset();
    s.setReading(c, false);
  }
  pw_thread_loop_unlock(s.loop);
  const AudioObjectPropertyAddress rate = propertyAddress(kAudioDevicePropertyNominalSampleRate);
  for (Impl::Candidate& c : gone) s.server.removeListener(c.device->id(), &rate, nullptr, c.rateWatch);
}

}  // namespace hal
