-- Dissector for the messages between talvoW6Client and the camera's
-- acquisition server (and talvoW6Sim standing in for it).
--
-- A message is a 13-byte header, every field little-endian, then `length`
-- payload bytes:
--
--   offset 0  u16 magic (0x1801, bytes 01 18)
--   offset 2  u8  reserved
--   offset 3  u8  set flag
--   offset 4  u16 type
--   offset 6  3 reserved bytes
--   offset 9  u32 payload length (below 1400)
--   offset 13 payload: one signed 32-bit value for the types that carry one
--
-- Found on TCP port 2020, on any port given with Decode As, and by a
-- heuristic elsewhere. Messages are reassembled across TCP segments, several
-- in one segment are separated, and each reply is matched with its request.
--
-- Bytes that do not start with the magic number are reported, not dropped in
-- silence: a whole message with a wrong magic number (as a server that
-- swapped its bytes sends) is shown as that message when the rest of its
-- header is a message's; anything else is shown as one run of unframed bytes
-- up to the next plausible header, where dissection goes on, so that one bad
-- stretch does not lose the rest of the capture. The work per call grows
-- with its bytes, not with their square.
--
-- Load it from Wireshark's global or personal Lua plugin folder, or with
-- `tshark -X lua_script:talvo.lua`. Loaded twice (an installed copy and one
-- named with -X), the first copy dissects and the second does nothing; it
-- says so on standard error when the two files differ, since then the copy
-- asked for is not the one in use.

-- Wireshark gives each script its own globals; package.loaded is shared.
local LOADED_KEY = "talvo.dissector"
local this_file = debug.getinfo(1, "S").source:gsub("^@", "")
local first_file = package.loaded[LOADED_KEY]
if first_file then
    local function contents(path)
        local file = io.open(path, "rb")
        if not file then
            return nil
        end
        local text = file:read("*a")
        file:close()
        return text
    end
    local first = contents(first_file)
    if first == nil or first ~= contents(this_file) then
        io.stderr:write(string.format("talvo.lua: the dissector is already loaded from %s;"
            .. " %s, which differs from it, is not used\n", first_file, this_file))
    end
    return
end
package.loaded[LOADED_KEY] = this_file

local MAGIC = 0x1801
local HEADER_SIZE = 13
local VALUE_SIZE = 4
local MAX_PAYLOAD = 1400 -- payloads must be shorter
local PORT = 2020

-- A copy from before the check above registers no path, only the protocol.
local registered, talvo = pcall(Proto, "talvo", "Talvo W6 acquisition server protocol")
if not registered then
    io.stderr:write(string.format("talvo.lua: a dissector named talvo is already loaded;"
        .. " %s is not used\n", this_file))
    return
end

-- The type names as the client prints them.
local TYPE_NAMES = {
    [0] = "TALVO_MESSAGE_NONE",
    [2] = "TALVO_MESSAGE_CONNECT",
    [4] = "TALVO_MESSAGE_ACQUISITION",
    [5] = "TALVO_MESSAGE_LASERPOWER",
    [6] = "TALVO_MESSAGE_INTERVAL",
    [9] = "TALVO_MESSAGE_IMAGECOUNT",
    [10] = "TALVO_MESSAGE_TRIGGERCOUNT",
}

-- Types whose value the client reports only as a state, 0 or 1; it prints
-- nothing for another value. Interval and counts are reported whatever they are.
local TWO_STATE = { [2] = true, [4] = true, [5] = true }

local f = {
    magic = ProtoField.uint16("talvo.magic", "Magic number", base.HEX),
    reserved = ProtoField.bytes("talvo.reserved", "Reserved"),
    set_flag = ProtoField.uint8("talvo.set_flag", "Set flag", base.DEC),
    type = ProtoField.uint16("talvo.type", "Type", base.DEC, TYPE_NAMES),
    length = ProtoField.uint32("talvo.length", "Payload length", base.DEC),
    value = ProtoField.int32("talvo.value", "Value", base.DEC),
    payload = ProtoField.bytes("talvo.payload", "Payload"),
    unframed = ProtoField.bytes("talvo.unframed", "Unframed bytes"),
    reply = ProtoField.uint8("talvo.reply", "Direction", base.DEC, { [0] = "Request", [1] = "Reply" }),
    response_in = ProtoField.framenum("talvo.response_in", "Response in", base.NONE,
        frametype.RESPONSE),
    response_to = ProtoField.framenum("talvo.response_to", "Request in", base.NONE,
        frametype.REQUEST),
    time = ProtoField.relative_time("talvo.time", "Time since request"),
}
talvo.fields = f

