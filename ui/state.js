// The page's one copy of the native snapshot, with the live figures that come as events
// (latency samples, traffic) and whether the window shows. Only this module assigns them;
// the other modules read the live bindings and subscribe to changes.

// The last snapshot the native side sent (null until the first arrives).
export let ST = null;
// Counts "state" events, so an answer held back for a pause can tell a newer state arrived.
export let stateEvents = 0;
// The last traffic figures while connected.
export let stats = null;
// The window is hidden: nothing animates.
export let appHidden = false;
// A connect or disconnect the page has sent that neither a snapshot nor its answer has shown
// yet: { cmd, server_id, group, from }. The screen shows it at once; `from` is the connection
// at the press.
export let pending = null;

// The servers whose latency a "ping" event brought while the current connection was on (null
// while none is on): a failed sample from before the connection does not speak for the
// server that carries it now.
let pingRecords = null;
let recordsFor = '';

// What the page shows besides the snapshot: the screen, the list's tab, search and open groups.
export const ui = { tab: 'all', q: '', open: new Set(), screen: null, prevStatus: null };

const stateSubscribers = [];
const pingSubscribers = [];

// fn(snapshot) runs after every new snapshot.
export function subscribe(fn) {
  stateSubscribers.push(fn);
}

// fn(id) runs after every latency sample.
export function subscribePings(fn) {
  pingSubscribers.push(fn);
}

function notify() {
  for (const fn of stateSubscribers) fn(ST);
}

// The connection a snapshot shows, to compare with the one at a press.
function connKey(snapshot) {
  const c = (snapshot && snapshot.conn) || {};
  return (c.status || 'off') + ' ' + (c.server_id == null ? '' : c.server_id);
}

// The connection that is on, as a key that a reconnect changes; empty while none is on.
function connectionOn(snapshot) {
  const c = (snapshot && snapshot.conn) || {};
  return c.status === 'on' ? String(c.server_id) + ' ' + String(c.since) : '';
}

// Whether a "ping" event measured the server since the current connection came on.
export function measuredSinceConnection(id) {
  return !!pingRecords && pingRecords.has(id);
}

// Whether a snapshot shows the outcome of the pending command: a connection that differs from
// the one at the press and is down after a disconnect, not off after a connect. Older
// snapshots keep the press on screen: a latency round's, or the "connecting" of a connect
// that a cancel overtook (showing it would bring Cancel back, and the next press would
// connect again). A cancel pressed before its connect was shown ends with its answer.
function showsOutcome(p, snapshot) {
  if (connKey(snapshot) === p.from) return false;
  const status = (snapshot && snapshot.conn && snapshot.conn.status) || 'off';
  return p.cmd === 'disconnect' ? status === 'off' || status === 'error' : status !== 'off';
}

// A snapshot from an answer or an event: it replaces the page's copy and every subscriber sees
// it. A pending command ends with the first snapshot that shows its outcome, or its answer.
export function setState(snapshot, fromEvent = false) {
  if (fromEvent) stateEvents += 1;
  ST = snapshot;
  const on = connectionOn(ST);
  if (on !== recordsFor) {
    recordsFor = on;
    pingRecords = on ? new Set() : null;
  }
  if (pending && showsOutcome(pending, ST)) pending = null;
  notify();
}

// A press on a connection control: shown at once, before the native answer.
export function startPending(cmd, serverId, group) {
  pending = { cmd, server_id: serverId, group, from: connKey(ST) };
  notify();
  return pending;
}

// The command answered (the native side publishes its states before): the screen shows the
// snapshot again.
export function endPending(p) {
  if (pending !== p) return;
  pending = null;
  notify();
}

// One latency sample between snapshots: undefined or null ms is a failed one. The event also
// says whether the server is unstable now and which server a plain connect takes now, read
// with the same samples, so the Fastest row and the marks follow the cells during a round.
export function notePing(id, ms, extra = {}) {
  if (!ST) return;
  if (!ST.pings) ST.pings = {};
  ST.pings[id] = ms === undefined ? null : ms;
  if ('best' in extra) ST.best = extra.best;
  if (typeof extra.unstable === 'boolean') {
    const list = Array.isArray(ST.unstable) ? ST.unstable.filter((u) => u !== id) : [];
    if (extra.unstable) list.push(id);
    ST.unstable = list;
  }
  if (pingRecords) pingRecords.add(id);
  for (const fn of pingSubscribers) fn(id);
}

export function setStats(value) {
  stats = value;
}

export function setHidden(hidden) {
  appHidden = !!hidden;
}
