// The custom schedule builder of the view "customIntegration": a form with one row
// per match (date, time, label, mode and map, minutes of early settings, start and
// end sounds) or a timeline of cards (map change, match start, timed sound) turned
// into the selected custom's match schedules, timed plays and match-end triggers in
// one build; and the list of speech preparations of the scheduled plays.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';
import { buildBody, builtNotice, preparedLine, rowsToItems, timelineToParts } from './customIntegration-schedule-model.js';

const $ = (id) => document.getElementById(id);

const state = { playlists: [], audioConfigured: false, cards: [], building: false };

function playlistSelect(cls, value) {
  const select = el('select', { class: cls }, [
    el('option', { value: '', text: '（マップ未選択）' }),
    ...state.playlists.map((p) => el('option', { value: p.playlist, text: p.mode + ' / ' + p.map, dataset: { mode: p.mode, map: p.map } })),
  ]);
  select.value = text(value);
  return select;
}

function matchRow() {
  return el('tr', { class: 'schedule-row' }, [
    el('td', [el('input', { type: 'date', class: 'row-date', 'aria-label': '日付' })]),
    el('td', [el('input', { type: 'time', class: 'row-time', 'aria-label': '開始時刻' })]),
    el('td', [el('input', { class: 'row-label', 'aria-label': 'ラベル', placeholder: '1マッチ' })]),
    el('td', [playlistSelect('row-playlist', '')]),
    el('td', [el('input', { type: 'number', class: 'row-pre', min: '0', max: '1440', value: '2', 'aria-label': '事前適用（分）' })]),
    el('td', [el('input', { class: 'row-start-file', 'aria-label': '開始音声ファイル', placeholder: 'ファイル名' }),
      el('input', { type: 'number', class: 'row-start-offset', value: '0', 'aria-label': '開始音声の秒前' })]),
    el('td', [el('input', { class: 'row-end-file', 'aria-label': '終了音声ファイル', placeholder: 'ファイル名' })]),
    el('td', [el('button', { type: 'button', class: 'danger', text: '×', title: '行を削除', 'aria-label': '行を削除', onclick: (e) => e.currentTarget.closest('tr').remove() })]),
  ]);
}

function readRows() {
  return [...document.querySelectorAll('#custom-schedule-rows .schedule-row')].map((tr) => {
    const select = tr.querySelector('.row-playlist');
    const option = select.selectedOptions[0];
    return {
      date: tr.querySelector('.row-date').value,
      time: tr.querySelector('.row-time').value,
      label: tr.querySelector('.row-label').value,
      playlist: select.value,
      mode: option ? text(option.dataset.mode) : '',
      map: option ? text(option.dataset.map) : '',
      pre_apply_minutes: tr.querySelector('.row-pre').value,
      start_file: tr.querySelector('.row-start-file').value,
      start_offset: tr.querySelector('.row-start-offset').value,
      end_file: tr.querySelector('.row-end-file').value,
    };
  });
}

const CARD_KINDS = [['map', 'マップ変更'], ['start', '試合開始'], ['sound', '時刻指定音声']];

function renderCards() {
  $('custom-timeline-cards').replaceChildren(...state.cards.map((c, i) => {
    const set = (key) => (e) => { state.cards[i][key] = e.target.value; };
    const body = c.kind === 'map'
      ? [playlistSelect('card-playlist', c.playlist)]
      : [
        el('input', { type: 'time', class: 'card-time', value: text(c.time), 'aria-label': '時刻', oninput: set('time') }),
        el('input', { class: 'card-label', value: text(c.label), placeholder: 'ラベル', 'aria-label': 'ラベル', oninput: set('label') }),
        c.kind === 'sound' ? el('input', { class: 'card-file', value: text(c.file), placeholder: 'ファイル名', 'aria-label': '音声ファイル', oninput: set('file') }) : null,
      ];
    const card = el('div', { class: 'timeline-card', dataset: { kind: c.kind } }, [
      el('strong', { text: (CARD_KINDS.find(([k]) => k === c.kind) || ['', ''])[1] }),
      ...body,
      el('button', { type: 'button', class: 'danger', text: '×', title: 'カードを削除', 'aria-label': 'カードを削除', onclick: () => { state.cards.splice(i, 1); renderCards(); } }),
    ]);
    const select = card.querySelector('.card-playlist');
    if (select) select.addEventListener('change', (e) => { state.cards[i].playlist = e.target.value; });
    return card;
  }));
}

