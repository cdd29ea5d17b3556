/*
 * Hands out the single process-wide CGlobalInfo, constructed on first call.
 */
#include "platform/GlobalInfo.h"

CGlobalInfo& GetGlobalInfo() {
  static CGlobalInfo info;
  return info;
}
