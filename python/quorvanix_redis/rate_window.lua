-- One call to a shared quota: the rate window of one hash, the answer in microseconds.
--
-- KEYS[1]  the quota's hash: access_times, period_us, deadline_us, hits
-- ARGV[1]  access_times, ARGV[2] per_period in microseconds: decimal integers, the caller's
--          settings, compared as text with the ones the hash holds
-- ARGV[3]  the moment of the call in microseconds; absent, the server's clock (TIME) decides.
--          Only the tests hand it in, to replay a timeline.
--
-- Lua numbers are doubles, so every value here is an integer of at most 2^53 and exact: the
-- caller refuses settings beyond that, and a deadline that would pass it is refused here
-- before anything is written. Numbers are written back with %.0f, which prints an
-- integer-valued double in full (the default conversion keeps only 14 digits).
local key = KEYS[1]
local access_times_text = ARGV[1]
local period_text = ARGV[2]
local access_times = tonumber(access_times_text)
local period = tonumber(period_text)
local exact = 9007199254740992

local now
if ARGV[3] then
  now = tonumber(ARGV[3])
else
  local time = redis.call('TIME')
  now = tonumber(time[1]) * 1000000 + tonumber(time[2])
end

local state = redis.call('HMGET', key, 'access_times', 'period_us', 'deadline_us', 'hits')
if state[1] and (state[1] ~= access_times_text or state[2] ~= period_text) then
  return redis.error_reply('SETTINGS ' .. tostring(state[1]) .. ' ' .. tostring(state[2]))
end
local deadline = tonumber(state[3]) or 0
local hits = tonumber(state[4]) or 0

local delay
local opened = false
local moved = false
if now < deadline then
  hits = hits + 1
  -- Taken before the end moves: the request that moves it is told the old end.
  delay = deadline - now
  -- At or past the count: with access_times 0 or 1 the first waiter is already past it.
  if hits >= access_times then
    deadline = deadline + period
    hits = 0
    moved = true
  end
else
  deadline = now + period
  hits = 1
  delay = 0
  opened = true
end

if deadline > exact then
  return redis.error_reply('RANGE deadline ' .. string.format('%.0f', deadline)
    .. ' us is past 2^53, beyond what the script counts exactly')
end

-- Each redis.call costs about as much as the rest of the script, so a call writes only what
-- changed: most calls wait without moving the end, and change the count alone.
local hits_text = string.format('%.0f', hits)
if opened or moved then
  local deadline_text = string.format('%.0f', deadline)
  if opened then
    redis.call('HSET', key, 'access_times', access_times_text, 'period_us', period_text,
      'deadline_us', deadline_text, 'hits', hits_text)
  else
    redis.call('HSET', key, 'deadline_us', deadline_text, 'hits', hits_text)
  end
  -- Once the deadline has passed, the next call opens a window whatever the hash says, so the
  -- hash lives until then and no longer: to the millisecond at or after the deadline, on the
  -- same clock as TIME. Absolute, so that a replayed timeline keeps its hash for as long as its
  -- moments say, whatever time the replay itself takes; unchanged while the deadline is.
  redis.call('PEXPIREAT', key, string.format('%.0f', math.ceil(deadline / 1000)))
else
  redis.call('HSET', key, 'hits', hits_text)
end
return delay
