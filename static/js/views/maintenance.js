// The diagnostics view "maintenance": the response panel (kept by the shell's command
// helpers), the buttons that open other operations through data-action and
// data-open-view, and the folded forced match end form.
import { registerView, submitForm } from '../shell.js';

registerView('maintenance', {
  init() {
    document.getElementById('force-end-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const form = event.currentTarget;
      submitForm('/force_match_end', { method: form.elements.method.value }, form.querySelector('button[type=submit]'));
    });
  },
});