local e = {
    bad_magic = ProtoExpert.new("talvo.bad_magic", "Bad magic number",
        expert.group.MALFORMED, expert.severity.ERROR),
    length_too_large = ProtoExpert.new("talvo.length_too_large",
        "Payload length of 1400 or more", expert.group.MALFORMED, expert.severity.ERROR),
    value_out_of_range = ProtoExpert.new("talvo.value_out_of_range",
        "Value out of the range the client reports", expert.group.PROTOCOL, expert.severity.WARN),
    split_reply = ProtoExpert.new("talvo.split_reply", "Reply split over several segments",
        expert.group.SEQUENCE, expert.severity.WARN),
    reply_without_request = ProtoExpert.new("talvo.reply_without_request",
        "Reply with no request", expert.group.SEQUENCE, expert.severity.WARN),
    request_without_reply = ProtoExpert.new("talvo.request_without_reply",
        "Request with no reply", expert.group.SEQUENCE, expert.severity.WARN),
    type_mismatch = ProtoExpert.new("talvo.type_mismatch",
        "Reply of another type than its request", expert.group.SEQUENCE, expert.severity.WARN),
}
talvo.experts = { e.bad_magic, e.length_too_large, e.value_out_of_range, e.split_reply,
    e.reply_without_request, e.request_without_reply, e.type_mismatch }

local tcp_stream = Field.new("tcp.stream")

-- What the first pass learnt, for the passes that show it:
-- streams[tcp.stream] = { server = { address, port } or nil,
--                         pending = requests not answered yet, oldest first,
--                         partial = { [is_reply] = frame where a message began
--                                     that the next call of that side completes } }
-- messages[key] = { frame, rel_ts, type, waits, response_in, response_to,
--                   request_type, delay, split_from }
local streams = {}
local messages = {}

function talvo.init()
    streams = {}
    messages = {}
end

-- A message in words, as the simulator's traffic log writes it.
local function describe(tvb, offset, size)
    local text = ""
    local magic = tvb(offset, 2):le_uint()
    if magic ~= MAGIC then
        text = string.format("bad magic 0x%04x ", magic)
    end
    local type_code = tvb(offset + 4, 2):le_uint()
    text = text .. (TYPE_NAMES[type_code] or ("type " .. type_code))
    text = text .. " set=" .. tvb(offset + 3, 1):uint()
    local payload = size - HEADER_SIZE
    if payload == VALUE_SIZE then
        text = text .. " value=" .. tvb(offset + HEADER_SIZE, VALUE_SIZE):le_int()
    elseif payload == 0 then
        text = text .. " no value"
    else
        text = text .. " payload=" .. payload .. " bytes"
    end
    return text
end

-- The little-endian unsigned value of `size` bytes of `bytes` at `offset`
-- (counted from 0).
local function le_uint(bytes, offset, size)
    local value = 0
    for i = size, 1, -1 do
        value = value * 256 + bytes:byte(offset + i)
    end
    return value
end

-- A search for headers in `bytes`, the buffer of one call: the returned
-- function gives the first offset from `from` on where a header may start
-- (the magic number with a payload length below the limit, or the magic
-- number with the rest of the header still to come) and whether its header
-- is all there, or nil. The offsets asked for only grow within a call, so an
-- answer still ahead is reused and every byte is searched at most once.
local function header_search(bytes)
    local len = #bytes
    local searched_from, found = nil, nil
    local found_whole = false
    return function(from)
        if searched_from and from >= searched_from and (not found or from <= found) then
            return found, found_whole
        end
        searched_from, found, found_whole = from, nil, false
        local p = from
        while true do
            local at = bytes:find("\1\24", p + 1, true)
            if not at then
                return nil
            end
            at = at - 1
            if at + HEADER_SIZE > len then
                found = at
                return found, false
            end
            if le_uint(bytes, at + 9, 4) < MAX_PAYLOAD then
                found, found_whole = at, true
                return found, true
            end
            p = at + 1
        end
    end
