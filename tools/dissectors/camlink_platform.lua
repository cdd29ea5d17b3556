-- camlink platform-link dissector: the length-prefixed packets between
-- camlink and the platform's master, logic and transfer servers.
--
-- Every packet: a 4-byte little-endian payload length L, then L bytes whose
-- first byte is the packet type: '0' a text packet (compact JSON message and
-- a final 0x00), 'V' a media packet whose header names the kind: live video
-- 'V', recorded video 'R' or audio 'A'.
--
-- A heuristic TCP dissector: it needs no port setting and claims a
-- connection only when its first packet checks out. Run it with TCP's
-- heuristics tried first, or the HTTP dissector keeps the master port 8080:
--   tshark -o tcp.try_heuristic_first:TRUE -X lua_script:camlink_platform.lua -r run.pcapng

local MAX_PAYLOAD = 262140
local TYPE_TEXT = 0x30
local TYPE_MEDIA = 0x56
local KIND_LIVE, KIND_RECORDED, KIND_AUDIO = 0x56, 0x52, 0x41
local VIDEO_HEADER = 29 -- whole packet minus the media bytes
local AUDIO_HEADER = 25

local proto = Proto("camlink", "camlink platform link")

local packet_types = { [TYPE_TEXT] = "text", [TYPE_MEDIA] = "media" }
local media_kinds = { [KIND_LIVE] = "live video", [KIND_RECORDED] = "recorded video", [KIND_AUDIO] = "audio" }

-- Message names per connection role and direction. The same number means
-- different things on the logic server's and on a transfer server's
-- connections, so the role is learnt from the connection's messages.
local names = {
  master = {
    agent = { [1] = "master login" },
    platform = { [1] = "logic server address" },
  },
  logic = {
    agent = { [0] = "heartbeat", [1] = "login", [4] = "camera status", [16] = "playback answer" },
    platform = { [0] = "heartbeat", [1] = "login reply", [2] = "user information", [3] = "camera list",
      [16] = "camera command" },
  },
  camera = {
    agent = { [0] = "heartbeat", [1] = "register", [10] = "answer 10", [12] = "answer 12",
      [16] = "quality answer", [17] = "capability answer", [21] = "playback answer" },
    platform = { [0] = "heartbeat", [2] = "start stream", [3] = "stop stream", [9] = "pan-tilt-zoom",
      [10] = "command 10", [12] = "command 12", [16] = "picture quality", [17] = "capability query",
      [18] = "set time", [21] = "playback request" },
  },
  playback = {
    agent = { [0] = "heartbeat", [1] = "register", [4] = "record query answer", [5] = "speed-up answer",
      [6] = "slow-down answer" },
    platform = { [0] = "heartbeat", [2] = "start", [3] = "end", [4] = "record query", [5] = "faster",
      [6] = "slower", [7] = "seek", [8] = "pause or resume" },
  },
}

-- Parameters with a field of their own (filterable as camlink.p.NAME); any
-- other parameter shows as camlink.param "name=value".
local known_params = {
  "LogicServerIp", "LogicServerPort", "userName", "devId", "devIndexs", "devType", "status", "Version",
  "sysTime", "updateUrl", "uploadUrl", "userId", "nodeId", "cameraIdList", "cameraIndexList", "transIpList",
  "transPortList", "cameraId", "active", "msgType", "playBackId", "errorMsg", "PWD", "SxtId", "ViedoQP",
  "PTZCommand", "Time", "Audio", "EnableQP", "PTZ", "SetTime", "Speak", "startTime", "stopTime", "data",
  "time", "speed", "posTime", "type",
}

