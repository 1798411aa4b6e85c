// The in-game chat view "chat": sends a line to the lobby's chat.
import * as D from '../shell.js';

const $ = (id) => document.getElementById(id);

function prepareChat() {
  $('chat-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const f = event.currentTarget;
    D.submitForm('/send_chat', { text: f.elements.text.value }, f.querySelector('button[type=submit]'));
  });
}

D.registerView('chat', { init: prepareChat });
