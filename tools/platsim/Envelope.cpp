/*
 * Builds and parses the JSON envelope exchanged with the agent. BuildEnvelope writes a single
 * compact form with a fixed member order and string-only params. ParseEnvelope reads any JSON
 * object with a small recursive-descent Reader, keeping msgType, TimeSep and params and skipping
 * other members. It then rebuilds the compact form and compares it with the input to report
 * whether the text was exactly canonical.
 */
#include "platsim/Envelope.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace platsim {

// Names and values are copied in without escaping. Params appear in the container's iteration
// order.
std::string BuildEnvelope(const Message& msg, long long timeSep) {
  std::string body;
  for (const auto& [name, value] : msg.params) {
    if (!body.empty()) body += ',';
    body += '"' + name + "\":\"" + value + '"';
  }
  // The member order and the fixed appId 1, clientType 9 and version 1 are the bytes that
  // ParseEnvelope compares against to decide canonical form.
  return "{\"TimeSep\":" + std::to_string(timeSep) +
         ",\"appId\":1,\"clientType\":9,\"msgType\":" + std::to_string(msg.type) + ",\"params\":{" + body +
         "},\"version\":1}";
}

namespace {

// Recursive-descent reader over the whole text; depth is bounded because
// only the envelope and its params object may nest.
class Reader {
 public:
  explicit Reader(const std::string& t) : s_(t) {}

  // Accepts exactly one object with optional surrounding whitespace. msgType is required; TimeSep
  // and params are optional. A repeated msgType or TimeSep keeps the last value, while a repeated
  // params member merges into the same map, where a name already present is an error.
  bool ParseTop(ParsedEnvelope* out) {
    SkipWs();
    if (!Expect('{')) return false;
    bool haveType = false;
    SkipWs();
    if (Peek() == '}') {
      ++i_;
    } else {
      for (;;) {
        std::string key;
        SkipWs();
        if (!ParseString(&key)) return false;
        SkipWs();
        if (!Expect(':')) return false;
        SkipWs();
        if (key == "params") {
          if (!ParseParams(&out->msg.params)) return false;
        } else if (key == "msgType" || key == "TimeSep") {
          long long v = 0;
          if (!ParseInteger(&v)) return false;
          if (key == "msgType") {
            if (v < INT32_MIN || v > INT32_MAX) return Err("msgType out of range");
            out->msg.type = int(v);
            haveType = true;
          } else {
            out->timeSep = v;
          }
        } else if (!SkipValue(0)) {
          return false;
        }
        SkipWs();
        if (Peek() == ',') {
          ++i_;
          continue;
        }
        if (!Expect('}')) return false;
        break;
      }
    }
    SkipWs();
    // Any byte after the closing brace, other than whitespace, rejects the whole text.
    if (i_ != s_.size()) return Err("bytes after the closing brace");
    if (!haveType) return Err("no msgType");
    return true;
  }

  std::string error;

 private:
  char Peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool Err(const std::string& e) {
    // Only the first error is kept, so the innermost failure's message and offset survive as the
    // false results propagate upward.
    if (error.empty()) error = e + " at offset " + std::to_string(i_);
    return false;
  }
  void SkipWs() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Expect(char c) {
    // Peek returns '\0' past the end, so the bounds test stops Expect('\0') from succeeding there.
    if (Peek() != c || i_ >= s_.size()) return Err(std::string("expected '") + c + "'");
    ++i_;
    return true;
  }

