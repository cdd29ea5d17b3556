/*
 * Finds NAL units in an H.264 Annex B byte stream and reads the picture size from a sequence
 * parameter set. FindNalUnits splits the data on 00 00 01 start codes and records each unit's
 * type, offset and size. InspectFrame marks slices and IDR units from those types and decodes the
 * first SPS that parses through ParseSpsSize. ParseSpsSize removes emulation-prevention bytes and
 * walks the SPS fields with a BitReader that flags overruns.
 */
#include "platsim/H264Info.h"

#include <utility>

namespace platsim {

std::vector<NalUnit> FindNalUnits(const uint8_t* data, size_t len) {
  std::vector<NalUnit> units;
  size_t i = 0;
  auto startCodeAt = [&](size_t k) {
    return k + 3 <= len && data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1;
  };
  while (i + 3 <= len && !startCodeAt(i)) ++i;
  while (i + 3 <= len) {
    size_t begin = i + 3;
    size_t j = begin;
    while (j + 3 <= len && !startCodeAt(j)) ++j;
    // With no further start code, the unit runs to the end of the data.
    size_t end = j + 3 <= len ? j : len;
    // A 4-byte start code leaves one zero byte at the end of the previous unit.
    size_t trimmed = end;
    // The last unit keeps its trailing zeros, because no start code follows it.
    if (end < len && trimmed > begin && data[trimmed - 1] == 0) --trimmed;
    // The type is the low 5 bits of the first byte after the start code; units with no bytes
    // between start codes are dropped.
    if (trimmed > begin) units.push_back({data[begin] & 0x1F, begin, trimmed - begin});
    i = end;
  }
  return units;
}

namespace {

// Bit reader over an RBSP with emulation-prevention bytes already removed;
// every read past the end sets a flag instead of touching memory.
class BitReader {
 public:
  explicit BitReader(std::vector<uint8_t> b) : buf_(std::move(b)) {}
  unsigned Bit() {
    if (pos_ >= buf_.size() * 8) {
      over_ = true;
      return 0;
    }
    unsigned v = (buf_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return v;
  }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v = v << 1 | Bit();
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      // More than 31 leading zeros cannot fit in 32 bits, so this counts as an overrun.
      if (over_ || ++zeros > 31) {
        over_ = true;
        return 0;
      }
    }
    // Exp-Golomb decoding: for 00111, two zeros are followed by the suffix 11, giving (4-1)+3 = 6.
    return ((1u << zeros) - 1) + Bits(zeros);
  }
  int32_t Se() {
    uint32_t k = Ue();
    // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  bool Over() const { return over_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  bool over_ = false;
};

// Scaling list values are read only to move past them; once next reaches 0, no further deltas are
// read for that list.
void SkipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !r.Over(); ++j) {
    // Adding 256 keeps the sum non-negative before the modulo for in-range deltas.
    if (next != 0) next = (last + r.Se() + 256) % 256;
    last = next == 0 ? last : next;
  }
}

}  // namespace

bool ParseSpsSize(const uint8_t* nal, size_t len, int* width, int* height) {
  if (len < 4 || (nal[0] & 0x1F) != 7) return false;
  std::vector<uint8_t> rbsp;
  rbsp.reserve(len);
  for (size_t i = 1; i < len; ++i) {
    // In 00 00 03, the two zeros are kept and the 03 is skipped.
    if (i + 2 < len && nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) {
      rbsp.push_back(0);
      rbsp.push_back(0);
      i += 2;
      continue;
    }
    rbsp.push_back(nal[i]);
  }
  BitReader r(std::move(rbsp));
  unsigned profile = r.Bits(8);
  r.Bits(16);  // constraint flags, level
  r.Ue();      // seq_parameter_set_id
  unsigned chroma = 1;
  bool separatePlanes = false;
  static const unsigned kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  bool high = false;
  // Only these profiles carry the chroma format, bit depths and scaling lists before
  // log2_max_frame_num.
  for (unsigned p : kHighProfiles) high = high || p == profile;
  if (high) {
    chroma = r.Ue();
    if (chroma > 3) return false;
    if (chroma == 3) separatePlanes = r.Bit();
    r.Ue();  // bit depth luma
    r.Ue();  // bit depth chroma
    r.Bit();
    if (r.Bit()) {
      // Eight lists, or twelve for 4:4:4; the first six hold 16 entries and the rest hold 64.
      int lists = chroma == 3 ? 12 : 8;
      for (int k = 0; k < lists && !r.Over(); ++k)
        if (r.Bit()) SkipScalingList(r, k < 6 ? 16 : 64);
    }
  }
  r.Ue();  // log2_max_frame_num
  unsigned pocType = r.Ue();
  if (pocType == 0) {
    r.Ue();
  } else if (pocType == 1) {
    r.Bit();
    r.Se();
    r.Se();
    unsigned cycle = r.Ue();
    // Capping the cycle length bounds the loop on corrupt input.
    if (cycle > 255) return false;
    for (unsigned k = 0; k < cycle && !r.Over(); ++k) r.Se();
  } else if (pocType != 2) {
    return false;
  }
  r.Ue();  // max_num_ref_frames
  r.Bit();
  uint32_t mbWidth = r.Ue() + 1;
  uint32_t mapHeight = r.Ue() + 1;
  bool frameMbsOnly = r.Bit();
  if (!frameMbsOnly) r.Bit();
  r.Bit();  // direct_8x8_inference
  uint32_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
  if (r.Bit()) {
    cropL = r.Ue();
    cropR = r.Ue();
    cropT = r.Ue();
    cropB = r.Ue();
  }
  // Checked after all the reads, because an overrun makes the values read so far zero and
  // meaningless; 1024 macroblocks caps each dimension at 16384 samples.
  if (r.Over() || mbWidth > 1024 || mapHeight > 1024) return false;
  unsigned arrayType = separatePlanes ? 0 : chroma;
  // Crop offsets count in units of 2 samples horizontally for 4:2:0 and 4:2:2, and of 1 sample for
  // 4:4:4, monochrome or separate planes; vertically the unit is 2 for 4:2:0 and doubles for field
  // coding.
  unsigned cropX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
  unsigned cropY = (arrayType == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
  long w = long(mbWidth) * 16 - long(cropX) * (long(cropL) + cropR);
  // Example for 1920x1080 progressive 4:2:0: mbWidth 120 and mapHeight 68 with crop bottom 4 give
  // 1920 and 68*16 - 2*4 = 1080.
  long h = long(mapHeight) * 16 * (frameMbsOnly ? 1 : 2) - long(cropY) * (long(cropT) + cropB);
  if (w <= 0 || h <= 0) return false;
  *width = int(w);
  *height = int(h);
  return true;
}

FrameNals InspectFrame(const uint8_t* data, size_t len) {
  FrameNals f;
  for (const NalUnit& u : FindNalUnits(data, len)) {
    if (u.type == 5) f.hasIdr = true;
    if (u.type >= 1 && u.type <= 5) f.hasSlice = true;
    // The first SPS that parses sets the size; if one fails to parse, a later SPS is still tried.
    if (u.type == 7 && f.width == 0) {
      int w = 0, h = 0;
      if (ParseSpsSize(data + u.offset, u.size, &w, &h)) {
        f.width = w;
        f.height = h;
      }
    }
  }
  return f;
}

}  // namespace platsim
