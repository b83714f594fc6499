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

-- The type names as the client prints them. This table and TWO_STATE copy
-- protocol/message_table.h; protocol/dissector_table_test.cc holds them to it.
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

-- What the first pass learnt, for the passes that show it. Per stream:
-- streams[tcp.stream] = { server_address, server_port, by_port (the client's
--     port differs from the server's, so the source port alone tells the
--     side), pending = ids of the requests not answered yet (pending[head]
--     is the oldest, pending[tail] the newest), partial_request,
--     partial_reply (the frame where a message began that the next call of
--     that side completes) }
-- Per message, a record id, and the record's attributes in arrays indexed
-- by it (numbers and booleans only: no table per message for the collector
-- to walk). The first pass makes a frame's records one after another, so
-- its message `index` has the id frame_first[frame] + index; a record a
-- later pass makes is found as record_at[frame * 2^20 + index].
local streams = {}
local frame_first, record_at, r_later = {}, {}, {}
-- r_link is the id of the reply to a request or of the request a reply
-- answers; true for a request still waiting, false for none. Every record
-- sets r_frame, r_rel_ts, r_type and r_link, so that they stay arrays.
local r_frame, r_rel_ts, r_type, r_link, r_split_from = {}, {}, {}, {}, {}
local records = 0
local INDEX_SPAN = 1048576 -- more messages than a frame can hold
-- Per frame, what the later passes need to know before its messages:
-- FRAME_REQUESTS or FRAME_REPLIES for a frame the first pass dissected in
-- one call of whole messages (a later pass does the same), FRAME_OTHER for
-- one it dissected in several calls, or with a message begun in an earlier
-- segment or left for a later one, where TCP may hand the bytes over in
-- other calls later: those passes, as for a frame the first pass did not
-- meet, find the side from the stream and count the frame's messages in the
-- packet's private table.
local FRAME_OTHER, FRAME_REQUESTS, FRAME_REPLIES = 0, 1, 2
local frame_kind = {}
-- The first pass makes each frame's calls one after another: the frame of
-- the last call, and the messages and items its calls made so far.
local pass_frame, pass_index, pass_shown = -1, 0, false

function talvo.init()
    streams = {}
    frame_first, record_at, r_later = {}, {}, {}
    r_frame, r_rel_ts, r_type, r_link, r_split_from = {}, {}, {}, {}, {}
    records = 0
    frame_kind = {}
    pass_frame, pass_index, pass_shown = -1, 0, false
end

local byte, find, format = string.byte, string.find, string.format
-- Wireshark's methods for the calls made per message, taken once from their
-- classes rather than looked up through each object's metatable per call.
local tvb_len, tvb_raw, tvb_range = Tvb.len, Tvb.raw, Tvb.range
local tree_add, tree_add_le = TreeItem.add, TreeItem.add_le
local set_generated, append_text = TreeItem.set_generated, TreeItem.append_text

-- The little-endian unsigned value of `size` bytes of `bytes` at `offset`
-- (counted from 0).
local function le_uint(bytes, offset, size)
    local value = 0
    for i = size, 1, -1 do
        value = value * 256 + byte(bytes, offset + i)
    end
    return value
end

local function le_u32(bytes, offset)
    local a, b, c, d = byte(bytes, offset + 1, offset + 4)
    return ((d * 256 + c) * 256 + b) * 256 + a
end

-- A search for headers in `bytes`, the buffer of one call: the returned
-- function gives the first offset from `from` on where a header may start
-- (the magic number with a payload length below the limit, or the magic
-- number with the rest of the header still to come) and whether its header
-- is all there, or nil. The offsets asked for only grow within a call, so an
-- answer still ahead is reused and every byte is searched at most once.
-- Made only for a call that meets bytes without the magic number.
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
            local at = find(bytes, "\1\24", p + 1, true)
            if not at then
                return nil
            end
            at = at - 1
            if at + HEADER_SIZE > len then
                found = at
                return found, false
            end
            if le_u32(bytes, at + 9) < MAX_PAYLOAD then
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
local ZERO_BYTES = { 2, 6, 7, 8, 10, 11, 12 }
local function spoilt_header(bytes, offset, avail)
    local function at(i)
        return i < avail and byte(bytes, offset + i + 1) or nil
    end
    if at(0) == 0 and at(1) == 0 then
        return false
    end
    for _, i in ipairs(ZERO_BYTES) do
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

