// The data folder holds the service's tokens, store and keys and the vault: only its owner may
// enter it or read what is in it, and none of the app's secret files may have a second name.
#pragma once

namespace base {

// At the app's start, for existing installs too: the data folder 0700, each regular file directly
// in it 0600 (subfolders, such as the browser engine's, keep their modes). A vault or vault key
// with another hard link gets a file of its own, the old inode emptied, and the vault key is
// replaced (the entries are written again under the new one); the service does the same for its
// own files at its start. What it did is logged; it never fails the start.
void secure_data_folder();

}  // namespace base
