/*
 * Tests DetectPictureSize, which reads the picture size from an H.264 sequence parameter set or an
 * MPEG-4 video object layer near the start of a buffer, together with BitReader and FindStartCode.
 * Sps writes a parameter set field by field through BitWriter and Escape, so each case changes one
 * field from a 640x480 baseline. SizeCases mixes these with clip headers and hex dumps. Every case
 * is checked whole and at every prefix, so truncated input either fails or gives the full answer.
 * Vol builds MPEG-4 layers the same way for their own test.
 */
#include "media/PictureSize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/BitReader.h"
#include "media/BitWriter.h"

namespace {

// Reads two hex digits at a time; an odd trailing digit is ignored.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Only the first limit bytes are kept, enough to hold the clip's header for the size cases.
std::vector<uint8_t> ReadFile(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > limit) data.resize(limit);
  return data;
}

// Zeroing the outputs first means a failed call shows 0 whether or not DetectPictureSize writes
// them, so the -7 that the Table test sets never reaches its checks.
int Detect(const std::vector<uint8_t>& bytes, int* w, int* h) {
  *w = *h = 0;
  return DetectPictureSize(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()), w, h);
}

// A sequence parameter set made from its fields.
struct Sps {
  int profile = 66;
  int chromaFormat = 1;
  bool scaling = false;
  int pocType = 0;
  std::vector<int64_t> pocCycle;
  // 39 + 1 = 40 macroblocks of 16 pixels give a width of 640.
  uint64_t widthMbsMinus1 = 39;
  // 30 map units of 16 lines give 480 when frameMbsOnly is set.
  uint64_t heightMapUnitsMinus1 = 29;
  bool frameMbsOnly = true;
  bool crop = false;
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  uint64_t spsId = 0;
  uint64_t maxRefFrames = 1;

  std::vector<uint8_t> Rbsp() const {
    BitWriter bw;
    // profile_idc, zero constraint flags, level 40, then the parameter set id as Exp-Golomb.
    bw.U(8, profile).U(8, 0).U(8, 40).Ue(spsId);
    // These profiles add the chroma format, two bit-depth fields, a bypass flag and the
    // scaling-matrix flag before the common fields.
    if (profile >= 100) {
      bw.Ue(chromaFormat);
      if (chromaFormat == 3) bw.U(1, 0);
      bw.Ue(0).Ue(0).U(1, 0).U(1, scaling);
      if (scaling) {
        // The first six lists are 4x4 (16 entries) and the rest 8x8 (64 entries).
        int lists = chromaFormat == 3 ? 12 : 8;
        for (int i = 0; i < lists; ++i) {
          bw.U(1, 1);  // list present, explicit values
          int size = i < 6 ? 16 : 64;
          // Scale values start at 8 and move +2, -1 in turn (10, 9, 11, 10, ...). In H.264 a value
          // of 0 ends a list early, so here every entry is read.
          for (int j = 0; j < size; ++j) bw.Se(j % 2 == 0 ? 2 : -1);  // never reaches 0
        }
      }
    }
    // log2_max_frame_num_minus4 is 0, then the picture order count type.
    bw.Ue(0).Ue(pocType);
    if (pocType == 0) {
      // log2_max_pic_order_cnt_lsb_minus4 is 2.
      bw.Ue(2);
    } else if (pocType == 1) {
      // A zero always-zero flag, two signed offsets, the cycle length, then one signed offset per
      // entry, all of which a parser has to step over.
      bw.U(1, 0).Se(-2).Se(1).Ue(pocCycle.size());
      for (int64_t v : pocCycle) bw.Se(v);
    }
    // Reference frame count, gaps flag 0, width and height in macroblocks, then frame_mbs_only.
    bw.Ue(maxRefFrames).U(1, 0).Ue(widthMbsMinus1).Ue(heightMapUnitsMinus1).U(1, frameMbsOnly);
    // mb_adaptive_frame_field_flag is present only when field coding is allowed.
    if (!frameMbsOnly) bw.U(1, 1);
    // direct_8x8_inference set, then the cropping flag.
    bw.U(1, 1).U(1, crop);
    if (crop) bw.Ue(cropLeft).Ue(cropRight).Ue(cropTop).Ue(cropBottom);
    bw.U(1, 0);  // no VUI
    return bw.Finish();
  }

