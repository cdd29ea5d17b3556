/*
 * Formats a ProbeReport two ways: as aligned text tables and as one JSON object. The exit code
 * decides the final line of both. Obj and Array build the JSON by appending already-encoded
 * strings, and Quote escapes every string value and key. The text output skips the stream and
 * playback tables when they are empty. WriteReportJson writes the JSON text in one fwrite.
 */
#include "ProbeReport.h"

#include <cinttypes>
#include <cstdio>

namespace {

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", u);
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One JSON object built field by field.
class Obj {
 public:
  Obj& Str(const char* key, const std::string& value) { return Raw(key, Quote(value)); }
  Obj& Int(const char* key, long long value) { return Raw(key, std::to_string(value)); }
  // Always prints two decimals: 3.14159 becomes 3.14, and 5 becomes 5.00.
  Obj& Num(const char* key, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return Raw(key, text);
  }
  Obj& Bool(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  // The first field opens the brace and each later field adds a comma. The value is inserted as
  // given, so it must already be valid JSON.
  Obj& Raw(const char* key, const std::string& value) {
    m_Text += m_Text.empty() ? "{" : ",";
    m_Text += Quote(key) + ":" + value;
    return *this;
  }
  // An object with no fields comes out as {}.
  std::string Done() const { return m_Text.empty() ? "{}" : m_Text + "}"; }

 private:
  std::string m_Text;
};

template <typename T, typename F>
std::string Array(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",\n  ";
    out += one(items[i]);
  }
  return out + "]";
}

const char* Mark(bool ok) {
  // Both marks are four characters wide, so the table columns stay aligned.
  return ok ? "ok  " : "FAIL";
}

}  // namespace

int ProbeReport::ExitCode() const {
  // An unreachable device gives 2 whatever the findings. Otherwise any row, stream or playback
  // that is not ok gives 1, and empty lists count as conforming.
  if (!device.reached) return 2;
  bool ok = true;
  for (const RowFindings& r : rows) ok = ok && r.ok;
  for (const StreamFindings& s : streams) ok = ok && s.ok;
  for (const PlaybackFindings& p : playbacks) ok = ok && p.ok;
  return ok ? 0 : 1;
}

void PrintReport(const ProbeReport& report, FILE* out) {
  const DeviceFindings& d = report.device;
  // An unreachable device prints only its problem; there are no tables and no final line.
  if (!d.reached) {
    std::fprintf(out, "device: not reachable (%s)\n", d.problem.c_str());
    return;
  }
  std::fprintf(out,
               "device: id %s, information layout %d, generation %d, %d video / %d playback channels, "
               "%d alarm in / %d out\n\n",
               d.deviceId.c_str(), d.infoLayout, d.generation, d.videoChannels, d.playbackChannels, d.alarmIn,
               d.alarmOut);
  std::fprintf(out, "%-4s %-28s %5s %5s %8s %-14s %6s %8s  %s\n", "", "request", "id", "answer", "size",
               "expected", "result", "ms", "verdict");
  for (const RowFindings& r : report.rows) {
    // A negative ms or size and a zero answer id mean no value, shown as "-".
    char ms[32] = "-";
    if (r.ms >= 0) std::snprintf(ms, sizeof ms, "%.1f", r.ms);
    char id[16] = "-";
    if (r.answerId != 0) std::snprintf(id, sizeof id, "%u", static_cast<unsigned>(r.answerId));
    char size[32] = "-";
    if (r.answerSize >= 0) std::snprintf(size, sizeof size, "%ld", r.answerSize);
    std::fprintf(out, "%s %-28s %5u %5s %8s %-14s %6d %8s  %s\n", Mark(r.ok), r.name.c_str(),
                 static_cast<unsigned>(r.request), id, size, r.expectedSize.c_str(), r.deviceResult, ms,
                 r.verdict.c_str());
  }
  if (!report.streams.empty()) {
    std::fprintf(out, "\n%-4s %-9s %-10s %-10s %6s %6s %7s %8s %7s %5s %7s %8s  %s\n", "", "stream", "format",
                 "picture", "fps", "gop", "kbit/s", "frames", "damaged", "gaps", "largest", "too big",
                 "verdict");
    for (const StreamFindings& s : report.streams) {
      char name[16], picture[24], fps[24], gop[24] = "-";
      std::snprintf(name, sizeof name, "ch%d/%s", s.channel, s.stream == 0 ? "main" : "sub");
      std::snprintf(picture, sizeof picture, "%dx%d", s.width, s.height);
      std::snprintf(fps, sizeof fps, "%.1f", s.measuredFps);
      // One key frame alone gives no interval.
      if (s.keyInterval > 0) std::snprintf(gop, sizeof gop, "%.1f", s.keyInterval);
      std::fprintf(out,
                   "%s %-9s %-10s %-10s %6s %6s %7.0f %8" PRIu64 " %7" PRIu64 " %5" PRIu64 " %7" PRIu64
                   " %8" PRIu64 "  %s\n",
                   Mark(s.ok), name, s.format.c_str(), picture, fps, gop, s.kbps, s.frames, s.damaged,
                   s.sequenceGaps, s.largest, s.tooLarge, s.verdict.c_str());
    }
  }
  if (!report.playbacks.empty()) {
    std::fprintf(out, "\n%-4s %-7s %6s %6s %-10s %8s %7s %4s %9s  %s\n", "", "playback", "today", "yday",
                 "format", "frames", "damaged", "end", "ack ms", "verdict");
    for (const PlaybackFindings& p : report.playbacks) {
      char ack[32];
      // Prints the mean and the maximum together, for example 4.2/17.0.
      std::snprintf(ack, sizeof ack, "%.1f/%.1f", p.ackMeanMs, p.ackMaxMs);
      std::fprintf(out, "%s ch%-6d %6d %6d %-10s %8" PRIu64 " %7" PRIu64 " %4s %9s  %s\n", Mark(p.ok),
                   p.channel, p.filesToday, p.filesYesterday, p.format.c_str(), p.frames, p.damaged,
                   p.endOfFile ? "yes" : "no", ack, p.verdict.c_str());
    }
  }
  const int code = report.ExitCode();
  std::fprintf(out, "\n%s\n", code == 0 ? "conforms" : "does NOT conform");
}

