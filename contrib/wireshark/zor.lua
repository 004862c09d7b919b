-- zor.lua: Wireshark dissector for the zor message protocol.
--
-- Decodes every header field of a zor message (docs/wire-protocol.md), names the result
-- code of a reply, splits the parameter text into its key=value pairs, and flags a wrong
-- magic, a size that does not match the bytes of the message and a text without its NUL.
--
-- Where it is used:
--   * captures written by `zorctl capture` (link type 252, exported PDUs naming the
--     dissector "zor"): nothing to set up;
--   * zor over plain TCP: a heuristic recognises the magic at the start of a segment, and
--     Edit > Preferences > Protocols > ZOR > TCP port adds a fixed port; messages split over
--     segments are reassembled.
--
-- Install: copy it (installed as PREFIX/share/zor/wireshark/zor.lua) into the personal
-- plugin folder (~/.local/lib/wireshark/plugins/), or load it for one run:
--   tshark -X lua_script:zor.lua -r capture.pcapng

local zor = Proto("zor", "zor message protocol")

local HDR_SIZE = 24
local MAGIC = 0xB0D8B4BA

-- The result codes of include/zor/types.h (a test of the build compares the two lists).
local result_codes = {
    [0] = "OK",
    [-2147483647] = "ERR_NO_DISPATCHER",
    [-2147483640] = "ERR_FORMAT",
    [-2147418111] = "ERR_NO_SLOT",
    [-2147418110] = "ERR_NO_BUFFER",
    [-2147352575] = "ERR_FAILED",
    [-2147352572] = "ERR_NOT_FOUND",
    [-2147352571] = "ERR_BAD_PARAM",
    [-2147352570] = "ERR_BAD_HEADER",
    [-2147352568] = "ERR_NO_ENTRY",
    [-2147352566] = "ERR_EXISTS",
    [-2147352565] = "ERR_UNSUPPORTED",
    [-2147352563] = "ERR_LOCKED",
    [-2147352562] = "ERR_BAD_FLAG",
    [-2147352560] = "ERR_EXIT",
    [-2147352559] = "ERR_NOT_LOADED",
    [-2147287039] = "ERR_RECV",
    [-2147287038] = "ERR_CLOSED",
    [-2147287036] = "ERR_WOULD_BLOCK",
    [-2147287032] = "ERR_TIMEOUT",
    [-2147221503] = "ERR_NO_INTERFACE",
}

-- Names every zor process has: the meta interface in slot 1 and the server's own interface.
local known_methods = {
    [1] = { name = "meta", [1] = "inum", [2] = "iname", [3] = "findi", [4] = "mnum",
            [5] = "mname", [6] = "mdesc", [7] = "findm", [8] = "exec", [9] = "exit",
            [10] = "remind", [11] = "msgs" },
    [65535] = { name = "server", [1] = "monitor", [2] = "stats" },
}

local f = zor.fields
f.magic = ProtoField.uint32("zor.magic", "Magic", base.HEX)
f.serial = ProtoField.uint32("zor.serial", "Serial", base.DEC)
f.reply = ProtoField.uint32("zor.reply", "Reply to serial", base.DEC)
f.hret = ProtoField.int32("zor.hret", "Result", base.DEC, result_codes)
f.ifid = ProtoField.uint16("zor.ifid", "Interface id", base.DEC)
f.method = ProtoField.uint16("zor.method", "Method id", base.DEC)
f.size = ProtoField.uint16("zor.size", "Text size", base.DEC)
f.flag = ProtoField.uint8("zor.flag", "Flags", base.HEX)
f.flag_reply = ProtoField.bool("zor.flag.reply", "Reply", 8, nil, 0x01)
f.flag_command = ProtoField.bool("zor.flag.command", "Command", 8, nil, 0x02)
f.aux = ProtoField.uint8("zor.aux", "Aux", base.DEC)
f.text = ProtoField.string("zor.text", "Text")
f.param = ProtoField.string("zor.param", "Parameter")
f.param_key = ProtoField.string("zor.param.key", "Key")
f.param_value = ProtoField.string("zor.param.value", "Value")

