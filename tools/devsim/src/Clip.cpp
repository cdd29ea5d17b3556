/*
 * Loads an H.264 Annex-B clip and cuts it into access units for the simulator's streams, noting
 * which hold an IDR and the picture size from the first readable SPS. FindNals locates start
 * codes, SplitAccessUnits groups NAL units into pictures by NAL type and first_mb_in_slice, and
 * BitReader decodes the SPS's exp-Golomb fields for ReadSpsPictureSize. Clip::Load fills frames,
 * idr, width and height together; NextIdr and IdrAtOrBefore index into idr, which holds one flag
 * per frame.
 */
#include "Clip.h"

#include <cstdio>

#include "devsim/DeviceSim.h"

namespace devsim {
namespace {

struct NalRef {
  size_t start;    // first byte of the start code
  size_t payload;  // first byte after the start code
};

std::vector<NalRef> FindNals(const std::vector<uint8_t>& s) {
  std::vector<NalRef> nals;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      // A four-byte start code 00 00 00 01 is reported from its leading zero, so cuts keep the
      // whole code with the NAL unit it opens.
      const size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      nals.push_back({start, i + 3});
      // Together with ++i this steps past all three start-code bytes before scanning resumes.
      i += 2;
    }
  }
  return nals;
}

int NalType(const std::vector<uint8_t>& s, const NalRef& n) {
  // -1 when the start code ends the buffer; -1 is no slice type and opens no unit.
  return n.payload < s.size() ? (s[n.payload] & 0x1F) : -1;
}

bool IsSlice(int type) {
  return type == 1 || type == 5;
}

// first_mb_in_slice is ue(v) at the start of the slice header: 0 is the single bit 1.
bool StartsPicture(const std::vector<uint8_t>& s, const NalRef& n) {
  // The top bit of the first slice-header byte is 1 only when first_mb_in_slice is 0, so later
  // slices of the same picture do not start a new unit.
  return n.payload + 1 < s.size() && (s[n.payload + 1] & 0x80) != 0;
}

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t len) {
    // Drop emulation-prevention bytes so that the bits are the RBSP's.
    for (size_t i = 0; i < len; ++i) {
      // In each 00 00 03 sequence the 03 is dropped.
      if (i >= 2 && data[i] == 3 && data[i - 1] == 0 && data[i - 2] == 0) continue;
      rbsp_.push_back(data[i]);
    }
  }
  bool ok() const { return ok_; }
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      // Reading past the end sets ok_ to false for good and yields 0, so callers check ok() once
      // after a run of reads.
      if (pos_ >= rbsp_.size() * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (ok_ && Bits(1) == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    // Example: bits 0 0 1 0 1 give zeros = 2, then Bits(2) = 1, so (1 << 2) - 1 + 1 = 4.
    return ok_ ? ((1u << zeros) - 1 + Bits(zeros)) : 0;
  }
  int32_t Se() {
    const uint32_t k = Ue();
    // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The values are read only to move the reader past them; once next becomes 0 no further deltas are
// present in the list.
void SkipScalingList(BitReader& br, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && br.ok(); ++j) {
    if (next != 0) next = (last + br.Se() + 256) % 256;
    last = (next == 0) ? last : next;
  }
}

}  // namespace

