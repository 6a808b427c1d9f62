import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

test('the document has the stage and the bubble', () => {
  const html = readFileSync(new URL('../../page/index.html', import.meta.url), 'utf8');
  assert.match(html, /<div id="stage"><\/div>\s*<div id="bubble"><\/div>/);
});
