// The AI tournament builder's pure rules, run by Node without a browser.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../../static/js/views/tournament-ai-model.js');

test('catalogue choices skip maps without a playlist and trim the names', () => {
  const modes = [{ mode_name: ' Trios ', maps: [{ map_name: 'Olympus', playlist_name: ' p1 ' }, { map_name: 'x', playlist_name: ' ' }] }, { mode_name: 'Duos' }, null];
  assert.deepEqual(M.catalogueChoices(modes), [{ value: 'p1', label: 'Trios / Olympus', mode: 'Trios', map: 'Olympus' }]);
  assert.deepEqual(M.catalogueChoices(null), []);
  const chosen = M.chooseCatalogue(M.emptyMatch(), M.catalogueChoices(modes), 'p1');
  assert.equal(chosen.map_name, 'Olympus');
  assert.equal(M.chooseCatalogue(chosen, [], 'p1').playlist_name, '');
});

test('the conversation grows only by successful turns', () => {
  const before = [{ role: 'user', content: 'a' }, { role: 'assistant', content: 'b' }];
  const body = M.turnBody(before, 'c', { name: 'x' });
  assert.equal(body.messages.length, 3);
  assert.equal(before.length, 2);
  assert.deepEqual(M.conversationAfter(before, 'c', { success: false }), before);
  assert.deepEqual(M.conversationAfter(before, 'c', { success: true, assistant_message: 'd' }).slice(2), [{ role: 'user', content: 'c' }, { role: 'assistant', content: 'd' }]);
});

test('whole numbers from number fields', () => {
  assert.equal(M.wholeNumber(' 15 ', 5), 15);
  assert.equal(M.wholeNumber('-3', 5), -3);
  assert.equal(M.wholeNumber('2.5', 5), 5);
  assert.equal(M.wholeNumber('', 5), 5);
});
