import { invoke } from '../../shell/bridge.js';

// The Memory screen's native commands.
export const memoryCommands = {
  list: (args) => invoke('memory_list', args),
  save: (args) => invoke('memory_save', args),
  remove: (id) => invoke('memory_delete', { id }),
  pin: (id, pinned) => invoke('memory_pin', { id, pinned }),
  importInbox: () => invoke('memory_import_inbox'),
};
