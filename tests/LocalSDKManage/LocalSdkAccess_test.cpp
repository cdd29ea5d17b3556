// The catalogue's access column: a tool that must never change a device sends
// only READ_ONLY rows, so a wrong mark is a real fault. The marks are checked
// against the rows' names: the leading verb says what a request does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LocalSDKManage/LocalSdkOps.h"

namespace {

bool StartsWith(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Leading words of rows that set, start, stop, move, reboot, upgrade, format,
// send or trigger something.
const char* const kChangingPrefixes[] = {
    "Set", "Start", "Stop", "Reboot", "ShutDown", "Syetem", "System",    "Upgrade",      "Format", "Ptz",
    "PTZ", "Add",   "Send", "Play",   "Force",    "Triger", "Catch",     "Call",         "Phone",  "Rtsp",
    "Yuv", "Voice", "GPS",  "RS232",  "RS485",    "Serial", "ManualSet", "ManualAction", "UserPw",
};

// Leading words of the rows that only read.
const char* const kReadingPrefixes[] = {"Get", "Find", "ManualGet"};

// Rows whose name reads like a get but that change what the device does.
struct Exception {
  const char* name;
  const char* why;
};
const Exception kReadingNamedButChanging[] = {
    {"GetPreRecordStar", "starts a pre-record data flow the device keeps sending"},
};

bool IsException(const char* name) {
  for (const Exception& e : kReadingNamedButChanging) {
    if (std::strcmp(e.name, name) == 0) return true;
  }
  return false;
}

TEST(LocalSdkAccessTest, NoChangingRowIsMarkedReadOnly) {
  for (const SdkOp& op : kLocalSdkOps) {
    for (const char* prefix : kChangingPrefixes) {
      if (StartsWith(op.name, prefix)) {
        EXPECT_EQ(CHANGES_DEVICE, op.access) << op.name << " starts with " << prefix;
      }
    }
  }
}

TEST(LocalSdkAccessTest, ReadOnlyRowsAreExactlyTheReadingOnes) {
  for (const SdkOp& op : kLocalSdkOps) {
    bool reading = false;
    for (const char* prefix : kReadingPrefixes) reading = reading || StartsWith(op.name, prefix);
    const bool expected = reading && !IsException(op.name);
    EXPECT_EQ(expected ? READ_ONLY : CHANGES_DEVICE, op.access) << op.name;
  }
}

TEST(LocalSdkAccessTest, TheDangerousRowsChangeTheDevice) {
  // The rows whose accidental use would hurt a camera most, by name, so a
  // renamed row cannot slip out of the prefix checks above unnoticed.
  const LocalSdkOpIndex dangerous[] = {OP_Reboot,        OP_ShutDown,          OP_SetDiskFomat,
                                       OP_SyetemUpgrade, OP_SystemUpgradeData, OP_PTZControl,
                                       OP_SetDefaultCfg, OP_SetPTZConfigData,  OP_SetSystemTime,
                                       OP_StartRealPlay, OP_SetModifyPassword};
  for (LocalSdkOpIndex index : dangerous) {
    EXPECT_EQ(CHANGES_DEVICE, kLocalSdkOps[index].access) << kLocalSdkOps[index].name;
  }
  // And the ones the agent reads at start-up are safe to send anywhere.
  const LocalSdkOpIndex reading[] = {OP_GetDevInfo, OP_GetNetworkSetting, OP_GetVideoEncode,
                                     OP_GetChannelInfo, OP_FindFile};
  for (LocalSdkOpIndex index : reading) {
    EXPECT_EQ(READ_ONLY, kLocalSdkOps[index].access) << kLocalSdkOps[index].name;
  }
}

}  // namespace
