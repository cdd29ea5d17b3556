#include "platform/PlatformMsg.h"

#include <climits>
#include <cstring>

namespace {

const char kTypeKey[] = "\"msgType\":";
const char kParamsKey[] = "\"params\":{";

// The first and last character of a part are its quotes; a part too short to
// hold both reads as empty.
std::string StripEnds(const std::string& part) {
  if (part.size() < 2) return std::string();
  return part.substr(1, part.size() - 2);
}

// atoi's reading (leading blanks, optional sign, digits up to the first
// non-digit, 0 without digits), saturating instead of overflowing.
int32_t ReadDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

}  // namespace

std::string BuildMessage(const PlatformMsg& msg) {
  std::string body;
  for (const auto& param : msg.params) {
    if (!body.empty()) body += ',';
    body += '"';
    body += param.first;
    body += "\":\"";
    body += param.second;
    body += '"';
  }
  std::string text = "{\"TimeSep\":123456,\"appId\":1,\"clientType\":9,\"msgType\":";
  text += std::to_string(msg.msgType);
  text += ",\"params\":{";
  text += body;
  text += "},\"version\":1}";
  return text;
}

std::vector<std::string> SplitString(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t pos = text.find(sep, start); pos != std::string::npos; pos = text.find(sep, start)) {
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

PlatformMsg ParseMessage(const char* data, size_t len) {
  if (data == nullptr) len = 0;
  const void* nul = len ? std::memchr(data, '\0', len) : nullptr;
  if (nul != nullptr) len = static_cast<size_t>(static_cast<const char*>(nul) - data);
  return ParseMessage(std::string(data ? data : "", len));
}

PlatformMsg ParseMessage(const std::string& text) {
  PlatformMsg result;
  result.msgType = -1;

  const size_t typeKey = text.find(kTypeKey);
  if (typeKey == std::string::npos) return result;
  const size_t comma = text.find(',', typeKey);
  if (comma == std::string::npos) return result;
  const size_t typeStart = typeKey + sizeof(kTypeKey) - 1;
  if (comma <= typeStart) return result;
  result.msgType = ReadDecimal(text.substr(typeStart, comma - typeStart));

  const size_t paramsKey = text.find(kParamsKey);
  if (paramsKey == std::string::npos) return result;
  // The body ends at the first '}' after the type key, not after the params
  // key; for the writer's form both are the same brace.
  const size_t close = text.find('}', typeKey);
  if (close == std::string::npos) return result;
  const size_t bodyStart = paramsKey + sizeof(kParamsKey) - 1;
  // A brace between the type key and the params object would give a body of
  // negative length; such a text carries no readable parameters.
  if (close < bodyStart) return result;

  for (const std::string& piece : SplitString(text.substr(bodyStart, close - bodyStart), ',')) {
    const std::vector<std::string> parts = SplitString(piece, ':');
    if (parts.size() < 2) continue;
    std::string value = parts[1];
    for (size_t i = 2; i < parts.size(); ++i) {
      value += ':';
      value += parts[i];
    }
    result.params[StripEnds(parts[0])] = StripEnds(value);
  }
  return result;
}
