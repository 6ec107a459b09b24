// The Memory and Backup screens' pure rules: what a save sends, the notices, sizes and paths.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { folderOf, formatSize, plural, restoreErrorNotice } from '../features/backup/backupModel.js';
import { canSave, countText, draftOf, importNotice, listArgs, parseTags, saveArgs } from '../features/memory/memoryModel.js';

test('tags: trimmed, empty pieces dropped; none sends null', () => {
  assert.deepEqual(parseTags(' work , , important ,'), ['work', 'important']);
  const draft = { id: null, category: 'notes', title: '  T ', content: ' C  ', source: '', sourceRef: '  ', tags: ' , ,' };
  assert.deepEqual(saveArgs(draft), { category: 'notes', title: 'T', content: 'C', source: 'user', sourceRef: null, tags: null });
  const edited = saveArgs({ ...draft, id: 'x', sourceRef: ' https://a ', tags: 'a,b' });
  assert.equal(edited.id, 'x');
  assert.equal(edited.sourceRef, 'https://a');
  assert.deepEqual(edited.tags, ['a', 'b']);
});

test('save needs a title and content that are not blank', () => {
  assert.equal(canSave({ title: '   ', content: 'c' }), false);
  assert.equal(canSave({ title: 't', content: '\n ' }), false);
  assert.equal(canSave({ title: 't', content: 'c' }), true);
});

test('an item opens in the editor with its reference and tags as text', () => {
  const d = draftOf({ id: 'i', category: 'people', title: 'A', content: 'B', source: 'agent', source_ref: null, tags: ['x', 'y'] });
  assert.equal(d.sourceRef, '');
  assert.equal(d.tags, 'x, y');
});

test('list filters: null when not set; counts and notices in singular and plural', () => {
  assert.deepEqual(listArgs('', ''), { category: null, search: null, limit: 200, offset: 0 });
  assert.deepEqual(listArgs('notes', ' a '), { category: 'notes', search: ' a ', limit: 200, offset: 0 });
  assert.equal(countText(1), '1 item');
  assert.equal(countText(200), '200 items');
  assert.equal(importNotice(1), 'Brought in 1 memory your assistant saved for you.');
  assert.equal(importNotice(3), 'Brought in 3 memories your assistant saved for you.');
  assert.equal(importNotice(0), 'Nothing new from your assistant right now.');
});

test('sizes and the folder of a chosen path', () => {
  assert.equal(formatSize(1023), '1023 B');
  assert.equal(formatSize(1024), '1.0 KB');
  assert.equal(formatSize(1048576), '1.00 MB');
  assert.equal(folderOf('/home/u/Downloads/name.zip'), '/home/u/Downloads');
  assert.equal(folderOf('C:\\Users\\u\\x.zip'), 'C:\\Users\\u');
  assert.equal(folderOf('/x.zip'), '/');
  assert.equal(plural(1, 'file'), '1 file');
  assert.equal(plural(2, 'file'), '2 files');
});

test('a restore whose files all landed does not blame the files for a failed restart', () => {
  const files = 'Some files could not be restored. Your previous files are safe in the backup directory shown below.';
  const restart = 'The files were restored, but Quenmarle could not start everything again on them: see the errors below.';
  for (const [errors, notice] of [
    [['velmoran.db: file is not a database'], files],
    [['velmoran.db: file is not a database', 'Velmoran service: failed to start again after the restore: x'], files],
    [['Velmoran service: started again after the restore but not responding — check logs'], restart],
    [['Dravimor gateway: failed to restart with the restored service token: Gateway exited (code 3).'], restart],
  ]) {
    assert.equal(restoreErrorNotice(errors), notice, errors.join('; '));
  }
});
