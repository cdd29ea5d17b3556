/*
 * Drives the control connection. ProbeConnect checks that the control socket exists under
 * options.dir, configures the shared client manager, and runs the handshake on a separate thread
 * with a time limit. ProbeControl should only follow a successful connect. It reads the device
 * information first, because that answer decides which generation every later answer size is
 * checked against, and then runs each callable read-only row through ProbeRow. Every exchange
 * takes a log mark before sending, so Judge only looks at messages logged after it. Judge then
 * turns the logged answer and the client's return code into one RowFindings.
 */
#include "ControlProbe.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "CatalogueCalls.h"
#include "LocalSDKManage/CLocalSDKManager.h"
#include "LocalSDKManage/LocalSDKManage.h"
#include "LocalSDKManage/LocalSdkAnswerShape.h"

namespace {

// Rows the agent itself depends on: a device that refuses one of them does
// not work with camlink, whatever else it answers.
bool AgentNeeds(LocalSdkOpIndex index) {
  switch (index) {
    case OP_GetDevInfo:
    case OP_GetNetworkSetting:
    case OP_GetVideoEncode:
    case OP_GetChannelInfo:
    case OP_GetChannelInfoV2:
    case OP_GetDigChannelState:
    case OP_FindFile:
      return true;
    default:
      return false;
  }
}

// Renders the expected answer size for the report. For example, kExact with bytes 100 and alt 0
// gives "100", and kTail with unit 8, bytes 4 and alt 12 gives "n*8+4 or 12". A kind outside the
// four cases falls through to "?".
std::string Describe(const LocalSdkAnswerSize& size) {
  switch (size.kind) {
    case LocalSdkAnswerSize::kAny:
      return "any";
    case LocalSdkAnswerSize::kExact:
      return std::to_string(size.bytes) + (size.alt != 0 ? " or " + std::to_string(size.alt) : "");
    case LocalSdkAnswerSize::kMultiple:
      return "n*" + std::to_string(size.unit);
    case LocalSdkAnswerSize::kTail:
      return "n*" + std::to_string(size.unit) + "+" + std::to_string(size.bytes) + " or " +
             std::to_string(size.alt);
  }
  return "?";
}

double Ms(ProbeClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// What one row's exchange shows, given what the client returned.
void Judge(const ProbeOptions& options, const SdkOp& op, LocalSdkOpIndex index, bool deviceV2, size_t mark,
           ProbeClock::time_point sent, int rc, CMessageLog& log, RowFindings* row) {
  // The checks run in a fixed order and the first one that fails sets the verdict: wrong or
  // missing answer id, device refusal, payload size, slowness, and last the client's return code.
  // row->ok stays false unless a refusal concerns a row the agent does not need, or every check
  // passes.
  row->name = op.name;
  row->request = op.req;
  row->expectedId = op.rsp;
  row->clientResult = rc;
  const LocalSdkAnswerSize expected = LocalSdkExpectedAnswerSize(op, deviceV2);
  row->expectedSize = Describe(expected);
  SeenMessage answer;
  row->answered = log.FindReceived(mark, op.rsp, &answer);
  if (!row->answered) {
    // With no answer of the expected id, the first answer-like message after the mark is reported,
    // so a device that replies under another id shows which id it used.
    if (log.FirstAnswerLike(mark, &answer)) {
      row->answerId = answer.id;
      row->answerSize = answer.dataLen;
      row->deviceResult = answer.result;
      row->verdict =
          "answered with id " + std::to_string(answer.id) + " instead of " + std::to_string(op.rsp);
    } else {
      row->verdict = "no answer within " + std::to_string(options.waitMs) + " ms";
    }
    return;
  }
  row->answerId = answer.id;
  row->answerSize = answer.dataLen;
  row->deviceResult = answer.result;
  // The time comes from the moment the log received the answer, not from when the client call
  // returned.
  row->ms = Ms(answer.at - sent);
  if (answer.result != 0) {
    // The device's own refusal is part of the protocol; only the requests
    // the agent lives on must succeed.
    row->ok = !AgentNeeds(index);
    row->verdict = std::string("refused with result ") + std::to_string(answer.result) +
                   (row->ok ? " (not used by camlink)" : " (camlink needs this request)");
    return;
  }
  if (!expected.Accepts(answer.dataLen)) {
    row->verdict = "answer of " + std::to_string(answer.dataLen) + " bytes, camlink expects " +
                   row->expectedSize + " for a generation-" + (deviceV2 ? "2" : "1") + " device";
    return;
  }
  if (row->ms > options.slowMs) {
    row->verdict = "slow: answered after " + std::to_string(static_cast<int>(row->ms)) + " ms";
    return;
  }
  // This is reached only when the device's answer had the right id, result and size, so a negative
  // rc here means the client side turned that answer down.
  if (rc < 0) {
    row->verdict = "camlink's client rejected the answer (" + std::to_string(rc) + ")";
    return;
  }
  row->ok = true;
  row->verdict = "ok";
}

// Runs one row and judges it.
RowFindings ProbeRow(const ProbeOptions& options, LocalSdkOpIndex index, bool deviceV2, CMessageLog& log,
                     ProbeRecord& record) {
  const SdkOp& op = kLocalSdkOps[index];
  record.Prepare(op);
  // The wait is rounded up to whole seconds with a minimum of one. For example, 1500 ms gives 2 s
  // and 200 ms gives 1 s.
  const int waitSeconds = std::max(1, (options.waitMs + 999) / 1000);
  // The mark is taken before the call so that only answers to this request can match it.
  const size_t mark = log.ControlMark();
  const ProbeClock::time_point sent = ProbeClock::now();
  const ProbeRowCall call = ProbeCallOf(index);
  // Every row is probed on channel 0.
  const int rc = call != nullptr ? call(0, record) : ProbeManualCall(index, 0, record, waitSeconds);
  RowFindings row;
  Judge(options, op, index, deviceV2, mark, sent, rc, log, &row);
  return row;
}

}  // namespace

bool ProbeConnect(const ProbeOptions& options, ProbeReport* report) {
  DeviceFindings& device = report->device;
  const std::string control = options.dir + "/.localsdk";
  if (access(control.c_str(), F_OK) != 0) {
    device.problem = "no socket " + control;
    return false;
  }
  CLocalSDKManager* manager = CLocalSDKManager::instance();
  manager->SetDeviceDir(options.dir);
  manager->SetWaitLimit(options.waitMs);
  // The client asks for the handshake until it is answered; the probe gives
  // it the row wait and a few rounds more, then stops it.
  auto started = std::async(std::launch::async, [] { return LOCALSDK_Start(); });
  // The limit is three times the row wait, but never under 3 s. For example, a wait of 500 ms
  // gives 3000 ms and a wait of 2000 ms gives 6000 ms.
  const auto limit = std::chrono::milliseconds(std::max(3000, options.waitMs * 3));
  if (started.wait_for(limit) != std::future_status::ready || !manager->IsReady()) {
    // Stop is called before waiting on the future so that the retrying LOCALSDK_Start can return.
    // Without it, started.wait() could block for as long as the handshake goes unanswered.
    LOCALSDK_Stop();
    started.wait();
    device.problem = "the handshake (1003) was not answered with 1004";
    return false;
  }
  device.reached = true;
  return true;
}

void ProbeControl(const ProbeOptions& options, CMessageLog& log, ProbeReport* report) {
  // The record holds two 64 KiB buffers, so it is allocated on the heap rather than on the stack.
  std::unique_ptr<ProbeRecord> record(new ProbeRecord());
  DeviceFindings& device = report->device;

  // The device information first: it says the generation every other answer
  // is held against.
  const SdkOp& info = kLocalSdkOps[OP_GetDevInfo];
  const size_t mark = log.ControlMark();
  const ProbeClock::time_point sent = ProbeClock::now();
  LOCALSDK_DEVICE_INFO_V2 devInfo{};
  const int rc = LOCALSDK_GetDevInfo(&devInfo);
  SeenMessage answer;
  if (rc == 0 && log.FindReceived(mark, info.rsp, &answer)) {
    device.infoLayout = static_cast<int>(answer.dataLen);
    // A maxchnum of 64 means generation 2, anything else generation 1. If the call failed or no
    // answer was logged, generation keeps its prior value, and deviceV2 is true only if that value
    // is 2.
    device.generation = devInfo.maxchnum == 64 ? 2 : 1;
    device.videoChannels = devInfo.VideoChnNum;
    device.playbackChannels = devInfo.PlayBackChnNum;
    device.alarmIn = devInfo.Byte74;
    device.alarmOut = devInfo.AlarmOutNum;
    device.deviceId = LocalSdkDeviceId(devInfo);
  }
  const bool deviceV2 = device.generation == 2;
  RowFindings infoRow;
  // The information row is judged like any other row, using this call's own mark, send time and
  // rc.
  Judge(options, info, OP_GetDevInfo, deviceV2, mark, sent, rc, log, &infoRow);
  report->rows.push_back(infoRow);

  for (int i = 0; i < OP_COUNT; ++i) {
    const auto index = static_cast<LocalSdkOpIndex>(i);
    const SdkOp& op = kLocalSdkOps[index];
    // The information row was already run above. Of the manual rows, only the four that
    // ProbeManualCall handles are attempted.
    if (op.access != READ_ONLY || index == OP_GetDevInfo) continue;
    if (op.sig == SIG_MANUAL && index != OP_GetCamName && index != OP_FindFile && index != OP_FindFileV2 &&
        index != OP_GetFrameIndexsByName) {
      continue;
    }
    report->rows.push_back(ProbeRow(options, index, deviceV2, log, *record));
  }
}

void ProbeDisconnect() {
  LOCALSDK_Stop();
}