-- The stream's state, made at its first call. The server is the port the
-- dissector was registered on or decoded as, or for the heuristic the side
-- that received the first message.
local function stream_state(pinfo, via_heuristic)
    local field = tcp_stream()
    local id = field and field.value or -1
    local st = streams[id]
    if st then
        return st
    end
    local src_port, dst_port = pinfo.src_port, pinfo.dst_port
    local match = not via_heuristic and pinfo.match_uint or 0
    local server_address, server_port, client_port
    if match ~= 0 and src_port == match and dst_port ~= match then
        server_address, server_port, client_port = tostring(pinfo.src), src_port, dst_port
    else
        server_address, server_port, client_port = tostring(pinfo.dst), dst_port, src_port
    end
    st = { server_address = server_address, server_port = server_port,
           by_port = client_port ~= server_port, pending = {}, head = 1, tail = 0 }
    streams[id] = st
    return st
end

local function to_nstime(seconds)
    local whole = math.floor(seconds)
    return NSTime.new(whole, math.floor((seconds - whole) * 1e9 + 0.5))
end

local function name_of(type_code)
    return TYPE_NAMES[type_code] or ("type " .. type_code)
end

-- The record of a frame's message `index`; made and matched with its
-- request or reply on the first pass, looked up on later ones. A frame's
-- messages are those whose last byte it carries, in stream order, on every
-- pass, while how TCP hands them over (one call or several) may differ.
-- Each reply answers the oldest request still waiting, whatever its type,
-- as the client reads one reply per request. A request with a wrong magic
-- number or a payload length of 1400 or more is not one the server answers,
-- and waits for no reply (else every later reply would be linked to the
-- request before its own); a reply with either still answers.
local function record_of(c, index, split_from, type_code, waits)
    local number, visited, is_reply = c.number, c.visited, c.is_reply
    local id
    if visited then
        id = frame_first[number]
        if id then
            id = id + index
            if r_frame[id] == number and not r_later[id] then
                return id
            end
        end
        id = record_at[number * INDEX_SPAN + index]
        if id then
            return id
        end
    end
    local rel_ts = c.pinfo.rel_ts
    local st = c.st or stream_state(c.pinfo, c.via_heuristic)
    records = records + 1
    id = records
    if visited then
        record_at[number * INDEX_SPAN + index] = id
        r_later[id] = true
    elseif index == 0 then
        frame_first[number] = id
    end
    r_frame[id], r_rel_ts[id], r_type[id] = number, rel_ts, type_code
    if split_from then
        r_split_from[id] = split_from
    end
    local link = false
    if is_reply then
        local head = st.head
        if head <= st.tail then
            local pending = st.pending
            link = pending[head]
            pending[head] = nil
            st.head = head + 1
            r_link[link] = id
        end
    elseif waits then
        link = true
        local tail = st.tail + 1
        st.tail = tail
        st.pending[tail] = id
    end
    r_link[id] = link
    return id
end

-- What one call of the dissector knows about its frame and its messages.
local call = {}

