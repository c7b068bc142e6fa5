-- k calls to a shared quota, one after another on one server moment: the rate window of one
-- string, the answers in microseconds.
--
-- KEYS[1]  the quota's string: "access_times period_us deadline_us hits", decimal integers
-- ARGV[1]  access_times (at least 1: 0 and 1 both mean one per period), ARGV[2] per_period in
--          microseconds: decimal integers, the caller's settings, compared as text with the
--          stored ones
-- ARGV[3]  the floor: the latest moment this caller was told for the key, 0 for none. A window
--          whose end is before it was lost (a restart, a lagging replica, an eviction), and its
--          callers told moments up to the floor still go then; the window is taken to end there.
-- ARGV[4]  k, the number of calls, at least 1; absent, 1
-- ARGV[5]  the moment of the calls in microseconds; absent, the server's clock (TIME) decides.
--          Only the tests hand it in, to replay a timeline.
-- Returns  the moment of the calls as "seconds microseconds" (TIME's two fields; "0 moment" for
--          a moment handed in), then for one call the moment it was told when that is not now,
--          and for k calls the moment told to the last, then each call's delay: decimal integers
--          in one string. Turning a number into text is most of what the script costs, so the
--          common answer, a call that waits for the stored end, formats no number at all: it
--          reuses TIME's text and the stored end's. One string, as a client reads it faster than
--          an array of numbers.
--
-- Lua numbers are doubles, so every value here is an integer of at most 2^53 and exact: the
-- caller refuses settings beyond that, a stored state past it is refused as damaged, and a
-- deadline that would pass it is refused before anything is written. Numbers are written with
-- %.0f, which prints an integer-valued double in full (the default conversion keeps 14 digits).
local key = KEYS[1]
local access_times_text = ARGV[1]
local period_text = ARGV[2]
local access_times = tonumber(access_times_text)
local period = tonumber(period_text)
local floor = tonumber(ARGV[3])
local calls = tonumber(ARGV[4] or 1)
local exact = 9007199254740992
local format = string.format

local now, seconds_text, micros_text
if ARGV[5] then
  seconds_text, micros_text = '0', ARGV[5]
  now = tonumber(micros_text)
else
  local time = redis.call('TIME')
  seconds_text, micros_text = time[1], time[2]
  now = tonumber(seconds_text) * 1000000 + tonumber(micros_text)
end

local deadline = 0
local hits = 0
local deadline_text
local value = redis.call('GET', key)
if value then
  local stored_times, stored_period, stored_deadline, stored_hits =
    string.match(value, '^(%d+) (%d+) (%d+) (%d+)$')
  if not stored_times then
    -- Which field of the state is at fault, for the error.
    local FIELDS = { 'access_times', 'period_us', 'deadline_us', 'hits' }
    local at = 1
    for field = 1, #FIELDS do
      local text = string.match(value, '^[^ ]*', at)
      if not string.match(text, '^%d+$') then
        return redis.error_reply('STATE ' .. FIELDS[field] .. ' is '
          .. format('%q', string.sub(text, 1, 40)) .. ', not a decimal integer')
      end
      at = at + #text + 1
    end
    return redis.error_reply('STATE the value holds more than ' .. #FIELDS .. ' fields')
  end
  if stored_times ~= access_times_text or stored_period ~= period_text then
    return redis.error_reply('SETTINGS ' .. stored_times .. ' ' .. stored_period)
  end
  deadline_text = stored_deadline
  deadline = tonumber(stored_deadline)
  hits = tonumber(stored_hits)
  if deadline >= exact then
    return redis.error_reply('STATE deadline_us is ' .. stored_deadline
      .. ', not below 2^53')
  end
  if hits > access_times then
    return redis.error_reply('STATE hits is ' .. stored_hits .. ', above access_times '
      .. access_times_text)
  end
end

-- Deadlines only move on, and every moment told lies at or before the deadline the same call
-- leaves, so with the state intact the floor never passes it and changes nothing.
if deadline < floor then
  deadline = floor
  hits = 0
  deadline_text = nil
end
local kept = deadline

-- The delays are formatted for k calls only: one call is answered by the moment it was told.
local delays = calls > 1 and {} or nil
local told -- the moment told to the last call; nil: now
for call = 1, calls do
  if now < deadline then
    hits = hits + 1
    -- Taken before the end moves: the request that moves it is told the old end.
    told = deadline
    if delays then
      delays[call] = format('%.0f', deadline - now)
    end
    if hits >= access_times then
      deadline = deadline + period
      hits = 0
    end
  else
    deadline = now + period
    hits = 1
    told = nil
    if delays then
      delays[call] = '0'
    end
  end
end

local answer = ''
if delays then
  answer = ' ' .. format('%.0f', told or now) .. ' ' .. table.concat(delays, ' ')
elseif told then
  answer = ' ' .. (told == kept and deadline_text or format('%.0f', told))
end

if deadline > exact then
  return redis.error_reply('RANGE deadline ' .. format('%.0f', deadline)
    .. ' us is past 2^53, beyond what the script counts exactly')
end

-- Once the deadline has passed, the next call opens a window whatever the state says, so the
-- state lives until then and no longer: to the millisecond at or after the deadline, on the
-- same clock as TIME, written with the state in one command so that no key is left without
-- its expiry. Absolute, so that a replayed timeline keeps its state for as long as its
-- moments say, whatever time the replay itself takes. Most calls wait without moving the end:
-- they keep the stored deadline's text and its expiry.
if deadline == kept and deadline_text then
  redis.call('SET', key, access_times_text .. ' ' .. period_text .. ' ' .. deadline_text .. ' '
    .. format('%.0f', hits), 'KEEPTTL')
else
  redis.call('SET', key, access_times_text .. ' ' .. period_text .. ' '
    .. format('%.0f', deadline) .. ' ' .. format('%.0f', hits),
    'PXAT', format('%.0f', math.ceil(deadline / 1000)))
end
return seconds_text .. ' ' .. micros_text .. answer