export function buildSchedule(host) {
  host.appendChild(el('div', { class: 'panel custom-schedule', id: 'custom-schedule-panel' }, [
    el('h3', { text: 'スケジュール作成' }),
    el('p', { class: 'hint', text: '選択中のカスタムの試合予定・音声予約・試合終了音声をまとめて作成します。同じカスタムで作り直すと、前回作成した分だけが置き換わります。' }),
    el('label', { class: 'field' }, ['カスタム名', el('input', { id: 'custom-schedule-name', autocomplete: 'off' })]),
    el('div', { class: 'toolbar' }, [
      el('label', { class: 'check' }, [el('input', { type: 'radio', name: 'custom-schedule-mode', value: 'rows', checked: true, onchange: showMode }), '試合ごと']),
      el('label', { class: 'check' }, [el('input', { type: 'radio', name: 'custom-schedule-mode', value: 'timeline', onchange: showMode }), 'タイムライン']),
    ]),
    el('div', { id: 'custom-schedule-rows-box' }, [
      el('table', { class: 'data-table' }, [
        el('thead', [el('tr', ['日付', '時刻', 'ラベル', 'モード・マップ', '事前適用（分）', '開始音声（秒前）', '終了音声', ''].map((h) => el('th', { text: h })))]),
        el('tbody', { id: 'custom-schedule-rows' }),
      ]),
      el('button', { type: 'button', id: 'custom-schedule-add-row', text: '行を追加', onclick: () => $('custom-schedule-rows').append(matchRow()) }),
    ]),
    el('div', { id: 'custom-timeline-box', hidden: true }, [
      el('label', { class: 'field' }, ['開催日', el('input', { type: 'date', id: 'custom-timeline-date' })]),
      el('div', { id: 'custom-timeline-cards', class: 'timeline-cards' }),
      el('div', { class: 'toolbar' }, CARD_KINDS.map(([kind, label]) =>
        el('button', { type: 'button', class: 'custom-timeline-add', dataset: { kind }, text: label + 'を追加', onclick: () => { state.cards.push({ kind }); renderCards(); } }))),
    ]),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'custom-schedule-build', class: 'primary', text: 'スケジュールを作成', onclick: (e) => build(e.currentTarget) }),
    ]),
    el('h3', { text: '読み上げ音声の準備' }),
    el('ul', { id: 'custom-tts-prepared', class: 'tts-prepared' }, [el('li', { class: 'empty', text: '準備中の読み上げ音声はありません' })]),
  ]));
  $('custom-schedule-rows').append(matchRow());
}

function showMode() {
  const timeline = document.querySelector('input[name="custom-schedule-mode"]:checked').value === 'timeline';
  $('custom-schedule-rows-box').hidden = timeline;
  $('custom-timeline-box').hidden = !timeline;
}

// Opening: the playlists, whether audio is configured and the selected custom.
export async function loadSchedule() {
  let modes, audio, settings;
  try {
    [modes, audio, settings] = await Promise.all([
      requestJSON('/get_playlist_modes'), requestJSON('/api/audio-trigger/settings'), requestJSON('/api/custom-management/settings'),
    ]);
  } catch (e) {
    D.showNotification('スケジュール作成の準備に失敗しました: ' + text(e && e.message), 'error');
    return;
  }
  state.playlists = [];
  for (const m of (modes.ok && Array.isArray(modes.data.modes)) ? modes.data.modes : []) {
    for (const map of Array.isArray(m.maps) ? m.maps : []) {
      if (text(map.playlist_name).trim()) state.playlists.push({ mode: text(m.mode_name), map: text(map.map_name), playlist: text(map.playlist_name) });
    }
  }
  const s = audio.ok && audio.data.settings ? audio.data.settings : {};
  state.audioConfigured = text(s.api_base_url) !== '' && s.api_key_set === true;
  const name = $('custom-schedule-name');
  if (settings.ok && settings.data.settings && name.value.trim() === '') name.value = text(settings.data.settings.last_selected_custom);
  for (const select of document.querySelectorAll('#custom-schedule-panel .row-playlist, #custom-schedule-panel .card-playlist')) {
    const keep = select.value;
    select.replaceWith(playlistSelect(select.className, keep));
  }
  renderCards();
  loadPrepared();
}

async function build(button) {
  const name = $('custom-schedule-name').value.trim();
  if (!name) return D.showNotification('カスタムを選択してください', 'error');
  const timeline = !$('custom-timeline-box').hidden;
  const parts = timeline ? timelineToParts(state.cards, $('custom-timeline-date').value) : { items: rowsToItems(readRows()), plays: [] };
  if (!state.audioConfigured) for (const item of parts.items) { delete item.start_audio; delete item.end_audio; }
  button.disabled = true;
  try {
    const r = await requestJSON('/api/custom-management/customs/' + encodeURIComponent(name) + '/schedule', 'POST',
      buildBody(parts.items, parts.plays, state.audioConfigured));
    if (!r.ok || r.data.success !== true) return D.showNotification(text(r.data.error) || 'スケジュールの作成に失敗しました', 'error');
    D.showNotification(builtNotice(r.data), 'success');
    loadPrepared();
  } catch (e) {
    D.showNotification('スケジュールの作成に失敗しました: ' + text(e && e.message), 'error');
  } finally {
    button.disabled = false;
  }
}

// The speech preparations of the scheduled plays and their states.
export async function loadPrepared() {
  const list = $('custom-tts-prepared');
  if (!list) return;
  let r;
  try {
    r = await requestJSON('/api/audio-trigger/tts-prepared');
  } catch (e) {
    return; // the next poll tries again
  }
  if (!r.ok) return;
  const prepared = Array.isArray(r.data.prepared) ? r.data.prepared : [];
  list.replaceChildren(...(prepared.length
    ? prepared.map((p) => el('li', { class: 'tts-prepared-' + text(p.status), text: preparedLine(p) }))
    : [el('li', { class: 'empty', text: '準備中の読み上げ音声はありません' })]));
}
