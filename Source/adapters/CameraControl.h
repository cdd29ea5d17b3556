#pragma once

#include <cstdint>

// The records the camera adapter sends to the device: encoder settings per
// picture-quality level, the key-frame request and pan-tilt-zoom.

constexpr int kEncodeRecordLen = 68;
constexpr int kForceIFrameRecordLen = 8;
constexpr int kPtzRecordLen = 20;

// Device stream of a quality level: 0 (main) for levels 1-3 and anything
// outside 1-5, 1 (sub) for levels 4 and 5.
int StreamForLevel(int qpLevel);

// Writes the level's words into an encoder-settings record read from the
// device (every other word keeps the device's value). Returns the stream.
int ApplyEncoderLevel(uint8_t (&rec)[kEncodeRecordLen], int qpLevel);

// {channel, stream}: the sub stream when the level is above 3.
void BuildForceIFrame(uint8_t (&rec)[kForceIFrameRecordLen], int channel, int qpLevel);

// Device code of a platform pan-tilt-zoom command 1-10; -1 for any other.
int PtzDeviceCode(int command);

// {code, 2, 2, 0, stop}.
void BuildPtzRecord(uint8_t (&rec)[kPtzRecordLen], int code, bool stop);