std::string ReportJson(const ProbeReport& report) {
  const DeviceFindings& d = report.device;
  Obj device;
  device.Bool("reached", d.reached).Str("problem", d.problem).Int("info_layout", d.infoLayout);
  device.Int("generation", d.generation).Int("video_channels", d.videoChannels);
  device.Int("playback_channels", d.playbackChannels).Int("alarm_in", d.alarmIn).Int("alarm_out", d.alarmOut);
  device.Str("device_id", d.deviceId);
  const std::string rows = Array(report.rows, [](const RowFindings& r) {
    Obj o;
    o.Str("name", r.name)
        .Int("request", r.request)
        .Int("expected_id", r.expectedId)
        .Bool("answered", r.answered);
    o.Int("answer_id", r.answerId).Int("answer_size", r.answerSize).Str("expected_size", r.expectedSize);
    o.Int("device_result", r.deviceResult).Int("client_result", r.clientResult).Num("ms", r.ms);
    o.Bool("ok", r.ok).Str("verdict", r.verdict);
    return o.Done();
  });
  const std::string streams = Array(report.streams, [](const StreamFindings& s) {
    Obj o;
    o.Int("channel", s.channel)
        .Int("stream", s.stream)
        .Int("start_result", s.startResult)
        .Str("format", s.format);
    o.Int("width", s.width).Int("height", s.height).Int("declared_fps", s.declaredFps);
    o.Num("measured_fps", s.measuredFps).Num("key_interval", s.keyInterval).Num("kbps", s.kbps);
    o.Int("frames", static_cast<long long>(s.frames)).Int("key_frames", static_cast<long long>(s.keyFrames));
    o.Int("sequence_gaps", static_cast<long long>(s.sequenceGaps));
    o.Int("damaged", static_cast<long long>(s.damaged)).Int("largest", static_cast<long long>(s.largest));
    o.Int("too_large", static_cast<long long>(s.tooLarge)).Bool("ok", s.ok).Str("verdict", s.verdict);
    return o.Done();
  });
  const std::string playbacks = Array(report.playbacks, [](const PlaybackFindings& p) {
    Obj o;
    o.Int("channel", p.channel).Int("search_result", p.searchResult).Int("files_today", p.filesToday);
    o.Int("files_yesterday", p.filesYesterday).Str("file", p.file).Int("open_result", p.openResult);
    o.Str("format", p.format).Int("messages", static_cast<long long>(p.messages));
    o.Int("frames", static_cast<long long>(p.frames)).Int("damaged", static_cast<long long>(p.damaged));
    o.Bool("end_of_file", p.endOfFile).Bool("data_after_end", p.dataAfterEnd);
    o.Num("ack_mean_ms", p.ackMeanMs).Num("ack_max_ms", p.ackMaxMs).Int("close_result", p.closeResult);
    o.Bool("ok", p.ok).Str("verdict", p.verdict);
    return o.Done();
  });
  Obj top;
  // exit_code uses the same rule as the text output's final line.
  top.Int("exit_code", report.ExitCode()).Raw("device", device.Done()).Raw("rows", rows);
  top.Raw("streams", streams).Raw("playbacks", playbacks);
  return top.Done() + "\n";
}

bool WriteReportJson(const ProbeReport& report, const std::string& path) {
  // Mode "w" truncates an existing file.
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const std::string text = ReportJson(report);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed even after a short write; the result is true only when both the write and
  // the close succeeded.
  return std::fclose(f) == 0 && ok;
}
