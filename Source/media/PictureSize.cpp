/*
 * Reads picture width and height from the video headers near the start of a frame.
 * DetectPictureSize looks for a start code and passes an MPEG-4 visual object sequence to
 * ParseMpeg4VolSize, or an H.264 SPS to ParseH264SpsSize. Both parsers read through a BitReader
 * and return false, leaving the outputs untouched, when its Ok() turns false or a value falls out
 * of range. The H.264 path first copies the SPS into a stack buffer without its
 * emulation-prevention bytes.
 */
#include "media/PictureSize.h"

#include "media/BitReader.h"

namespace {

// An SPS with every scaling list at its longest stays far below this.
constexpr size_t kMaxSpsBytes = 4096;

bool SaneSize(int64_t w, int64_t h) {
  return w >= 1 && w <= kMaxPictureSide && h >= 1 && h <= kMaxPictureSide;
}

// Copies the NAL payload into out without its emulation-prevention bytes,
// stopping at the next start code or at the end of out. Returns the length.
size_t Unescape(const uint8_t* in, size_t len, uint8_t* out, size_t cap) {
  size_t n = 0;
  int zeros = 0;
  for (size_t i = 0; i < len && n < cap; ++i) {
    uint8_t b = in[i];
    // In 00 00 03 the 03 is dropped and the zero count restarts, so 00 00 03 01 yields 00 00 01
    // without ending the unit.
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    if (zeros >= 2 && b <= 2) break;  // 00 00 00/01/02: the NAL unit ended
    zeros = (b == 0) ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

// Each entry is a signed delta from the previous scale, wrapped into 0..255; the double modulo
// turns a negative sum positive, e.g. last 8 and delta -10 give 254. Once next reaches 0, the
// remaining entries read no bits.
void SkipScalingList(BitReader& br, int size) {
  int64_t last = 8;
  int64_t next = 8;
  for (int j = 0; j < size && br.Ok(); ++j) {
    if (next != 0) {
      int64_t delta = br.ReadSe();
      next = ((last + delta) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

}  // namespace

bool ParseH264SpsSize(const uint8_t* sps, size_t len, int* width, int* height) {
  if (sps == nullptr || width == nullptr || height == nullptr) return false;
  uint8_t rbsp[kMaxSpsBytes];
  // Unescape stops at the next start code, so NAL units behind the SPS never reach the reader.
  BitReader br(rbsp, Unescape(sps, len, rbsp, sizeof(rbsp)));

  uint32_t profile = br.Read(8);
  br.Skip(4 + 4);  // constraint flags, reserved bits
  br.Skip(8);      // level_idc
  br.ReadUe();     // seq_parameter_set_id
  if (profile >= 100) {
    uint32_t chromaFormat = br.ReadUe();
    if (chromaFormat == 3) br.Skip(1);  // separate_colour_plane_flag
    br.ReadUe();                        // bit_depth_luma_minus8
    br.ReadUe();                        // bit_depth_chroma_minus8
    br.Skip(1);                         // qpprime_y_zero_transform_bypass_flag
    if (br.Flag()) {                    // seq_scaling_matrix_present_flag
      // Lists 0..5 have 16 entries and the rest 64; chroma format 3 has 12 lists instead of 8.
      int lists = (chromaFormat != 3) ? 8 : 12;
      for (int i = 0; i < lists && br.Ok(); ++i) {
        if (br.Flag()) SkipScalingList(br, i < 6 ? 16 : 64);
      }
    }
  }
  br.ReadUe();  // log2_max_frame_num_minus4
  uint32_t pocType = br.ReadUe();
  if (pocType == 0) {
    br.ReadUe();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (pocType == 1) {
    br.Skip(1);   // delta_pic_order_always_zero_flag
    br.ReadSe();  // offset_for_non_ref_pic
    br.ReadSe();  // offset_for_top_to_bottom_field
    uint32_t cycle = br.ReadUe();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && br.Ok(); ++i) br.ReadSe();
  } else if (pocType != 2) {
    return false;
  }
  br.ReadUe();  // max_num_ref_frames
  br.Skip(1);   // gaps_in_frame_num_value_allowed_flag
  // Widened so that a huge Exp-Golomb value plus one, and the products below, cannot overflow
  // before SaneSize sees them.
  int64_t mbsW = int64_t{br.ReadUe()} + 1;
  int64_t mapUnitsH = int64_t{br.ReadUe()} + 1;
  bool frameMbsOnly = br.Flag();
  if (!frameMbsOnly) br.Skip(1);  // mb_adaptive_frame_field_flag
  br.Skip(1);                     // direct_8x8_inference_flag
  int64_t left = 0, right = 0, top = 0, bottom = 0;
  if (br.Flag()) {
    left = br.ReadUe();
    right = br.ReadUe();
    top = br.ReadUe();
    bottom = br.ReadUe();
  }
  if (!br.Ok()) return false;

  // Each macroblock is 16 pixels and each crop unit takes 2: 120 macroblocks with no crop give
  // 1920, and 68 units with a bottom crop of 4 give 1088 - 8 = 1080. Without frameMbsOnly, both
  // factors double.
  int64_t w = 16 * mbsW - 2 * (left + right);
  int64_t h = frameMbsOnly ? 16 * mapUnitsH - 2 * (top + bottom) : 32 * mapUnitsH - 4 * (top + bottom);
  if (!SaneSize(w, h)) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// Walks from one start code to the next, skipping each known header by its fixed length, until a
// video object layer yields the size. A picture before any layer, a non-video object, or the end
// of the data gives false.
bool ParseMpeg4VolSize(const uint8_t* data, size_t len, int* width, int* height) {
  if (data == nullptr || width == nullptr || height == nullptr) return false;
  BitReader br(data, len);
  const size_t endBits = len * 8;
  while (true) {
    br.AlignToByte();
    uint32_t code = br.Peek(32);
    if (!br.Ok()) return false;

    if (code == 0x000001B0) {  // visual object sequence
      br.Skip(40);
    } else if (code == 0x000001B1) {  // sequence end
      br.Skip(32);
    } else if (code == 0x000001B3) {  // group of VOPs
      br.Skip(32 + 18 + 2);
    } else if (code == 0x000001B2) {  // user data
      br.Skip(48);
    } else if (code == 0x000001B5) {  // visual object
      br.Skip(32);
      if (br.Flag()) br.Skip(4 + 3);      // verid, priority
      if (br.Read(4) != 1) return false;  // only video objects
      if (br.Flag()) {                    // video_signal_type
        br.Skip(4);
        if (br.Flag()) br.Skip(24);  // colour description
      }
    } else if ((code & 0xFFFFFFE0) == 0x00000100) {  // video object
      br.Skip(32);
    } else if ((code & 0xFFFFFFF0) == 0x00000120) {  // video object layer
      br.Skip(32 + 1);
      uint32_t objectType = br.Read(8);
      if (!br.Ok()) return false;
      if (objectType != 0 && objectType != 1 && objectType != 3 && objectType != 4) return false;
      uint32_t verid = 1;
      if (br.Flag()) {
        verid = br.Read(4);
        br.Skip(3);
      }
      if (br.Read(4) == 15) br.Skip(16);  // extended pixel aspect ratio
      if (br.Flag()) {                    // vol_control_parameters
        br.Skip(3);
        // vbv_parameters: three 15-bit and two split fields with their
        // marker bits, 79 bits in all.
        if (br.Flag()) br.Skip(79);
      }
      uint32_t shape = br.Read(2);
      if (shape == 3 && verid != 1) br.Skip(4);
      br.Skip(1);
      uint32_t resolution = br.Read(16);
      br.Skip(1);
      if (br.Flag()) {  // fixed_vop_rate: the increment needs as many bits as resolution - 1
        int bits = 0;
        // Counts the bits of resolution - 1: a resolution of 25 gives 24, which is five bits. A
        // resolution of 0 or 1 counts no bits, yet one bit is still skipped.
        for (uint32_t v = resolution > 0 ? resolution - 1 : 0; v != 0; v >>= 1) ++bits;
        br.Skip(bits == 0 ? 1 : static_cast<size_t>(bits));
      }
      if (!br.Ok()) return false;
      if (shape == 0) {
        br.Skip(1);
        uint32_t w = br.Read(13);
        br.Skip(1);
        uint32_t h = br.Read(13);
        if (!br.Ok() || !SaneSize(w, h)) return false;
        *width = static_cast<int>(w);
        *height = static_cast<int>(h);
        return true;
      }
      if (shape != 2) return false;
      if (verid != 1 && br.Peek(1) != 0) return false;
      br.Skip(1);
    } else if (code == 0x000001B6) {  // a picture before any layer header
      return false;
    } else {
      br.Skip(32);
    }
    if (!br.Ok() || br.Position() >= endBits) return false;
  }
}

// Tries each 00 00 01 within the search limit in order, and a failed parse doesn't end the search.
// i < len - 4 keeps the code byte and one byte behind it inside the data.
int DetectPictureSize(const char* data, int len, int* width, int* height) {
  if (data == nullptr || width == nullptr || height == nullptr || len <= 0) return -1;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  size_t total = static_cast<size_t>(len);
  for (int i = 0; i <= kHeaderSearchLimit && i < len - 4; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
    if (p[i + 3] == 0xB0) {
      if (ParseMpeg4VolSize(p + i, total - static_cast<size_t>(i), width, height)) return 0;
    } else if ((p[i + 3] & 0x1F) == 7) {
      // Skips the start code and the NAL header byte, as ParseH264SpsSize expects.
      if (ParseH264SpsSize(p + i + 4, total - static_cast<size_t>(i) - 4, width, height)) return 0;
    }
  }
  return -1;
}

int FindStartCode(const uint8_t* data, int len) {
  if (data == nullptr) return -1;
  // p + 4 < len keeps data[p + 3] readable; for 00 00 00 01, p is the first zero.
  for (int p = 0; p <= kHeaderSearchLimit && p + 4 < len; ++p) {
    if (data[p] != 0 || data[p + 1] != 0) continue;
    if (data[p + 2] == 1) return p;
    if (data[p + 2] == 0 && data[p + 3] == 1) return p;
  }
  return -1;
}