  std::vector<uint8_t> Nal() const {
    std::vector<uint8_t> out = {0, 0, 0, 1, 0x67};
    std::vector<uint8_t> body = Escape(Rbsp());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

// 120 x 16 = 1920 wide and 68 x 16 = 1088 high. In 4:2:0 frame coding a bottom crop of 4 removes 8
// lines, giving 1080.
Sps FullHd() {
  Sps s;
  s.widthMbsMinus1 = 119;
  s.heightMapUnitsMinus1 = 67;
  s.crop = true;
  s.cropBottom = 4;
  return s;
}

}  // namespace

TEST(BitReader, StopsAtTheEndAndRefusesOverlongCodes) {
  const uint8_t one[] = {0xA5};
  BitReader br(one, 1);
  // 0xA5 is 1010 0101: Read takes the high nibble, and Peek returns the low nibble without
  // consuming it.
  EXPECT_EQ(br.Read(4), 0xAu);
  EXPECT_EQ(br.Peek(4), 0x5u);
  EXPECT_EQ(br.Read(5), 0u);  // only 4 bits left
  EXPECT_FALSE(br.Ok());
  EXPECT_EQ(br.Read(1), 0u);  // stays failed

  // 32 leading zeros cannot be a field value.
  std::vector<uint8_t> longCode = BitWriter().Zeros(32).U(1, 1).U(32, 0).Finish();
  BitReader br2(longCode.data(), longCode.size());
  br2.ReadUe();
  EXPECT_FALSE(br2.Ok());

  // 31 leading zeros is the longest code: 2^32 - 2 at most.
  std::vector<uint8_t> longest = BitWriter().Ue(0xFFFFFFFEull).Finish();
  BitReader br3(longest.data(), longest.size());
  EXPECT_EQ(br3.ReadUe(), 0xFFFFFFFEu);
  EXPECT_TRUE(br3.Ok());

  // Signed values map to codes 5, 6 and 0, so this checks both signs and zero.
  std::vector<uint8_t> se = BitWriter().Se(3).Se(-3).Se(0).Finish();
  BitReader br4(se.data(), se.size());
  EXPECT_EQ(br4.ReadSe(), 3);
  EXPECT_EQ(br4.ReadSe(), -3);
  EXPECT_EQ(br4.ReadSe(), 0);
  EXPECT_TRUE(br4.Ok());
}

struct SizeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int width;  // 0: no size expected
  int height;
};

class DetectPictureSizeTable : public ::testing::TestWithParam<int> {};

