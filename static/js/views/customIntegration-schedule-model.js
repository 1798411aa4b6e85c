// The custom schedule builder's pure rules: the request body from the rows of the
// form or from the timeline of cards, the result notice and the preparation states'
// texts. Node's test runner imports them.
import { text } from '../common.js';

// A sound of a row: enabled only when a file is named.
function fileSound(filename, extra) {
  const name = text(filename).trim();
  return Object.assign({ enabled: name !== '', play_type: 'file', filename: name }, extra || {});
}

// One match item per form row with a time; numbers follow the rows' order.
function rowsToItems(rows) {
  const items = [];
  for (const r of Array.isArray(rows) ? rows : []) {
    const time = text(r.time).trim();
    if (!time) continue;
    const item = { match_number: items.length + 1, time, label: text(r.label).trim(), scheduled_date: text(r.date).trim(), playlist_name: text(r.playlist).trim(), mode_name: text(r.mode).trim(), map_name: text(r.map).trim() };
    const pre = String(r.pre_apply_minutes === undefined ? '' : r.pre_apply_minutes).trim();
    if (/^\d+$/.test(pre)) item.pre_apply_minutes = Number(pre);
    const offset = String(r.start_offset === undefined ? '' : r.start_offset).trim();
    item.start_audio = fileSound(r.start_file, { offset_seconds: /^-?\d+$/.test(offset) ? Number(offset) : 0 });
    item.end_audio = fileSound(r.end_file);
    items.push(item);
  }
  return items;
}

// The timeline read in order: a map card sets the playlist of the starts after it, a
// start card is a match, a sound card a timed sound.
function timelineToParts(cards, date) {
  const items = [];
  const plays = [];
  let playlist = '';
  for (const c of Array.isArray(cards) ? cards : []) {
    if (!c) continue;
    if (c.kind === 'map') {
      playlist = text(c.playlist).trim();
    } else if (c.kind === 'start' && text(c.time).trim()) {
      items.push({ match_number: items.length + 1, time: text(c.time).trim(), label: text(c.label).trim(), scheduled_date: text(date).trim(), playlist_name: playlist });
    } else if (c.kind === 'sound' && text(c.time).trim()) {
      plays.push(Object.assign(fileSound(c.file), { time: text(c.time).trim(), label: text(c.label).trim(), scheduled_date: text(date).trim() }));
    }
  }
  return { items, plays };
}

// The body the builder route takes.
function buildBody(items, plays, audioConfigured) {
  return {
    match_items: items,
    audio_plays: audioConfigured ? plays : [],
    create_match_schedules: items.length > 0,
    replace_custom_match_schedules: true,
    sync_match_end_triggers: audioConfigured === true,
  };
}

// The notice after a build.
function builtNotice(reply) {
  const r = reply || {};
  const count = (k) => (Array.isArray(r[k]) ? r[k].length : 0);
  return 'マッチ予定を' + count('created_match_schedules') + '件、音声予約を' + count('created_audio_plays') + '件作成しました';
}

const PREPARE_STATUS = { preparing: '準備中', ready: '準備完了', failed: '失敗' };

// One line of a speech preparation state.
function preparedLine(p) {
  const s = p || {};
  const status = PREPARE_STATUS[text(s.status)] || text(s.status);
  let line = text(s.scheduled_at).replace('T', ' ') + ' ' + (text(s.label) || text(s.id)) + ': ' + status;
  if (text(s.status) === 'ready' && s.cached === true) line += '（キャッシュ済み）';
  if (text(s.status) === 'failed' && text(s.error)) line += ' - ' + text(s.error);
  return line;
}

export { rowsToItems, timelineToParts, buildBody, builtNotice, preparedLine };