local f = {
  length = ProtoField.uint32("camlink.length", "Payload length", base.DEC),
  ptype = ProtoField.uint8("camlink.type", "Packet type", base.HEX, packet_types),
  role = ProtoField.string("camlink.role", "Connection"),
  direction = ProtoField.string("camlink.direction", "Direction"),
  json = ProtoField.string("camlink.json", "JSON text"),
  terminator = ProtoField.uint8("camlink.terminator", "Terminator", base.HEX),
  msg_type = ProtoField.int32("camlink.msg_type", "Message type", base.DEC),
  msg_name = ProtoField.string("camlink.msg_name", "Message"),
  param = ProtoField.string("camlink.param", "Parameter"),
  media_zero = ProtoField.uint16("camlink.media.zero", "Zero word", base.HEX),
  kind = ProtoField.uint16("camlink.media.kind", "Media kind", base.HEX, media_kinds),
  timestamp = ProtoField.uint32("camlink.media.timestamp", "Timestamp (ms)", base.DEC),
  size = ProtoField.uint32("camlink.media.size", "Media size", base.DEC, nil, 0x01FFFFFF),
  size_spare = ProtoField.uint32("camlink.media.size_spare", "Spare bits", base.HEX, nil, 0xFE000000),
  frame_no = ProtoField.uint32("camlink.media.frame_no", "Frame number", base.DEC),
  key = ProtoField.bool("camlink.media.key", "Key frame", 32, nil, 0x00000001),
  height = ProtoField.uint32("camlink.media.height", "Height", base.DEC, nil, 0x00001FFE),
  rate = ProtoField.uint32("camlink.media.rate", "Frame rate", base.DEC, nil, 0x000FE000),
  width = ProtoField.uint32("camlink.media.width", "Width", base.DEC, nil, 0xFFF00000),
  reserved = ProtoField.uint32("camlink.media.reserved", "Reserved", base.HEX),
  rec_year = ProtoField.uint32("camlink.media.rec_year", "Year - 2012", base.DEC, nil, 0x0000003F),
  rec_month = ProtoField.uint32("camlink.media.rec_month", "Month", base.DEC, nil, 0x000003C0),
  rec_day = ProtoField.uint32("camlink.media.rec_day", "Day", base.DEC, nil, 0x00007C00),
  rec_hour = ProtoField.uint32("camlink.media.rec_hour", "Hour", base.DEC, nil, 0x000F8000),
  rec_minute = ProtoField.uint32("camlink.media.rec_minute", "Minute", base.DEC, nil, 0x03F00000),
  rec_second = ProtoField.uint32("camlink.media.rec_second", "Second", base.DEC, nil, 0xFC000000),
  rec_time = ProtoField.string("camlink.media.rec_time", "Recording time"),
  sample_rate = ProtoField.uint16("camlink.media.sample_rate", "Sample rate (Hz)", base.DEC),
  bits = ProtoField.uint8("camlink.media.bits", "Bits per sample", base.DEC),
  channels = ProtoField.uint8("camlink.media.channels", "Channels", base.DEC, nil, 0x0F),
  codec = ProtoField.uint8("camlink.media.codec", "Codec", base.DEC, nil, 0xF0),
  media = ProtoField.bytes("camlink.media.data", "Media data"),
}
local param_fields = {}
for _, name in ipairs(known_params) do
  param_fields[name] = ProtoField.string("camlink.p." .. name, name)