std::vector<SizeCase> SizeCases() {
  std::vector<SizeCase> cases;
  cases.push_back({"full HD with bottom cropping", FullHd().Nal(), 1920, 1080});
  cases.push_back(
      {"640x360 clip", ReadFile(std::string(CAMLINK_TEST_DATA_DIR) + "/clip_640x360.h264", 300), 640, 360});
  cases.push_back({"1920x1080 clip",
                   ReadFile(std::string(CAMLINK_TEST_DATA_DIR) + "/clip_1920x1080.h264", 300), 1920, 1080});
  // High profile, explicit 4x4 and 8x8 scaling lists, 720x576.
  cases.push_back(
      {"high profile scaling lists",
       Hex("000000016764001eacd940b4126c0440000003004000000c83c58b65800000000168ebe3cb3951841ce8c632"
           "39c41912a30839d18c6473883231c1204013098e090481f8200984c1f04c703f09048240fc1004c1f04c2613"
           "098e09048240fc2412090e0984c261307c130621209048240fc704c1f04c260801f8482438261304012021e3"
           "82408026131c120903f040130983e098e07e12090481f8200983e0984c26131c12090481f84824121c130984"
           "c260f8260c42412090481f8e0983e0984c1003f09048704c"),
       720, 576});
  // Interlaced (field-coded) high profile 720x576.
  cases.push_back({"interlaced high profile",
                   Hex("000000016764001eacd940b424d8088000000300800000190f8a14cb0000000168fba3cb3002c0"), 720,
                   576});
  cases.push_back({"1280x720 high profile",
                   Hex("000000016764001facd9405005bb011000000300100000030320f18319600000000168ebe3cb"), 1280,
                   720});
  {
    Sps s;
    s.profile = 100;
    s.scaling = true;
    cases.push_back({"synthetic high profile with all lists", s.Nal(), 640, 480});
    s.chromaFormat = 3;
    cases.push_back({"synthetic 4:4:4 with twelve lists", s.Nal(), 640, 480});
  }
  {
    Sps s;
    s.pocType = 1;
    s.pocCycle = {1, -1, 7};
    cases.push_back({"picture order type 1", s.Nal(), 640, 480});
    s.pocType = 2;
    cases.push_back({"picture order type 2", s.Nal(), 640, 480});
    s.pocType = 3;
    // Type 3 lies outside 0 to 2, so no size may come out.
    cases.push_back({"picture order type 3 is not valid", s.Nal(), 0, 0});
  }
  {
    Sps s;
    s.frameMbsOnly = false;
    s.heightMapUnitsMinus1 = 17;
    s.crop = true;
    s.cropTop = 1;
    // Without frame_mbs_only the height doubles: 18 x 2 x 16 = 576. A top crop of 1 then counts 4
    // lines, leaving 572.
    cases.push_back({"field coding doubles the map units", s.Nal(), 640, 32 * 18 - 4});
  }
  {
    Sps s = FullHd();
    s.maxRefFrames = (1u << 24) - 1;  // 24 trailing zero bits: the escaped form carries 00 00 03
    std::vector<uint8_t> nal = s.Nal();
    cases.push_back({"emulation prevention inside the fields", nal, 1920, 1080});
  }
  {
    std::vector<uint8_t> nal = FullHd().Nal();
    // Start code, NAL header and four bytes of payload: profile, constraints, level and one more
    // byte, so the size fields are missing.
    nal.resize(9);
    cases.push_back({"truncated SPS", nal, 0, 0});
  }
  {
    Sps s;
    // 2^31 macroblocks times 16 cannot be a width, so the call must fail.
    s.widthMbsMinus1 = 0x7FFFFFFF;
    cases.push_back({"absurd width", s.Nal(), 0, 0});
    s.widthMbsMinus1 = 39;
    s.crop = true;
    // In 4:2:0 a left crop of 400 removes 800 pixels, more than the 640-pixel width.
    s.cropLeft = 400;
    cases.push_back({"cropping larger than the picture", s.Nal(), 0, 0});
  }
  {
    std::vector<uint8_t> nal = {0, 0, 0, 1, 0x67, 66, 0, 40};
    std::vector<uint8_t> zeros(20, 0);  // a 160-bit run of zeros as seq_parameter_set_id
    nal.insert(nal.end(), zeros.begin(), zeros.end());
    // 0xFF supplies the stop bit after 160 zeros, far beyond the 31 leading zeros BitReader
    // accepts.
    nal.push_back(0xFF);
    cases.push_back({"overlong Exp-Golomb code", nal, 0, 0});
  }
  {
    // Something before the SPS: a delimiter NAL, then the SPS further in.
    std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x09, 0xF0};
    std::vector<uint8_t> nal = FullHd().Nal();
    bytes.insert(bytes.end(), nal.begin(), nal.end());
    cases.push_back({"SPS after an access unit delimiter", bytes, 1920, 1080});
  }
  // Each case puts the SPS's 00 00 01 at filler + 1 and expects a size only when that position is
  // within kHeaderSearchLimit.
  for (size_t filler : {199, 200, 201}) {
    // The 00 00 01 of the SPS lands at 200, 201 or 202; 201 is the last looked at.
    std::vector<uint8_t> bytes(filler, 0x55);
    std::vector<uint8_t> nal = FullHd().Nal();
    bytes.insert(bytes.end(), nal.begin(), nal.end());
    bool seen = filler + 1 <= size_t(kHeaderSearchLimit);
    cases.push_back({seen ? "SPS at the end of the search window" : "SPS beyond the search window", bytes,
                     seen ? 1920 : 0, seen ? 1080 : 0});
  }
  cases.push_back(
      {"MPEG-4 simple profile 352x288",
       Hex("000001b001000001b58913000001000000012000c48d8800cd0b04241443000001b24c61766335392e33372e"
           "313030000001b3001007000001b61060b18299b7f1b6"),
       352, 288});
  cases.push_back({"MPEG-4 without object identifier 176x144",
                   Hex("000001b003000001b509000001000000012000bc0406c400670c161048518f000001b258766944303036"
                       "39000001b61061118476dfb8"),
                   176, 144});
  return cases;
}

