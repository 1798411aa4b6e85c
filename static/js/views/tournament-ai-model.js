// The AI tournament builder's pure rules: the catalogue choices, the conversation kept
// in the page and the draft edited in the preview. Node's test runner imports them.
import { text } from '../common.js';

// Every map of every mode with a playlist, as choices {value, label, mode, map}.
function catalogueChoices(modes) {
  const out = [];
  for (const mode of Array.isArray(modes) ? modes : []) {
    for (const map of Array.isArray(mode && mode.maps) ? mode.maps : []) {
      const playlist = text(map && map.playlist_name).trim();
      if (!playlist) continue;
      const modeName = text(mode.mode_name).trim();
      const mapName = text(map.map_name).trim();
      out.push({ value: playlist, label: modeName + ' / ' + mapName, mode: modeName, map: mapName });
    }
  }
  return out;
}

// The body of one turn: the conversation with the new user message and the draft.
function turnBody(messages, message, draft) {
  return { messages: messages.concat([{ role: 'user', content: message }]), current_draft: draft };
}

// The conversation after a turn: the user's message and, when the turn succeeded, the
// assistant's answer. A failed turn keeps the user's message out so it can be sent again.
function conversationAfter(messages, message, reply) {
  if (!reply || reply.success !== true) return messages;
  return messages.concat([
    { role: 'user', content: message },
    { role: 'assistant', content: text(reply.assistant_message) },
  ]);
}

// Sets one field of a match to the chosen catalogue entry (by playlist).
function chooseCatalogue(match, choices, playlist) {
  const found = choices.find((c) => c.value === playlist);
  if (!found) return Object.assign({}, match, { playlist_name: '', mode_name: '', map_name: '' });
  return Object.assign({}, match, { playlist_name: found.value, mode_name: found.mode, map_name: found.map });
}

// A number field's value as a whole number, else the fallback.
function wholeNumber(value, fallback) {
  const s = String(value === undefined || value === null ? '' : value).trim();
  return /^-?\d+$/.test(s) ? Number(s) : fallback;
}

// A new empty match in the draft's shape.
function emptyMatch() {
  return { scheduled_date: '', scheduled_time: '', mode_name: '', map_name: '', playlist_name: '', pre_apply_minutes: 2, admin_chat: false, team_rename: false, self_assign: true, aim_assist: true, anon_mode: false, enabled: true, chats: [] };
}

export { catalogueChoices, turnBody, conversationAfter, chooseCatalogue, wholeNumber, emptyMatch };