  static void AppendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      out->push_back(char(cp));
    } else if (cp < 0x800) {
      out->push_back(char(0xC0 | cp >> 6));
      out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(char(0xE0 | cp >> 12));
      out->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  // Bytes above 0x7F pass through untouched: the agent's error texts are GBK.
  bool ParseString(std::string* out) {
    if (!Expect('"')) return false;
    while (i_ < s_.size()) {
      unsigned char c = uint8_t(s_[i_++]);
      if (c == '"') return true;
      // Raw bytes below 0x20 are rejected; inside strings, they must be written as escapes.
      if (c < 0x20) return Err("control byte in string");
      if (c != '\\') {
        out->push_back(char(c));
        continue;
      }
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          // This needs four characters left after the u; i_ never exceeds the size here, so the
          // subtraction cannot wrap.
          if (s_.size() - i_ < 4) return Err("short \\u escape");
          unsigned cp = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
              cp |= unsigned(h - '0');
            else if (h >= 'a' && h <= 'f')
              cp |= unsigned(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
              cp |= unsigned(h - 'A' + 10);
            else
              return Err("bad \\u escape");
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Err("bad escape");
      }
    }
    return Err("unterminated string");
  }

  // Reads an optional minus sign and 1 to 18 digits, so strtoll cannot overflow long long. A '+',
  // a fraction or an exponent is left unread, and the caller's separator check then fails on it.
  bool ParseInteger(long long* v) {
    size_t start = i_;
    if (Peek() == '-') ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // A lone "-" fails here because no digits follow it.
    if (i_ == digits || i_ - digits > 18) return Err("expected an integer");
    *v = std::strtoll(s_.substr(start, i_ - start).c_str(), nullptr, 10);
    return true;
  }

  bool ParseParams(Params* params) {
    if (!Expect('{')) return false;
    SkipWs();
    if (Peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      std::string name, value;
      SkipWs();
      if (!ParseString(&name)) return false;
      SkipWs();
      if (!Expect(':')) return false;
      SkipWs();
      // Param values must be strings; a number or a nested object is an error.
      if (Peek() != '"') return Err("param \"" + name + "\" is not a string");
      if (!ParseString(&value)) return false;
      // A duplicate name is an error rather than an overwrite.
      if (params->count(name)) return Err("duplicate param \"" + name + "\"");
      (*params)[name] = value;
      SkipWs();
      if (Peek() == ',') {
        ++i_;
        continue;
      }
      return Expect('}');
    }
  }

  // Skips one value of any kind without storing it, allowing nesting up to depth 8. Numbers are
  // only loosely checked: any run of digits, signs, dots and e/E is accepted.
  bool SkipValue(int depth) {
    if (depth > 8) return Err("nesting too deep");
    char c = Peek();
    if (c == '"') {
      std::string ignored;
      return ParseString(&ignored);
    }
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      SkipWs();
      if (Peek() == close) {
        ++i_;
        return true;
      }
      for (;;) {
        SkipWs();
        if (c == '{') {
          std::string ignored;
          if (!ParseString(&ignored)) return false;
          SkipWs();
          if (!Expect(':')) return false;
          SkipWs();
        }
        if (!SkipValue(depth + 1)) return false;
        SkipWs();
        if (Peek() == ',') {
          ++i_;
          continue;
        }
        return Expect(close);
      }
    }
    // Literals are matched as prefixes, so in trueX the reader consumes true and then fails on X
    // at the following separator.
    for (const char* lit : {"true", "false", "null"}) {
      std::string l(lit);
      if (s_.compare(i_, l.size(), l) == 0) {
        i_ += l.size();
        return true;
      }
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isdigit(uint8_t(s_[i_])) || s_[i_] == '-' || s_[i_] == '+' ||
                              s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E'))
      ++i_;
    if (i_ == start) return Err("expected a value");
    return true;
  }

  // This is a reference, so the text must outlive the Reader; ParseEnvelope keeps both on its
  // stack for the whole parse.
  const std::string& s_;
  size_t i_ = 0;
};

}  // namespace

ParsedEnvelope ParseEnvelope(const std::string& text) {
  ParsedEnvelope out;
  Reader r(text);
  out.valid = r.ParseTop(&out);
  if (!out.valid) {
    out.error = r.error;
    return out;
  }
  // Canonical only when rebuilding gives identical bytes. Added whitespace, extra members, a
  // different member order or escapes in strings all make valid input non-canonical.
  out.canonical = BuildEnvelope(out.msg, out.timeSep) == text;
  if (!out.canonical) out.error = "not in the compact envelope form";
  return out;
}

}  // namespace platsim
