#pragma once

#include <cstddef>
#include <cstdint>

// Picture size from the video elementary stream itself: the H.264 sequence
// parameter set or the MPEG-4 visual headers in front of a key frame. Pure
// functions over untrusted bytes: a truncated or hostile header gives "no
// size", never a read outside the span.

// Largest picture side we accept; anything beyond is a corrupt header.
constexpr int kMaxPictureSide = 16384;

// How far into a frame a start code or sequence header is looked for.
constexpr int kHeaderSearchLimit = 201;

// Size from an H.264 sequence parameter set; `sps` starts right after the
// NAL header byte and may run on into the following NAL units. True with
// both sides in 1..kMaxPictureSide.
bool ParseH264SpsSize(const uint8_t* sps, size_t len, int* width, int* height);

// Size from MPEG-4 visual headers starting at a start code (visual object
// sequence, visual object, video object, video object layer ...). True with
// both sides in 1..kMaxPictureSide.
bool ParseMpeg4VolSize(const uint8_t* data, size_t len, int* width, int* height);

// Looks at positions 0..kHeaderSearchLimit of data for an MPEG-4 visual
// object sequence start (00 00 01 B0) or an H.264 SPS NAL unit (00 00 01,
// type 7) and parses the first one that yields a size. 0 with the size set,
// -1 otherwise (width and height untouched).
int DetectPictureSize(const char* data, int len, int* width, int* height);

// Position of the first Annex B start code (00 00 00 01 or 00 00 01) at a
// position p <= kHeaderSearchLimit with p + 4 < len; -1 when there is none.
int FindStartCode(const uint8_t* data, int len);
