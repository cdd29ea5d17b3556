/*
 * Finds the request row for a response id through a map built once, on the first call.
 */
#include "LocalSDKManage/LocalSdkOps.h"

#include <unordered_map>

const SdkOp* LocalSdkFindResponse(uint16_t rspId) {
  static const std::unordered_map<uint16_t, const SdkOp*> byResponse = [] {
    std::unordered_map<uint16_t, const SdkOp*> map;
    for (const SdkOp& op : kLocalSdkOps) {
      // Rows with rsp 0 are not indexed; emplace keeps the first row for a repeated id.
      if (op.rsp != 0) map.emplace(op.rsp, &op);
    }
    return map;
  }();
  auto it = byResponse.find(rspId);
  return it == byResponse.end() ? nullptr : it->second;
}