bool ReadSpsPictureSize(const uint8_t* nal, size_t len, int* width, int* height) {
  // The low five bits of the NAL header must be 7, the SPS type.
  if (len < 4 || (nal[0] & 0x1F) != 7) return false;
  BitReader br(nal + 1, len - 1);
  const uint32_t profile = br.Bits(8);
  br.Bits(16);  // constraint flags, level
  br.Ue();      // seq_parameter_set_id
  uint32_t chroma = 1;
  switch (profile) {
    // Only these profiles carry chroma_format_idc and the fields after it; all others keep 4:2:0
    // (chroma 1).
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: {
      chroma = br.Ue();
      if (chroma == 3) br.Bits(1);
      // Luma and chroma bit depths, then the transform-bypass flag.
      br.Ue();
      br.Ue();
      br.Bits(1);
      if (br.Bits(1)) {
        // 4:4:4 has twelve scaling lists; the first six are 4x4 (16 entries), the rest 8x8 (64).
        const int lists = chroma == 3 ? 12 : 8;
        for (int i = 0; i < lists; ++i)
          if (br.Bits(1)) SkipScalingList(br, i < 6 ? 16 : 64);
      }
      break;
    }
    default:
      break;
  }
  br.Ue();  // log2_max_frame_num_minus4
  const uint32_t pocType = br.Ue();
  if (pocType == 0) {
    br.Ue();
  } else if (pocType == 1) {
    br.Bits(1);
    br.Se();
    br.Se();
    const uint32_t n = br.Ue();
    // The count of reference offsets is capped at 256 so a garbage value cannot loop for long.
    for (uint32_t i = 0; i < n && i < 256 && br.ok(); ++i) br.Se();
  }
  br.Ue();     // max_num_ref_frames
  br.Bits(1);  // gaps_in_frame_num_value_allowed_flag
  const uint32_t wMbs = br.Ue() + 1;
  const uint32_t hUnits = br.Ue() + 1;
  const uint32_t frameMbsOnly = br.Bits(1);
  if (!frameMbsOnly) br.Bits(1);
  br.Bits(1);  // direct_8x8_inference_flag
  uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
  if (br.Bits(1)) {
    cl = br.Ue();
    cr = br.Ue();
    ct = br.Ue();
    cb = br.Ue();
  }
  // The 1024 limits reject sizes from a damaged SPS before they are multiplied.
  if (!br.ok() || wMbs > 1024 || hUnits > 1024) return false;
  const uint32_t unitX = chroma == 0 ? 1 : (chroma == 3 ? 1 : 2);
  // Crop offsets count in chroma units: two luma pixels across and down for 4:2:0, doubled down
  // for field-coded streams.
  const uint32_t unitY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
  const long w = static_cast<long>(wMbs * 16) - static_cast<long>(unitX * (cl + cr));
  // Example: 1920x1080 4:2:0 progressive has wMbs 120, hUnits 68 and bottom crop 4, so h = 68 * 16
  // - 2 * 4 = 1080 and w = 1920.
  const long h = static_cast<long>((2 - frameMbsOnly) * hUnits * 16) - static_cast<long>(unitY * (ct + cb));
  if (w <= 0 || h <= 0) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> units;
  const std::vector<NalRef> nals = FindNals(s);
  if (nals.empty()) return units;
  size_t auStart = 0;  // bytes before the first start code go with the first unit
  bool haveSlice = false;
  for (const NalRef& n : nals) {
    const int type = NalType(s, n);
    // A unit ends only after a slice has been seen, so SEI, parameter sets and delimiters go with
    // the picture that follows. Example: SPS PPS IDR SEI P gives [SPS PPS IDR] and [SEI P].
    const bool boundary = haveSlice && ((type >= 6 && type <= 9) || (type >= 14 && type <= 18) ||
                                        (IsSlice(type) && StartsPicture(s, n)));
    if (boundary) {
      units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(auStart),
                         s.begin() + static_cast<std::ptrdiff_t>(n.start));
      auStart = n.start;
      haveSlice = false;
    }
    if (IsSlice(type)) haveSlice = true;
  }
  // The last unit runs to the end of the input, so no byte is lost between units.
  units.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(auStart), s.end());
  return units;
}

bool IsIdrAccessUnit(const std::vector<uint8_t>& au) {
  for (const NalRef& n : FindNals(au))
    if (NalType(au, n) == 5) return true;
  return false;
}

bool Clip::Load(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = "cannot open clip " + path;
    return false;
  }
  std::vector<uint8_t> data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  frames = SplitAccessUnits(data);
  idr.clear();
  width = height = 0;
  for (const auto& au : frames) {
    idr.push_back(IsIdrAccessUnit(au));
    // The size comes from the first unit holding an SPS that parses; later SPS units are not read.
    if (width == 0) {
      for (const NalRef& r : FindNals(au)) {
        if (NalType(au, r) == 7 &&
            ReadSpsPictureSize(au.data() + r.payload, au.size() - r.payload, &width, &height))
          break;
      }
    }
  }
  if (frames.empty() || width == 0) {
    if (error) *error = "no H.264 pictures with a readable SPS in " + path;
    return false;
  }
  return true;
}

// The search wraps past the end. Example: 50 frames with IDRs at 0 and 25, from 30 gives 0. It
// also gives 0 when no frame is an IDR.
size_t Clip::NextIdr(size_t from) const {
  for (size_t k = 0; k < frames.size(); ++k) {
    const size_t i = (from + k) % frames.size();
    if (idr[i]) return i;
  }
  return 0;
}

size_t Clip::IdrAtOrBefore(size_t index) const {
  // Counts down from index to 0, skipping indices past the end of idr; 0 when none is an IDR.
  for (size_t i = index + 1; i-- > 0;)
    if (i < idr.size() && idr[i]) return i;
  return 0;
}

}  // namespace devsim