TEST(DetectPictureSize, Table) {
  for (const SizeCase& c : SizeCases()) {
    SCOPED_TRACE(c.name);
    int w = -7, h = -7;
    int rc = Detect(c.bytes, &w, &h);
    // Failing cases must return -1 and leave both outputs at 0.
    if (c.width == 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(w, 0);
      EXPECT_EQ(h, 0);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
    }
  }
}

TEST(DetectPictureSize, EmulationPreventionCaseReallyCarriesAnEscape) {
  Sps s = FullHd();
  s.maxRefFrames = (1u << 24) - 1;
  // If no escape byte were inserted, the table's emulation-prevention case would test nothing the
  // full HD case does not.
  EXPECT_NE(Escape(s.Rbsp()).size(), s.Rbsp().size());
}

// Every prefix of every header: no read past the span (ASan watches), and a
// size, when one comes out, is the right one.
TEST(DetectPictureSize, EveryTruncationIsSafe) {
  for (const SizeCase& c : SizeCases()) {
    SCOPED_TRACE(c.name);
    // n runs from 0 to size - 1, so the empty prefix and every proper prefix are all tried.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + long(n));
      int w = 0, h = 0;
      if (Detect(cut, &w, &h) == 0) {
        EXPECT_EQ(w, c.width) << "prefix " << n;
        EXPECT_EQ(h, c.height) << "prefix " << n;
      }
    }
  }
}

TEST(DetectPictureSize, ShortOrNullInput) {
  int w = 0, h = 0;
  // A null pointer, a buffer holding only a start code and NAL header, and a negative length each
  // give -1.
  EXPECT_EQ(DetectPictureSize(nullptr, 10, &w, &h), -1);
  const char four[] = {0, 0, 1, 0x67};
  EXPECT_EQ(DetectPictureSize(four, 4, &w, &h), -1);
  EXPECT_EQ(DetectPictureSize(four, -5, &w, &h), -1);
}

namespace {

// A video object layer from its fields, behind a visual object sequence.
std::vector<uint8_t> Vol(int objectType, int shape, bool vbv, int width, int height, int resolution = 25,
                         bool fixedRate = true) {
  BitWriter bw;
  // Visual object sequence start code, then a profile and level of 1.
  bw.U(32, 0x1B0).U(8, 1);                                                           // sequence, profile
  bw.U(32, 0x1B5).U(1, 0).U(4, 1).U(1, 1).U(4, 5).U(1, 1).U(24, 0x010101).Zeros(5);  // visual object, signal
                                                                                     // type
  bw.U(32, 0x100);                                                                   // video object
  // Video object layer start code, random_accessible 0, the object type, then an identifier with
  // version 2 and priority 1, which adds fields a parser must step over.
  bw.U(32, 0x120).U(1, 0).U(8, objectType).U(1, 1).U(4, 2).U(3, 1);  // layer, identifier verid 2
  // Aspect ratio code 15 is followed by an 8-bit width and an 8-bit height.
  bw.U(4, 15).U(16, 0x0A0B);                                         // extended aspect ratio
  // vol_control_parameters set, then three bits of chroma format and low delay, then the vbv flag.
  bw.U(1, 1).U(3, 0x5).U(1, vbv);                                    // control parameters
  // Three 15-bit fields, a 3-bit and an 11-bit field and a final 15-bit field, each followed by a
  // marker bit, add up to 79 bits.
  if (vbv)
    bw.U(15, 0x7FFF)
        .U(1, 1)
        .U(15, 0)
        .U(1, 1)
        .U(15, 0x1234)
        .U(1, 1)
        .U(3, 7)
        .U(11, 0x7FF)
        .U(1, 1)
        .U(15, 3)
        .U(1, 1);
  bw.U(2, shape);
  // The grayscale shape carries a 4-bit extension when the version is not 1.
  if (shape == 3) bw.U(4, 0);
  // Marker, 16-bit vop_time_increment_resolution, marker, fixed_vop_rate flag.
  bw.U(1, 1).U(16, resolution).U(1, 1).U(1, fixedRate);
  if (fixedRate) {
    int bits = 0;
    // The fixed increment takes as many bits as resolution - 1 needs, at least one: 25 needs 5,
    // 30000 needs 15, and 1 needs none and is rounded up to 1.
    for (int v = resolution - 1; v > 0; v >>= 1) ++bits;
    bw.U(bits == 0 ? 1 : bits, 1);
  }
  // Only the rectangular shape carries the 13-bit width and height, each between marker bits.
  if (shape == 0) bw.U(1, 1).U(13, width).U(1, 1).U(13, height).U(1, 1);
  return bw.Finish();
}

}  // namespace