-- At a call's first item: how many messages earlier calls for the same
-- frame added, and whether they showed anything, when the packet's private
-- table keeps them (read here, written back at the call's end); and whether
-- the pass has a tree and columns to show items in.
local function load_frame_state(c)
    local pinfo = c.pinfo
    if c.private then
        local state = pinfo.private.talvo
        c.index = state and tonumber(state) or 0
        c.shown = state ~= nil
    end
    c.loaded = true
    -- The root of a pass without a tree has no item and so no text. A pass
    -- with a tree makes the text, and writes it to the columns whether it
    -- has them or not (writing to none does nothing), rather than ask; the
    -- Info column of a pass without columns reads as its name in brackets.
    local has_tree = c.root.text ~= nil
    c.has_tree = has_tree
    c.wants_text = has_tree or tostring(pinfo.cols.info) ~= "(info)"
end

-- Adds `text` to the Info column: the first item of a frame sets the
-- protocol and replaces the text, later ones append. Without columns the
-- text is nil and only counts.
local function add_info(c, text)
    local n = c.texts_n + 1
    c.texts_n = n
    c.texts[n] = text
end

-- The words of a message without a value, made once for the usual set flags.
local SET_NO_VALUE = { [0] = " set=0 no value", [1] = " set=1 no value" }

local function add_message(tvb, c, root, offset, size, split_from)
    if not c.loaded then
        load_frame_state(c)
    end
    local bytes, is_reply = c.bytes, c.is_reply
    local b0, b1, _, set_flag, t0, t1 = byte(bytes, offset + 1, offset + 6)
    local magic = b1 * 256 + b0
    local type_code = t1 * 256 + t0
    local length = le_u32(bytes, offset + 9)
    local payload = size - HEADER_SIZE

    -- Without a tree (a pass that shows nothing), only the expert
    -- information, on the empty root as on any item of an empty tree.
    local has_tree = c.has_tree
    local tree, item, set_item, length_item = root, root, root, root
    if has_tree then
        tree = tree_add(root, talvo, tvb_range(tvb, offset, size))
        item = tree_add_le(tree, f.magic, tvb_range(tvb, offset, 2))
        tree_add(tree, f.reserved, tvb_range(tvb, offset + 2, 1))
        set_item = tree_add(tree, f.set_flag, tvb_range(tvb, offset + 3, 1))
        tree_add_le(tree, f.type, tvb_range(tvb, offset + 4, 2))
        tree_add(tree, f.reserved, tvb_range(tvb, offset + 6, 3))
        length_item = tree_add_le(tree, f.length, tvb_range(tvb, offset + 9, 4))
    end

    -- The message in words, as the simulator's traffic log writes it, for
    -- the tree or the columns when there are any.
    local wants_text = c.wants_text
    local words
    if payload == VALUE_SIZE then
        local value = le_u32(bytes, offset + HEADER_SIZE)
        if value >= 2147483648 then
            value = value - 4294967296
        end
        local value_item = has_tree
            and tree_add_le(tree, f.value, tvb_range(tvb, offset + HEADER_SIZE, VALUE_SIZE)) or root
        if TWO_STATE[type_code] and value ~= 0 and value ~= 1 then
            value_item:add_proto_expert_info(e.value_out_of_range, "Value " .. value .. " of "
                .. name_of(type_code) .. " is out of the range the client reports (0 or 1)")
        end
        if wants_text then
            words = format(" set=%d value=%d", set_flag, value)
        end
    elseif payload == 0 then
        if wants_text then
            words = SET_NO_VALUE[set_flag] or format(" set=%d no value", set_flag)
        end
    else
        if has_tree then
            tree_add(tree, f.payload, tvb_range(tvb, offset + HEADER_SIZE, payload))
        end
        words = " set=" .. set_flag .. " payload=" .. payload .. " bytes"
    end
    local info = wants_text and (is_reply and "Reply: " or "Request: ") .. name_of(type_code) .. words
    if magic ~= MAGIC then
        item:add_proto_expert_info(e.bad_magic,
            format("Bad magic number 0x%04x (0x%04x expected)", magic, MAGIC))
        if wants_text then
            info = (is_reply and "Reply: " or "Request: ") .. format("bad magic 0x%04x ", magic)
                .. name_of(type_code) .. words
        end
    end
    if length >= MAX_PAYLOAD then
        length_item:add_proto_expert_info(e.length_too_large,
            "Payload length " .. length .. " is 1400 or more: the messages' framing is lost here")
        if wants_text then
            info = info .. " (payload length " .. length .. " too large)"
        end
    end
    if type_code == 0 and set_flag > 1 then
        set_item:add_proto_expert_info(e.value_out_of_range, "Set flag " .. set_flag .. " of "
            .. name_of(type_code) .. " is out of the range the client reports (0 or 1)")
    end
    if has_tree then
        set_generated(tree_add(tree, f.reply, is_reply and 1 or 0))
        append_text(tree, ", " .. info)
    end

    add_info(c, info)
    local index = c.index
    c.index = index + 1
    local visited = c.visited
    local id = record_of(c, index, split_from, type_code, magic == MAGIC and length < MAX_PAYLOAD)
    local link = r_link[id]
    if is_reply then
        if link then
            local response_to = r_frame[link]
            if has_tree then
                set_generated(tree_add(tree, f.response_to, response_to))
                set_generated(tree_add(tree, f.time, to_nstime(r_rel_ts[id] - r_rel_ts[link])))
            end
            local request_type = r_type[link]
            if request_type ~= type_code then
                tree:add_proto_expert_info(e.type_mismatch, format(
                    "Reply of type %s to the request of type %s in frame %d", name_of(type_code),
                    name_of(request_type), response_to))
            end
        else
            tree:add_proto_expert_info(e.reply_without_request)
        end
        local from = r_split_from[id]
        if from then
            tree:add_proto_expert_info(e.split_reply, "Reply split over several segments, from frame "
                .. from .. ": the client reads one receive per reply and reports it in pieces")
        end
    elseif link == true then
        if visited then
            tree:add_proto_expert_info(e.request_without_reply)
        end
    elseif link and has_tree then
        set_generated(tree_add(tree, f.response_in, r_frame[link]))
    end
end

local function add_unframed(tvb, c, root, offset, size)
    if not c.loaded then
        load_frame_state(c)
    end
    local has_tree = c.has_tree
    local tree, item = root, root
    if has_tree then
        tree = tree_add(root, talvo, tvb_range(tvb, offset, size))
        item = tree_add(tree, f.unframed, tvb_range(tvb, offset, size))
    end
    local text = size .. " bytes unframed"
    if size >= 2 then
        item:add_proto_expert_info(e.bad_magic, format(
            "Bad magic number 0x%04x (0x%04x expected): %s", le_uint(c.bytes, offset, 2), MAGIC, text))
    else
        item:add_proto_expert_info(e.bad_magic, "Bad magic number: " .. text)
    end
    if has_tree then
        set_generated(tree_add(tree, f.reply, c.is_reply and 1 or 0))
        append_text(tree, ", " .. text)
    end
    add_info(c, text)
end

-- Asks TCP for `more` bytes (or one more segment) from `offset` on.
local function more_needed(c, offset, more, split_from)
    local pinfo = c.pinfo
    pinfo.desegment_offset = offset
    pinfo.desegment_len = more
    if not c.visited then
        frame_kind[c.number] = FRAME_OTHER
        local partial = (offset == 0 and split_from) or c.number
        if c.is_reply then
            c.st.partial_reply = partial
        else
            c.st.partial_request = partial
        end
    end
end

-- The frame state and the Info text of a call that added items.
local function finish(c)
    if c.texts_n == 0 then
        return
    end
    local pinfo = c.pinfo
    if c.wants_text then
        local n = c.texts_n
        local text = n == 1 and c.texts[1] or table.concat(c.texts, ", ", 1, n)
        local columns = pinfo.cols
        if c.shown then
            columns.info:append(", " .. text)
        else
            columns.protocol = "TALVO"
            columns.info = text
        end
    end
    if c.private then
        pinfo.private.talvo = tostring(c.index)
    elseif not c.visited then
        pass_index, pass_shown = c.index, true
    end
end

local function dissect(tvb, pinfo, root, via_heuristic)
    local len = tvb_len(tvb)
    local visited = pinfo.visited
    local number = pinfo.number
    local c = call
    local st, is_reply = nil, nil
    local kind = visited and frame_kind[number]
    if kind and kind ~= FRAME_OTHER then
        is_reply = kind == FRAME_REPLIES
        c.index, c.shown, c.private = 0, false, false
    else
        st = stream_state(pinfo, via_heuristic)
        is_reply = pinfo.src_port == st.server_port
            and (st.by_port or tostring(pinfo.src) == st.server_address)
        if visited then
            c.private = true
        elseif number == pass_frame then
            frame_kind[number] = FRAME_OTHER
            c.index, c.shown, c.private = pass_index, pass_shown, false
        else
            pass_frame, pass_index, pass_shown = number, 0, false
            frame_kind[number] = is_reply and FRAME_REPLIES or FRAME_REQUESTS
            c.index, c.shown, c.private = 0, false, false
        end
    end
    c.pinfo, c.st, c.is_reply, c.visited, c.via_heuristic = pinfo, st, is_reply, visited, via_heuristic
    c.number = number
    c.loaded, c.texts_n = false, 0
    c.root = root
    c.texts = c.texts or {}
    -- A message that an earlier segment began is the first one of this call.
    local split_from = nil
    if not visited then
        if is_reply then
            split_from = st.partial_reply
            st.partial_reply = nil
        else
            split_from = st.partial_request
            st.partial_request = nil
        end
        if split_from then
            frame_kind[number] = FRAME_OTHER
        end
    end
    local offset = 0
    local bytes = tvb_raw(tvb)
    c.bytes = bytes
    local next_header = nil

    while offset < len do
        local avail = len - offset
        local from = offset == 0 and split_from or nil
        if avail < 2 then
            more_needed(c, offset, DESEGMENT_ONE_MORE_SEGMENT, split_from)
            break
        end
        local b0, b1 = byte(bytes, offset + 1, offset + 2)
        if b0 == 1 and b1 == 24 then
            if avail < HEADER_SIZE then
                more_needed(c, offset, DESEGMENT_ONE_MORE_SEGMENT, split_from)
                break
            end
            local length = le_u32(bytes, offset + 9)
            if length >= MAX_PAYLOAD then
                -- No trusting the length: the header alone, then look for the next one.
                add_message(tvb, c, root, offset, HEADER_SIZE, from)
                offset = offset + HEADER_SIZE
            elseif avail < HEADER_SIZE + length then
                more_needed(c, offset, HEADER_SIZE + length - avail, split_from)
                break
            else
                add_message(tvb, c, root, offset, HEADER_SIZE + length, from)
                offset = offset + HEADER_SIZE + length
            end
        else
            next_header = next_header or header_search(bytes)
            local next_at, next_whole = next_header(offset + 1)
            local stop = nil -- end of unframed bytes
            if not spoilt_header(bytes, offset, avail) then
                stop = next_at or len
            elseif avail < HEADER_SIZE then
                if not next_at then
                    -- Too little to tell a message from stray bytes.
                    more_needed(c, offset, DESEGMENT_ONE_MORE_SEGMENT, split_from)
                    break
                end
                stop = next_at
            else
                -- A whole message with a wrong magic number, unless a header
                -- starts within what its length claims.
                local size = HEADER_SIZE + le_u32(bytes, offset + 9)
                if not next_at or next_at >= offset + size
                        or (not next_whole and size <= avail) then
                    if size > avail then
                        more_needed(c, offset, size - avail, split_from)
                        break
                    end
                    add_message(tvb, c, root, offset, size, from)
                    offset = offset + size
                else
                    stop = next_at or len
                end
            end
            if stop then
                add_unframed(tvb, c, root, offset, stop - offset)
                offset = stop
            end
        end
    end
    finish(c)
    c.pinfo, c.bytes, c.root, c.st = nil, nil, nil, nil
    return len
end

function talvo.dissector(tvb, pinfo, root)
    return dissect(tvb, pinfo, root, false)
end

-- The magic number and a payload length below the limit at the start of a
-- segment; a header cut short by the segment passes on its magic number and
-- zero reserved byte.
local function heuristic(tvb, pinfo, root)
    local len = tvb_len(tvb)
    if len < 3 or tvb_raw(tvb, 0, 3) ~= "\1\24\0" then
        return false
    end
    if len >= HEADER_SIZE and le_u32(tvb_raw(tvb, 9, 4), 0) >= MAX_PAYLOAD then
        return false
    end
    pinfo.conversation = talvo
    dissect(tvb, pinfo, root, true)
    return true
end

DissectorTable.get("tcp.port"):add(PORT, talvo)
talvo:register_heuristic("tcp", heuristic)