local e_magic = ProtoExpert.new("zor.bad_magic.expert", "Not a zor message: wrong magic",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_size = ProtoExpert.new("zor.size_mismatch.expert",
                               "The size field does not match the bytes of the message",
                               expert.group.MALFORMED, expert.severity.ERROR)
local e_nul = ProtoExpert.new("zor.no_nul.expert", "Text without its NUL (the receiver cuts its last byte)",
                              expert.group.PROTOCOL, expert.severity.WARN)
local e_flag = ProtoExpert.new("zor.bad_flag.expert", "Neither reply nor command",
                               expert.group.PROTOCOL, expert.severity.WARN)
local e_error = ProtoExpert.new("zor.error_reply.expert", "Error reply",
                                expert.group.RESPONSE_CODE, expert.severity.NOTE)
zor.experts = { e_magic, e_size, e_nul, e_flag, e_error }

zor.prefs.tcp_port = Pref.uint("TCP port", 0,
    "A TCP port that carries zor messages (0: none; the heuristic finds them anyway)")

local function target_name(ifid, method)
    local i = known_methods[ifid]
    local iname = i and i.name or tostring(ifid)
    local mname = i and i[method] or tostring(method)
    return iname .. "." .. mname
end

-- key=value pairs separated by ',' and ended by ';'; values bare or quoted with backslash
-- escapes. Returns a list of {key, value, start, length} (0-based offsets into text).
local function split_params(text)
    local items = {}
    local i, n = 1, #text
    while i <= n do
        local c = text:sub(i, i)
        if c == ";" then break end
        local start = i
        local key_end = i
        while key_end <= n and text:sub(key_end, key_end):match("[%w_~]") do key_end = key_end + 1 end
        local key = text:sub(i, key_end - 1)
        if key == "" or text:sub(key_end, key_end) ~= "=" then return items, false end
        i = key_end + 1
        local value = {}
        if text:sub(i, i) == '"' then
            i = i + 1
            while i <= n and text:sub(i, i) ~= '"' do
                if text:sub(i, i) == "\\" and i < n then i = i + 1 end
                value[#value + 1] = text:sub(i, i)
                i = i + 1
            end
            i = i + 1  -- the closing quote
        else
            while i <= n and not text:sub(i, i):match("[,;]") do
                value[#value + 1] = text:sub(i, i)
                i = i + 1
            end
        end
        items[#items + 1] = { key, table.concat(value), start - 1, i - start }
        if text:sub(i, i) == "," then i = i + 1 end
    end
    return items, true
end

-- One message at offset; whole_pdu: the buffer should hold exactly this message.
-- Returns the bytes it took.
local function dissect_message(tvb, pinfo, tree, offset, whole_pdu)
    local avail = tvb:len() - offset
    local magic = tvb(offset, 4):le_uint()
    local size = tvb(offset + 20, 2):le_uint()
    local length = HDR_SIZE + size
    if length > avail then length = avail end
    local t = tree:add(zor, tvb(offset, length))
    local mi = t:add_le(f.magic, tvb(offset, 4))
    if magic ~= MAGIC then
        mi:add_proto_expert_info(e_magic)
        pinfo.cols.info:append(" [wrong magic]")
        return avail
    end
    local serial = tvb(offset + 4, 4):le_uint()
    local reply = tvb(offset + 8, 4):le_uint()
    local hret = tvb(offset + 12, 4):le_int()
    local ifid = tvb(offset + 16, 2):le_uint()
    local method = tvb(offset + 18, 2):le_uint()
    local flag = tvb(offset + 22, 1):uint()
    t:add_le(f.serial, tvb(offset + 4, 4))
    t:add_le(f.reply, tvb(offset + 8, 4))
    local hi = t:add_le(f.hret, tvb(offset + 12, 4))
    t:add_le(f.ifid, tvb(offset + 16, 2))
    t:add_le(f.method, tvb(offset + 18, 2))
    local si = t:add_le(f.size, tvb(offset + 20, 2))
    local fi = t:add(f.flag, tvb(offset + 22, 1))
    fi:add(f.flag_reply, tvb(offset + 22, 1))
    fi:add(f.flag_command, tvb(offset + 22, 1))
    t:add(f.aux, tvb(offset + 23, 1))
    local is_reply = bit.band(flag, 1) ~= 0
    local is_command = not is_reply and bit.band(flag, 2) ~= 0
    if not is_reply and not is_command then fi:add_proto_expert_info(e_flag) end
    if whole_pdu and HDR_SIZE + size ~= avail then si:add_proto_expert_info(e_size) end
    local summary
    if is_reply then
        local code = result_codes[hret] or tostring(hret)
        summary = string.format("Reply %u %s %s", reply, target_name(ifid, method), code)
        if hret < 0 then hi:add_proto_expert_info(e_error) end
        t:append_text(string.format(", reply to %u, %s", reply, code))
    elseif is_command then
        summary = string.format("Command %s serial %u", target_name(ifid, method), serial)
        t:append_text(string.format(", command %s, serial %u", target_name(ifid, method), serial))
    else
        summary = string.format("Flag 0x%02x serial %u", flag, serial)
    end
    if size > 0 and avail > HDR_SIZE then
        local tl = math.min(size, avail - HDR_SIZE)
        local range = tvb(offset + HDR_SIZE, tl)
        local raw = range:raw()
        local nul = raw:find("\0", 1, true)
        local text = nul and raw:sub(1, nul - 1) or raw
        local ti = t:add(f.text, range, text)
        if tl == size and tvb(offset + HDR_SIZE + size - 1, 1):uint() ~= 0 then
            ti:add_proto_expert_info(e_nul)
        end
        local items = split_params(text)
        for _, it in ipairs(items) do
            local pi = ti:add(f.param, range(it[3], it[4]), it[1] .. "=" .. it[2])
            pi:add(f.param_key, range(it[3], #it[1]), it[1])
            pi:add(f.param_value, range(it[3] + #it[1] + 1, it[4] - #it[1] - 1), it[2])
        end
        if #text > 0 then
            local shown = #text > 60 and (text:sub(1, 60) .. "...") or text
            summary = summary .. " " .. shown:gsub("%c", "?")
        end
    end
    return HDR_SIZE + size <= avail and HDR_SIZE + size or avail, summary
end

-- On a stream: the length of the message at offset, from its header (the rest of the
-- buffer for bytes that are not a message, so that they are shown and flagged once).
local function message_length(tvb, pinfo, offset)
    if tvb(offset, 4):le_uint() ~= MAGIC then return tvb:len() - offset end
    return HDR_SIZE + tvb(offset + 20, 2):le_uint()
end

local function dissect_stream_message(tvb, pinfo, tree)
    local _, summary = dissect_message(tvb, pinfo, tree, 0, false)
    if summary then
        -- Several messages in one segment each add theirs.
        if pinfo.private.zor_info then
            pinfo.private.zor_info = pinfo.private.zor_info .. "; " .. summary
        else
            pinfo.private.zor_info = summary
        end
        pinfo.cols.info = pinfo.private.zor_info
    end
    return tvb:len()
end

function zor.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    pinfo.cols.protocol = "ZOR"
    if pinfo.can_desegment > 0 or pinfo.match_uint == pinfo.src_port or
       pinfo.match_uint == pinfo.dst_port then
        -- TCP: whole messages, reassembled across segments by Wireshark.
        pinfo.private.zor_info = nil
        dissect_tcp_pdus(tvb, tree, HDR_SIZE, message_length, dissect_stream_message)
        return len
    end
    -- An exported PDU: exactly one message.
    if len < HDR_SIZE then
        local t = tree:add(zor, tvb())
        t:add_proto_expert_info(e_size, "Shorter than a message header")
        return len
    end
    local _, summary = dissect_message(tvb, pinfo, tree, 0, true)
    if summary then pinfo.cols.info = summary end
    return len
end

local learnt_ports = {}

local function heuristic(tvb, pinfo, tree)
    if tvb:len() < HDR_SIZE then return false end
    if tvb(0, 4):le_uint() ~= MAGIC then return false end
    if bit.band(tvb(22, 1):uint(), 3) == 0 then return false end
    -- The server's port is zor from now on: the port table is what TCP reassembles for
    -- (a heuristic's request to reassemble is not honoured for Lua dissectors), so a message
    -- split in the very first segment is whole from the second pass on (tshark -2, or
    -- Wireshark's own redissection); everything after it is whole at once.
    local server_port = bit.band(tvb(22, 1):uint(), 1) ~= 0 and pinfo.src_port or pinfo.dst_port
    if not learnt_ports[server_port] then
        learnt_ports[server_port] = true
        DissectorTable.get("tcp.port"):add(server_port, zor)
    end
    zor.dissector(tvb, pinfo, tree)
    return true
end
zor:register_heuristic("tcp", heuristic)

local registered_port = 0
function zor.prefs_changed()
    local tcp = DissectorTable.get("tcp.port")
    if registered_port ~= 0 then tcp:remove(registered_port, zor) end
    registered_port = zor.prefs.tcp_port
    if registered_port ~= 0 then tcp:add(registered_port, zor) end
end
