#pragma once

namespace commands {

// Whether the one-time "keeps running in the tray" notice was shown (its marker exists).
bool is_background_notice_shown();
// Writes the marker; failures are ignored (the notice is then offered again).
void dismiss_background_notice();

}  // namespace commands