end

-- Whether the `avail` bytes at `offset` (as many of the header as are there)
-- read as a message that only its magic number spoils, as a server that
-- swaps the magic bytes sends: zero reserved bytes, a set flag of 0 or 1, a
-- known type and a payload of nothing or one value. A magic number of zero is
-- fill, not a message: a run of zero bytes would pass everything else.
local function spoilt_header(bytes, offset, avail)
    local function at(i)
        return i < avail and bytes:byte(offset + i + 1) or nil
    end
    if at(0) == 0 and at(1) == 0 then
        return false
    end
    for _, i in ipairs({ 2, 6, 7, 8, 10, 11, 12 }) do
        if (at(i) or 0) ~= 0 then
            return false
        end
    end
    if (at(3) or 0) > 1 then
        return false
    end
    if avail >= 6 and not TYPE_NAMES[le_uint(bytes, offset + 4, 2)] then
        return false
    end
    local length = at(9) or 0
    return length == 0 or length == VALUE_SIZE
end

-- Which side is the server: the port the dissector was registered on or
-- decoded as, or for the heuristic the side that received the first message.
local function server_of(pinfo, via_heuristic)
    if not via_heuristic and pinfo.match_uint ~= 0 then
        if pinfo.src_port == pinfo.match_uint and pinfo.dst_port ~= pinfo.match_uint then
            return { tostring(pinfo.src), pinfo.src_port }
        end
    end
    return { tostring(pinfo.dst), pinfo.dst_port }
end

local function stream_state(pinfo, via_heuristic)
    local field = tcp_stream()
    local id = field and field.value or -1
    local st = streams[id]
    if not st then
        st = { pending = {}, partial = {} }
        streams[id] = st
    end
    if not st.server then
        st.server = server_of(pinfo, via_heuristic)
    end
    return st
end

local function set_info(pinfo, text)
    if tostring(pinfo.cols.protocol) == "TALVO" then
        pinfo.cols.info:append(", " .. text)
    else
        pinfo.cols.protocol = "TALVO"
        pinfo.cols.info = text
    end
end

local function to_nstime(seconds)
    local whole = math.floor(seconds)
    return NSTime.new(whole, math.floor((seconds - whole) * 1e9 + 0.5))
end

-- The record of the next message of this frame; made and matched with its
-- request or reply on the first pass, looked up on later ones. A frame's
-- messages are those whose last byte it carries, in stream order, on every
-- pass, while how TCP hands them over (one call or several) may differ.
-- Each reply answers the oldest request still waiting, whatever its type,
-- as the client reads one reply per request. A request with a wrong magic
-- number or a payload length of 1400 or more is not one the server answers,
-- and waits for no reply (else every later reply would be linked to the
-- request before its own); a reply with either still answers.
local function record_of(pinfo, st, is_reply, split_from, type_code, waits)
    local index = tonumber(pinfo.private.talvo_messages or "0")
    pinfo.private.talvo_messages = tostring(index + 1)
    local key = pinfo.number .. ":" .. index
    local rec = messages[key]
    if pinfo.visited and rec then
        return rec
    end
    rec = { frame = pinfo.number, rel_ts = pinfo.rel_ts, type = type_code, split_from = split_from }
    messages[key] = rec
    if is_reply then
        local request = table.remove(st.pending, 1)
        if request then
            request.response_in = pinfo.number
            rec.response_to = request.frame
            rec.request_type = request.type
            rec.delay = pinfo.rel_ts - request.rel_ts
        end
    elseif waits then
        rec.waits = true
        table.insert(st.pending, rec)
    end
    return rec
