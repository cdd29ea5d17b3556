-- camlink LocalSDK dissector: messages between camlink and the device
-- application, as written by the LocalSDK capture writer (tools/probe):
-- pcapng, link type LINKTYPE_USER0 (147), one interface per device socket
-- whose if_name is the socket's file name, the direction in epb_flags.
--
-- The message-id names come from camlink_localsdk_ids.lua, generated at
-- build time from the request catalogue and placed next to this file in
-- <build>/dissectors/. Without it ids are shown as numbers.
--
--   tshark -X lua_script:build/dbg/dissectors/camlink_localsdk.lua -r capture.pcapng -V

local HEAD_LEN = 20
local HEAD_FLAG = 0xFF
-- A message must fit one reassembly buffer of the client (65536 bytes).
local MAX_DATA_LEN = 65536 - HEAD_LEN

local proto = Proto("camlink_localsdk", "camlink LocalSDK")

local function load_ids()
  local info = debug.getinfo(1, "S")
  local dir = info and info.source and info.source:match("^@(.*[/\\])") or ""
  local ok, ids = pcall(dofile, dir .. "camlink_localsdk_ids.lua")
  if ok and type(ids) == "table" then return ids end
  return {}
end
local ids = load_ids()

local directions = { [0] = "unknown", [1] = "device -> camlink", [2] = "camlink -> device" }

local f = {
  socket = ProtoField.string("camlink_localsdk.socket", "Socket"),
  direction = ProtoField.uint8("camlink_localsdk.direction", "Direction", base.DEC, directions),
  head_flag = ProtoField.uint8("camlink_localsdk.head_flag", "Head flag", base.HEX),
  version = ProtoField.uint8("camlink_localsdk.version", "Protocol version", base.DEC),
  result = ProtoField.int16("camlink_localsdk.result", "Result", base.DEC),
  reserved = ProtoField.bytes("camlink_localsdk.reserved", "Reserved"),
  sequence = ProtoField.uint32("camlink_localsdk.sequence", "Sequence", base.DEC),
  channel = ProtoField.uint8("camlink_localsdk.channel", "Channel", base.DEC),
  stream = ProtoField.uint8("camlink_localsdk.stream", "Stream", base.DEC),
  msg_id = ProtoField.uint16("camlink_localsdk.msg_id", "Message id", base.DEC, ids),
  msg_name = ProtoField.string("camlink_localsdk.msg_name", "Message"),
  data_len = ProtoField.uint32("camlink_localsdk.data_len", "Data length", base.DEC),
  data = ProtoField.bytes("camlink_localsdk.data", "Data"),
}
proto.fields = f

local ef = {
  bad_flag = ProtoExpert.new("camlink_localsdk.bad_flag", "Head flag is not 0xFF", expert.group.MALFORMED,
    expert.severity.ERROR),
  too_long = ProtoExpert.new("camlink_localsdk.too_long", "Data length exceeds a reassembly buffer",
    expert.group.MALFORMED, expert.severity.ERROR),
  short = ProtoExpert.new("camlink_localsdk.short", "Message cut short", expert.group.MALFORMED,
    expert.severity.ERROR),
}
proto.experts = { ef.bad_flag, ef.too_long, ef.short }

local frame_if_name = Field.new("frame.interface_name")
local frame_direction = Field.new("frame.packet_flags_direction")

local function name_of(id)
  return ids[id] or ("id " .. id)
end

-- One message at offset; returns the bytes it took.
local function dissect_message(tvb, pinfo, tree, offset)
  local left = tvb:len() - offset
  local item = tree:add(tvb(offset, math.min(left, HEAD_LEN)), "Message")
  if left < HEAD_LEN then
    item:add_proto_expert_info(ef.short, "Header of " .. left .. " bytes")
    return left
  end
  local flag_item = item:add(f.head_flag, tvb(offset, 1))
  if tvb(offset, 1):uint() ~= HEAD_FLAG then flag_item:add_proto_expert_info(ef.bad_flag) end
  item:add(f.version, tvb(offset + 1, 1))
  item:add_le(f.result, tvb(offset + 2, 2))
  item:add(f.reserved, tvb(offset + 4, 4))
  item:add_le(f.sequence, tvb(offset + 8, 4))
  item:add(f.channel, tvb(offset + 12, 1))
  item:add(f.stream, tvb(offset + 13, 1))
  local id = tvb(offset + 14, 2):le_uint()
  item:add_le(f.msg_id, tvb(offset + 14, 2))
  item:add(f.msg_name, tvb(offset + 14, 2), name_of(id)):set_generated()
  local data_len = tvb(offset + 16, 4):le_uint()
  local len_item = item:add_le(f.data_len, tvb(offset + 16, 4))
  if data_len > MAX_DATA_LEN then len_item:add_proto_expert_info(ef.too_long) end

  local taken = HEAD_LEN
  if data_len > 0 then
    local avail = left - HEAD_LEN
    if avail < data_len then
      if avail > 0 then item:add(f.data, tvb(offset + HEAD_LEN, avail)) end
      item:add_proto_expert_info(ef.short, "Data of " .. avail .. " of " .. data_len .. " bytes")
      taken = left
    else
      item:add(f.data, tvb(offset + HEAD_LEN, data_len))
      taken = HEAD_LEN + data_len
    end
  end
  item:set_len(taken)
  item:append_text(string.format(", %s (%d), seq %d, ch %d, result %d", name_of(id), id,
    tvb(offset + 8, 4):le_uint(), tvb(offset + 12, 1):uint(), tvb(offset + 2, 2):le_int()))
  return taken, id
end

function proto.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "LocalSDK"
  local socket = frame_if_name()
  local dir_field = frame_direction()
  local dir = dir_field and dir_field.value or 0

  local top = tree:add(proto, tvb(), "camlink LocalSDK")
  top:add(f.socket, socket and socket.value or ""):set_generated()
  top:add(f.direction, dir):set_generated()

  local names = {}
  local offset = 0
  while offset < tvb:len() do
    local taken, id = dissect_message(tvb, pinfo, top, offset)
    if id then names[#names + 1] = name_of(id) end
    offset = offset + taken
  end

  local arrow = dir == 1 and "<-" or (dir == 2 and "->" or "--")
  pinfo.cols.info = string.format("%s %s %s", socket and socket.value or "?", arrow, table.concat(names, ", "))
  return tvb:len()
end

local encap = (wtap_encaps and wtap_encaps.USER0) or wtap.USER0
DissectorTable.get("wtap_encap"):add(encap, proto)