end
do
  local all = {}
  for _, field in pairs(f) do all[#all + 1] = field end
  for _, field in pairs(param_fields) do all[#all + 1] = field end
  proto.fields = all
end

-- Damage is an error (malformed); oddities the agent never writes are warnings.
local ef, experts = {}, {}
for _, e in ipairs({
  { "bad_length", "Payload length out of range", "MALFORMED", "ERROR" },
  { "bad_type", "Unknown packet type", "MALFORMED", "ERROR" },
  { "bad_kind", "Unknown media kind", "MALFORMED", "ERROR" },
  { "size_mismatch", "Media size disagrees with the payload length", "MALFORMED", "ERROR" },
  { "no_terminator", "Text does not end in 0x00", "MALFORMED", "ERROR" },
  { "not_message", "Text without a readable msgType", "PROTOCOL", "WARN" },
  { "nonzero", "Field that should be zero is not", "PROTOCOL", "WARN" },
}) do
  ef[e[1]] = ProtoExpert.new("camlink." .. e[1], e[2], expert.group[e[3]], expert.severity[e[4]])
  experts[#experts + 1] = ef[e[1]]
end
proto.experts = experts

local tcp_stream = Field.new("tcp.stream")

-- Per TCP connection: role and the agent's end (address and port).
local connections = {}

function proto.init()
  connections = {}
end

local function connection_of(pinfo)
  local stream = tcp_stream()
  local key = stream and stream.value or -1
  local c = connections[key]
  if not c then
    c = {}
    connections[key] = c
  end
  return c
end

local function from_agent(c, pinfo)
  if not c.agent_port then return nil end
  return tostring(pinfo.src) == c.agent_addr and pinfo.src_port == c.agent_port
end

local function set_agent(c, pinfo, sender_is_agent)
  if c.agent_port then return end
  if sender_is_agent then
    c.agent_addr, c.agent_port = tostring(pinfo.src), pinfo.src_port
  else
    c.agent_addr, c.agent_port = tostring(pinfo.dst), pinfo.dst_port
  end
end

-- Learns the connection's role from the messages that only one role sends.
local function learn_role(c, pinfo, msg_type, params)
  if c.role then return end
  if params.userName ~= nil then
    c.role = "master"
    set_agent(c, pinfo, true)
  elseif params.LogicServerIp ~= nil then
    c.role = "master"
    set_agent(c, pinfo, false)
  elseif msg_type == 1 and params.devType ~= nil then
    c.role = "logic"
    set_agent(c, pinfo, true)
  elseif msg_type == 3 and params.cameraIdList ~= nil then
    c.role = "logic"
    set_agent(c, pinfo, false)
  elseif msg_type == 1 and params.SxtId ~= nil then
    c.role = params.SxtId:sub(1, 3) == "bak" and "playback" or "camera"
    set_agent(c, pinfo, true)
  end
end

local function dissect_text(tvb, pinfo, tree, c, L)
  local n = L - 2 -- JSON bytes between the type byte and the final 0x00
  local text = n > 0 and tvb(5, n):string() or ""
  if n > 0 then tree:add(f.json, tvb(5, n)) end
  local term = tree:add(f.terminator, tvb(4 + L - 1, 1))
  if tvb(4 + L - 1, 1):uint() ~= 0 then term:add_proto_expert_info(ef.no_terminator) end

  local params, order = {}, {}
  local type_at, type_end, type_text = text:find('"msgType":(%-?%d+)')
  local msg_type = type_text and tonumber(type_text) or nil
  local body_at = text:find('"params":{', 1, true)
  if body_at then
    local body_start = body_at + 10
    local body_end = (text:find("}", body_start, true) or (#text + 1)) - 1
    local pos = body_start
    while pos <= body_end do
      local s, e, name, value = text:find('"([^"]*)":"([^"]*)"', pos)
      if not s or e > body_end then break end
      params[name] = value
      order[#order + 1] = { name = name, value = value, at = s, len = e - s + 1 }
      pos = e + 1
    end
  end

  learn_role(c, pinfo, msg_type, params)
  local agent_side = from_agent(c, pinfo)
  if agent_side ~= nil then
    tree:add(f.direction, agent_side and "camlink -> platform" or "platform -> camlink"):set_generated()
  end
  if c.role then tree:add(f.role, c.role):set_generated() end

  if msg_type == nil then
    tree:add_proto_expert_info(ef.not_message)
    pinfo.cols.info:append("text")
    return
  end
  tree:add(f.msg_type, tvb(5 + type_at - 1, type_end - type_at + 1), msg_type)
  local name
  if c.role and agent_side ~= nil then
    name = names[c.role][agent_side and "agent" or "platform"][msg_type]
  end
  name = name or ("type " .. msg_type)
  tree:add(f.msg_name, name):set_generated()
  for _, p in ipairs(order) do
    local range = tvb(5 + p.at - 1, p.len)
    local field = param_fields[p.name]
    if field then
      tree:add(field, range, p.value)
    else
      tree:add(f.param, range, p.name .. "=" .. p.value)
    end
  end
  tree:append_text(", " .. name)
  pinfo.cols.info:append(string.format("%s (%d)", name, msg_type))
end

local function zero_check(item, range)
  if range:le_uint() ~= 0 then item:add_proto_expert_info(ef.nonzero) end
end

local function dissect_media(tvb, pinfo, tree, c, L)
  local zero = tree:add_le(f.media_zero, tvb(5, 2))
  zero_check(zero, tvb(5, 2))
  local kind = tvb(7, 2):le_uint()
  local kind_item = tree:add_le(f.kind, tvb(7, 2))
  local header = (kind == KIND_AUDIO) and AUDIO_HEADER or VIDEO_HEADER
  if not media_kinds[kind] then
    kind_item:add_proto_expert_info(ef.bad_kind)
    return
  end
  if c.agent_port == nil then set_agent(c, pinfo, true) end -- media goes one way only
  tree:add(f.direction, "camlink -> platform"):set_generated()
  if c.role then tree:add(f.role, c.role):set_generated() end
  if 4 + L < header then
    tree:add_proto_expert_info(ef.bad_length, "Too short for a " .. media_kinds[kind] .. " header")
    return
  end
  tree:add_le(f.timestamp, tvb(9, 4))
  local size_range = tvb(13, 4)
  local size = bit32.band(size_range:le_uint(), 0x01FFFFFF)
  local size_item = tree:add_le(f.size, size_range)
  tree:add_le(f.size_spare, size_range)
  if size ~= 4 + L - header then
    size_item:add_proto_expert_info(ef.size_mismatch,
      string.format("Media size %d, payload carries %d", size, 4 + L - header))
  end

  local summary
  if kind == KIND_AUDIO then
    tree:add_le(f.sample_rate, tvb(17, 2))
    tree:add(f.bits, tvb(19, 1))
    tree:add(f.channels, tvb(20, 1))
    tree:add(f.codec, tvb(20, 1))
    zero_check(tree:add_le(f.reserved, tvb(21, 4)), tvb(21, 4))
    summary = string.format("audio, %d bytes, %d Hz", size, tvb(17, 2):le_uint())
  else
    local frame_no = tvb(17, 4):le_uint()
    tree:add_le(f.frame_no, tvb(17, 4))
    local bits = tvb(21, 4)
    tree:add_le(f.key, bits)
    tree:add_le(f.height, bits)
    tree:add_le(f.rate, bits)
    tree:add_le(f.width, bits)
    local key = bit32.band(bits:le_uint(), 1) == 1
    summary = string.format("%s frame %d, %d bytes%s", media_kinds[kind], frame_no, size, key and ", key" or "")
    if kind == KIND_RECORDED then
      local t = tvb(25, 4)
      local v = t:le_uint()
      local time_item = tree:add(f.rec_time, t, string.format("%04d-%02d-%02d %02d:%02d:%02d",
        2012 + bit32.band(v, 0x3F), bit32.extract(v, 6, 4), bit32.extract(v, 10, 5), bit32.extract(v, 15, 5),
        bit32.extract(v, 20, 6), bit32.extract(v, 26, 6)))
      for _, field in ipairs({ f.rec_year, f.rec_month, f.rec_day, f.rec_hour, f.rec_minute, f.rec_second }) do
        time_item:add_le(field, t)
      end
    else
      zero_check(tree:add_le(f.reserved, tvb(25, 4)), tvb(25, 4))
    end
  end
  if 4 + L > header then tree:add(f.media, tvb(header, 4 + L - header)) end
  tree:append_text(", " .. summary)
  pinfo.cols.info:append(summary)
end

-- One whole packet (length word included).
local function dissect_packet(tvb, pinfo, tree)
  -- Several packets of one segment share the Info column.
  if tostring(pinfo.cols.protocol) == "camlink" then
    pinfo.cols.info:append("; ")
  else
    pinfo.cols.protocol = "camlink"
    pinfo.cols.info = ""
  end
  local L = tvb(0, 4):le_uint()
  local item = tree:add(proto, tvb())
  local len_item = item:add_le(f.length, tvb(0, 4))
  if L < 1 or L > MAX_PAYLOAD then
    len_item:add_proto_expert_info(ef.bad_length)
    return tvb:len()
  end
  local ptype = tvb(4, 1):uint()
  local type_item = item:add(f.ptype, tvb(4, 1))
  local c = connection_of(pinfo)
  if ptype == TYPE_TEXT and L >= 2 then
    dissect_text(tvb, pinfo, item, c, L)
  elseif ptype == TYPE_MEDIA and L >= 5 then
    dissect_media(tvb, pinfo, item, c, L)
  else
    type_item:add_proto_expert_info(ef.bad_type)
  end
  return tvb:len()
end

local function packet_length(tvb, pinfo, offset)
  local L = tvb(offset, 4):le_uint()
  if L > MAX_PAYLOAD then return tvb:len() - offset end -- shown as a bad length, no resynchronising
  return L + 4
end

-- Called straight from the heuristic too: going through proto.dissector
-- would be a new dissector call, which takes away TCP's permission to
-- reassemble.
local function dissect(tvb, pinfo, tree)
  dissect_tcp_pdus(tvb, tree, 4, packet_length, dissect_packet, true)
  return tvb:len()
end
proto.dissector = dissect

-- Does a connection's first segment start with one of our packets? Strict
-- enough that other TCP is left alone: a sane length, a known type, and the
-- first bytes of that type's body as the agent and the servers write them.
local function looks_like_packet(tvb)
  local avail = tvb:len()
  if avail < 6 then return false end
  local L = tvb(0, 4):le_uint()
  if L < 2 or L > MAX_PAYLOAD then return false end
  local ptype = tvb(4, 1):uint()
  if ptype == TYPE_TEXT then
    if L < 4 or tvb(5, 1):uint() ~= 0x7B then return false end -- '{'
    local probe = math.min(avail - 5, L - 2, 16)
    if probe >= 11 and tvb(5, probe):string():find('^{"[%a]') == nil then return false end
    if avail >= 4 + L and tvb(4 + L - 1, 1):uint() ~= 0 then return false end
    return true
  elseif ptype == TYPE_MEDIA then
    if avail < 17 or L < 21 then return false end
    if tvb(5, 2):le_uint() ~= 0 then return false end
    local kind = tvb(7, 2):le_uint()
    local header = (kind == KIND_AUDIO) and AUDIO_HEADER or VIDEO_HEADER
    if not media_kinds[kind] then return false end
    return tvb(13, 4):le_uint() == 4 + L - header
  end
  return false
end

local function heuristic(tvb, pinfo, tree)
  if not looks_like_packet(tvb) then return false end
  pinfo.conversation = proto
  dissect(tvb, pinfo, tree)
  return true
end

proto:register_heuristic("tcp", heuristic)