end

local function add_message(tvb, pinfo, root, offset, size, st, is_reply, split_from)
    local range = tvb(offset, size)
    local tree = root:add(talvo, range)
    local magic = tvb(offset, 2):le_uint()
    local item = tree:add_le(f.magic, tvb(offset, 2))
    if magic ~= MAGIC then
        item:add_proto_expert_info(e.bad_magic,
            string.format("Bad magic number 0x%04x (0x%04x expected)", magic, MAGIC))
    end
    tree:add(f.reserved, tvb(offset + 2, 1))
    local set_flag = tvb(offset + 3, 1):uint()
    local set_item = tree:add(f.set_flag, tvb(offset + 3, 1))
    local type_code = tvb(offset + 4, 2):le_uint()
    tree:add_le(f.type, tvb(offset + 4, 2))
    tree:add(f.reserved, tvb(offset + 6, 3))
    local length = tvb(offset + 9, 4):le_uint()
    local length_item = tree:add_le(f.length, tvb(offset + 9, 4))
    local name = TYPE_NAMES[type_code] or ("type " .. type_code)
    local payload = size - HEADER_SIZE
    local info = describe(tvb, offset, size)
    if length >= MAX_PAYLOAD then
        length_item:add_proto_expert_info(e.length_too_large,
            "Payload length " .. length .. " is 1400 or more: the messages' framing is lost here")
        info = info .. " (payload length " .. length .. " too large)"
    end
    if payload == VALUE_SIZE then
        local value = tvb(offset + HEADER_SIZE, VALUE_SIZE):le_int()
        local value_item = tree:add_le(f.value, tvb(offset + HEADER_SIZE, VALUE_SIZE))
        if TWO_STATE[type_code] and value ~= 0 and value ~= 1 then
            value_item:add_proto_expert_info(e.value_out_of_range,
                "Value " .. value .. " of " .. name .. " is out of the range the client reports (0 or 1)")
        end
    elseif payload > 0 then
        tree:add(f.payload, tvb(offset + HEADER_SIZE, payload))
    end
    if type_code == 0 and set_flag > 1 then
        set_item:add_proto_expert_info(e.value_out_of_range,
            "Set flag " .. set_flag .. " of " .. name .. " is out of the range the client reports (0 or 1)")
    end
    tree:add(f.reply, is_reply and 1 or 0):set_generated()
    info = (is_reply and "Reply: " or "Request: ") .. info
    tree:append_text(", " .. info)

    local rec = record_of(pinfo, st, is_reply, split_from, type_code,
        magic == MAGIC and length < MAX_PAYLOAD)
    if is_reply then
        if rec.response_to then
            tree:add(f.response_to, rec.response_to):set_generated()
            tree:add(f.time, to_nstime(rec.delay)):set_generated()
            if rec.request_type ~= type_code then
                tree:add_proto_expert_info(e.type_mismatch, string.format(
                    "Reply of type %s to the request of type %s in frame %d", name,
                    TYPE_NAMES[rec.request_type] or ("type " .. rec.request_type), rec.response_to))
            end
        else
            tree:add_proto_expert_info(e.reply_without_request)
        end
        if rec.split_from then
            tree:add_proto_expert_info(e.split_reply, "Reply split over several segments, from frame "
                .. rec.split_from .. ": the client reads one receive per reply and reports it in pieces")
        end
    else
        if rec.response_in then
            tree:add(f.response_in, rec.response_in):set_generated()
        elseif pinfo.visited and rec.waits then
            tree:add_proto_expert_info(e.request_without_reply)
        end
    end
    set_info(pinfo, info)
end

local function add_unframed(tvb, pinfo, root, offset, size, is_reply)
    local tree = root:add(talvo, tvb(offset, size))
    local item = tree:add(f.unframed, tvb(offset, size))
    local text = size .. " bytes unframed"
    if size >= 2 then
        item:add_proto_expert_info(e.bad_magic, string.format(
            "Bad magic number 0x%04x (0x%04x expected): %s", tvb(offset, 2):le_uint(), MAGIC, text))
    else
        item:add_proto_expert_info(e.bad_magic, "Bad magic number: " .. text)
    end
    tree:add(f.reply, is_reply and 1 or 0):set_generated()
    tree:append_text(", " .. text)
    set_info(pinfo, text)
