// The Discord view "discordSettings": the bot token, the channel of each posting role
// chosen from the bot's channels (fetched from Discord into the channel cache), and
// saving both. The option labels are pure and exported for Node's test runner.
import { el, text } from '../common.js';
import { requestJSON } from '../request.js';
import * as D from '../shell.js';

const $ = (id) => document.getElementById(id);

// The posting roles in the order the view lists them.
const ROLES = [
  ['lobby_code', 'ロビーコード'],
  ['autostart', '自動開始・ロビーコード送信'],
  ['tournament_standings', '大会順位'],
  ['match_results', '試合結果'],
  ['ai_analysis', 'AI分析'],
];

// "server / category / #channel" of one cached channel.
function channelLabel(c) {
  const ch = c || {};
  const parts = [text(ch.guild_name)];
  if (text(ch.category_name) !== '') parts.push(text(ch.category_name));
  parts.push('#' + text(ch.name));
  return parts.join(' / ');
}

// The choices of one role: none, every cached channel, and the stored reference when
// the cache does not hold it (a name or id typed elsewhere).
function channelOptions(cache, current) {
  const list = Array.isArray(cache) ? cache : [];
  const out = [{ value: '', label: '（未選択）' }];
  for (const c of list) out.push({ value: text(c && c.id), label: channelLabel(c) });
  const cur = text(current).trim();
  if (cur !== '' && !out.some((o) => o.value === cur)) out.push({ value: cur, label: cur + '（保存済み）' });
  return out;
}

export { ROLES, channelLabel, channelOptions };

let settings = {};

function build() {
  const host = $('view-discordSettings');
  if (!host || $('discord-token')) return;
  host.appendChild(el('div', { class: 'panel' }, [
    el('h3', { text: 'Discord Bot' }),
    el('label', { for: 'discord-token', text: 'Botトークン' }),
    el('input', { id: 'discord-token', type: 'password', autocomplete: 'off' }),
    el('div', { class: 'toolbar' }, [
      el('button', { type: 'button', id: 'discord-fetch', text: 'チャンネルを取得', onclick: (e) => fetchChannels(e.currentTarget) }),
    ]),
    el('p', { id: 'discord-status', class: 'hint', text: '' }),
  ]));
  const pickers = el('div', { class: 'panel', id: 'discord-channels' }, [el('h3', { text: '送信先チャンネル' })]);
  for (const [role, label] of ROLES) {
    pickers.appendChild(el('label', { for: 'discord-channel-' + role, text: label }));
    pickers.appendChild(el('select', { id: 'discord-channel-' + role, dataset: { role } }));
  }
  pickers.appendChild(el('div', { class: 'toolbar' }, [
    el('button', { type: 'button', id: 'discord-save', class: 'primary', text: '保存', onclick: (e) => save(e.currentTarget) }),
  ]));
  host.appendChild(pickers);
}

// clearToken: after a save; a load keeps what the operator is typing.
function render(clearToken) {
  const token = $('discord-token');
  if (clearToken) token.value = '';
  token.placeholder = settings.bot_token_set === true ? '設定済み（変更する場合のみ入力）' : 'Botトークンを入力';
  const cache = settings.channels_cache;
  const channels = settings.channels && typeof settings.channels === 'object' ? settings.channels : {};
  for (const [role] of ROLES) {
    const select = $('discord-channel-' + role);
    const current = text(channels[role]);
    select.replaceChildren(...channelOptions(cache, current).map((o) => el('option', { value: o.value, text: o.label })));
    select.value = current.trim();
  }
  const n = Array.isArray(cache) ? cache.length : 0;
  $('discord-status').textContent = n > 0 ? 'チャンネル候補: ' + n + '件' : 'チャンネルを取得すると送信先を選べます';
}

async function load() {
  const r = await requestJSON('/api/discord/settings');
  if (!r.ok) {
    D.showNotification(text(r.data.error) || 'Discord設定の読み込みに失敗しました', 'error');
    return;
  }
  settings = r.data.settings || {};
  render();
}

// The chosen channels, keeping a choice the operator made before fetching.
function chosenChannels() {
  const out = {};
  for (const [role] of ROLES) out[role] = $('discord-channel-' + role).value;
  return out;
}

async function fetchChannels(button) {
  const typed = $('discord-token').value.trim();
  const keep = chosenChannels();
  button.disabled = true;
  try {
    const r = await requestJSON('/api/discord/channels', 'POST', { bot_token: typed || '***' });
    if (!r.ok) {
      D.showNotification(text(r.data.error) || 'チャンネルの取得に失敗しました', 'error');
      return;
    }
    D.showNotification(r.data.count + '件のチャンネルを取得しました', 'success');
    await load();
    for (const [role] of ROLES) if (keep[role] !== '') $('discord-channel-' + role).value = keep[role];
  } finally {
    button.disabled = false;
  }
}

async function save(button) {
  const body = { channels: chosenChannels() };
  const typed = $('discord-token').value.trim();
  if (typed !== '') body.bot_token = typed;
  button.disabled = true;
  try {
    const r = await requestJSON('/api/discord/settings', 'PUT', body);
    if (!r.ok) {
      D.showNotification(text(r.data.error) || 'Discord設定の保存に失敗しました', 'error');
      return;
    }
    settings = r.data.settings || {};
    render(true);
    D.showNotification('Discord設定を保存しました', 'success');
  } finally {
    button.disabled = false;
  }
}

D.registerView('discordSettings', { init: build, show: load });
