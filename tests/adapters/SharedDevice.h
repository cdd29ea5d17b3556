#pragma once

// One simulated device for the whole test program. The LocalSDK client and
// the media managers are process-wide singletons that start once, so every
// test that talks to the device shares this one; tests clear its request log
// and use their own channels.

#include <stdlib.h>

#include <string>

#include "LocalSDKManage/CLocalSDKManager.h"
#include "PlayBackManage/PlayBackManager.h"
#include "adapters/KZDevLogci.h"
#include "devsim/DeviceSim.h"

// 17 characters: the device fills its whole identifier field, no terminator.
constexpr char kSharedDevId[] = "KZADAPTER00000017";
constexpr int kSharedChannels = 4;
constexpr int kSharedPlayBackChannels = 3;

inline devsim::DeviceSim& SharedDevice() {
  static devsim::DeviceSim* device = [] {
    char tmpl[] = "/tmp/camlink-adapters-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    devsim::Options opts;
    opts.dir = tmpl;
    opts.identity.devId = kSharedDevId;
    opts.identity.channelCount = kSharedChannels;
    opts.identity.playbackCount = kSharedPlayBackChannels;
    opts.identity.ip[0] = 192;
    opts.identity.ip[1] = 168;
    opts.identity.ip[2] = 1;
    opts.identity.ip[3] = 10;
    opts.mainClip = CAMLINK_TEST_DATA_DIR "/clip_1920x1080.h264";
    opts.subClip = CAMLINK_TEST_DATA_DIR "/clip_640x360.h264";
    opts.paceFps = 50;
    opts.minChunk = 512;
    opts.defaultRecordings = false;
    auto* sim = new devsim::DeviceSim(opts);  // lives as long as the singletons that use it
    std::string error;
    if (!sim->Start(&error)) abort();
    CLocalSDKManager::instance()->SetDeviceDir(tmpl);
    CPlayBackManager::instance()->SetDeviceDir(tmpl);
    KZDevLogci::StartLocalSdk();
    return sim;
  }();
  return *device;
}
