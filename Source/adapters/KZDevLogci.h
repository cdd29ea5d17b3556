#pragma once

#include <cstdint>
#include <vector>

#include "platform/ServerLogic.h"

// The agent's server session on a real device: the device identity comes
// from the LocalSDK client, camera and playback sessions are the device
// adapters, and the channel check asks the device for its channels' kinds and
// digital-channel states. Also starts and stops the LocalSDK client for the
// whole process.
//
// Threads: everything here runs on the master thread (LoginDev, the
// factories, the channel check); the LocalSDK calls serialise on the API lock.
class KZDevLogci : public CServerLogic {
 public:
  explicit KZDevLogci(const SessionTiming& timing = SessionTiming());
  ~KZDevLogci() override;

  // Binds the live and playback managers and the pre-record frame parser to
  // the LocalSDK client and starts it; returns once the device application answered. Once per process: a
  // second call does nothing.
  static void StartLocalSdk();
  // Stops the LocalSDK client (nothing in the agent calls it).
  static void StopLocalSdk();

  bool LoginDev() override;
  void LogoutDev() override;
  CameraSessionPtr CreateCamera(ICameraNotify* notify, int channelIndex) override;
  PlayBackSessionPtr CreatePlayBack(int channelIndex, IPlayBackNotify* notify) override;
  bool QueryChannelKinds(std::vector<uint8_t>& kinds) override;
  bool QueryDigChannelState(int channel, int32_t (&state)[kStateWords]) override;

  // Sizes of the device records read here.
  static constexpr int kNetworkSettingsLen = 144;
  static constexpr int kNetworkAddressOffset = 64;
};