end

local function dissect(tvb, pinfo, root, via_heuristic)
    local len = tvb:len()
    local st = stream_state(pinfo, via_heuristic)
    local is_reply = tostring(pinfo.src) == st.server[1] and pinfo.src_port == st.server[2]
    -- A message that an earlier segment began is the first one of this call.
    local split_from = nil
    if not pinfo.visited then
        split_from = st.partial[is_reply]
        st.partial[is_reply] = nil
    end
    local offset = 0
    local bytes = tvb:raw()
    local next_header = header_search(bytes)

    -- Asks TCP for `more` bytes (or one more segment) from `offset` on.
    local function more_needed(more)
        pinfo.desegment_offset = offset
        pinfo.desegment_len = more
        if not pinfo.visited then
            st.partial[is_reply] = (offset == 0 and split_from) or pinfo.number
        end
    end

    while offset < len do
        local avail = len - offset
        local from = offset == 0 and split_from or nil
        if avail < 2 then
            more_needed(DESEGMENT_ONE_MORE_SEGMENT)
            return len
        end
        if tvb(offset, 2):le_uint() == MAGIC then
            if avail < HEADER_SIZE then
                more_needed(DESEGMENT_ONE_MORE_SEGMENT)
                return len
            end
            local length = tvb(offset + 9, 4):le_uint()
            if length >= MAX_PAYLOAD then
                -- No trusting the length: the header alone, then look for the next one.
                add_message(tvb, pinfo, root, offset, HEADER_SIZE, st, is_reply, from)
                offset = offset + HEADER_SIZE
            elseif avail < HEADER_SIZE + length then
                more_needed(HEADER_SIZE + length - avail)
                return len
            else
                add_message(tvb, pinfo, root, offset, HEADER_SIZE + length, st, is_reply, from)
                offset = offset + HEADER_SIZE + length
            end
        else
            local next_at, next_whole = next_header(offset + 1)
            local stop = nil -- end of unframed bytes
            if not spoilt_header(bytes, offset, avail) then
                stop = next_at or len
            elseif avail < HEADER_SIZE then
                if not next_at then
                    -- Too little to tell a message from stray bytes.
                    more_needed(DESEGMENT_ONE_MORE_SEGMENT)
                    return len
                end
                stop = next_at
            else
                -- A whole message with a wrong magic number, unless a header
                -- starts within what its length claims.
                local size = HEADER_SIZE + le_uint(bytes, offset + 9, 4)
                if not next_at or next_at >= offset + size
                        or (not next_whole and size <= avail) then
                    if size > avail then
                        more_needed(size - avail)
                        return len
                    end
                    add_message(tvb, pinfo, root, offset, size, st, is_reply, from)
                    offset = offset + size
                else
                    stop = next_at or len
                end
            end
            if stop then
                add_unframed(tvb, pinfo, root, offset, stop - offset, is_reply)
                offset = stop
            end
        end
    end
    return len
end

function talvo.dissector(tvb, pinfo, root)
    return dissect(tvb, pinfo, root, false)
end

-- The magic number and a payload length below the limit at the start of a
-- segment; a header cut short by the segment passes on its magic number and
-- zero reserved byte.
local function heuristic(tvb, pinfo, root)
    local len = tvb:len()
    if len < 3 or tvb(0, 2):le_uint() ~= MAGIC or tvb(2, 1):uint() ~= 0 then
        return false
    end
    if len >= HEADER_SIZE and tvb(9, 4):le_uint() >= MAX_PAYLOAD then
        return false
    end
    pinfo.conversation = talvo
    dissect(tvb, pinfo, root, true)
    return true
end

DissectorTable.get("tcp.port"):add(PORT, talvo)
talvo:register_heuristic("tcp", heuristic)
