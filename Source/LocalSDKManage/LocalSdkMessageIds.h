// The LocalSDK message ids the client's own logic names: the handshake, the
// messages the device pushes on its own, and the answers whose records have a
// shape of their own. Plain request rows carry their ids in LocalSdkOps.def.
#pragma once

#include <cstdint>

// Start-up.
inline constexpr uint16_t kMsgHello = 1000;
inline constexpr uint16_t kMsgHandshake = 1003;
inline constexpr uint16_t kMsgHandshakeAck = 1004;

// Pushed by the device application; they answer no request.
inline constexpr uint16_t kMsgNotify1005 = 1005;
inline constexpr uint16_t kMsgRs485Data = 1092;
inline constexpr uint16_t kMsgRs232Data = 1097;
inline constexpr uint16_t kMsgNotify1105 = 1105;
inline constexpr uint16_t kMsgUpgradeProgress = 1134;
inline constexpr uint16_t kMsgDevQuery = 1152;  // answered with kMsgDevQueryReply
inline constexpr uint16_t kMsgDevQueryReply = 1153;
inline constexpr uint16_t kMsgVoiceData = 1228;  // also sent by the client
inline constexpr uint16_t kMsgNotify2506 = 2506;
inline constexpr uint16_t kMsgPreRecordData = 2509;  // acknowledged with kMsgPreRecordAck
inline constexpr uint16_t kMsgPreRecordAck = 2510;
inline constexpr uint16_t kMsgGpsData = 1576;

// Answers with records of their own shape.
inline constexpr uint16_t kMsgDevInfo = 1002;
inline constexpr uint16_t kMsgMotionRsp = 1059;
inline constexpr uint16_t kMsgWorkState = 1061;
inline constexpr uint16_t kMsgAlarmOut = 1185;
inline constexpr uint16_t kMsgCamName = 1209;
inline constexpr uint16_t kMsgPreRecordStartRsp = 2508;
inline constexpr uint16_t kMsgChannelInfo = 2565;
inline constexpr uint16_t kMsgWlanList = 2609;
inline constexpr uint16_t kMsgTimeSyn = 2625;