TEST(DetectPictureSize, Mpeg4VolFields) {
  int w = 0, h = 0;
  EXPECT_EQ(Detect(Vol(1, 0, false, 704, 576), &w, &h), 0);
  EXPECT_EQ(w, 704);
  EXPECT_EQ(h, 576);
  // The vbv parameters take 79 bits; any other count would shift the size.
  EXPECT_EQ(Detect(Vol(4, 0, true, 320, 240, 30000), &w, &h), 0);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  // A resolution of 1 tries the one-bit minimum for the fixed increment.
  EXPECT_EQ(Detect(Vol(1, 0, false, 640, 480, 1), &w, &h), 0);
  EXPECT_EQ(w, 640);

  EXPECT_EQ(Detect(Vol(2, 0, false, 704, 576), &w, &h), -1);  // object type not handled
  EXPECT_EQ(Detect(Vol(1, 1, false, 704, 576), &w, &h), -1);  // binary shape
  EXPECT_EQ(Detect(Vol(1, 3, false, 704, 576), &w, &h), -1);  // grayscale
  EXPECT_EQ(Detect(Vol(1, 0, false, 0, 576), &w, &h), -1);    // no width

  // A picture before any layer header.
  std::vector<uint8_t> vop = BitWriter().U(32, 0x1B0).U(8, 1).U(32, 0x1B6).U(32, 0).Finish();
  EXPECT_EQ(Detect(vop, &w, &h), -1);
  // Unknown start codes are stepped over until the data ends.
  std::vector<uint8_t> junk = BitWriter().U(32, 0x1B0).U(8, 1).U(32, 0x1BA).U(32, 0x12345678).Finish();
  EXPECT_EQ(Detect(junk, &w, &h), -1);
}

TEST(FindStartCode, Positions) {
  struct Case {
    std::vector<uint8_t> bytes;
    int expected;
  };
  // Fills total bytes with 0x11 and copies the code in at pos.
  auto at = [](int pos, std::vector<uint8_t> code, size_t total) {
    std::vector<uint8_t> v(total, 0x11);
    std::copy(code.begin(), code.end(), v.begin() + pos);
    return v;
  };
  // Four-byte and three-byte codes are both reported at their first zero. A code at 201 is found
  // and one at 202 is not, the same bound as the SPS window cases.
  const Case cases[] = {
      {at(0, {0, 0, 0, 1, 0x65}, 10), 0},
      {at(0, {0, 0, 1, 0x65}, 10), 0},
      {at(7, {0, 0, 0, 1, 0x41}, 20), 7},
      {at(201, {0, 0, 1, 0x41}, 300), 201},
      {at(202, {0, 0, 1, 0x41}, 300), -1},
      {{0, 0, 0, 1}, -1},        // p + 4 must stay below the length
      {{0, 0, 1, 0x65, 0}, 0},   // shortest frame with a code
      {{0, 0, 0, 0, 0, 0}, -1},  // zeros only
      {{}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(FindStartCode(c.bytes.data(), int(c.bytes.size())), c.expected);
}
