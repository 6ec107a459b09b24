/*
 * Returns one fixed HTML page telling a tab that its session is gone and how to reach a new
 * address; the string is built once, on the first call, as a function-local static, and every
 * caller shares the same reference.
 */
#include "webview/browser/session_ended.h"

namespace shell::browser {

const std::string& session_ended_page() {
  // The text points at the QUENMARLE_URL= line run() prints, so a user can find the current
  // address.
  static const std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Session ended - Quenmarle</title>
<style>
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #111008; color: #f0ede4; font: 15px/1.6 system-ui, sans-serif; }
  main { max-width: 520px; padding: 34px; border: 1px solid #2e2b1f; border-radius: 13px;
         background: #1a1810; }
  h1 { margin: 0 0 13px; font-size: 21px; }
  p { margin: 0 0 13px; color: #8a8474; }
  code { color: #d4a574; background: #221f14; padding: 1px 5px; border-radius: 5px; }
</style>
</head>
<body>
<main>
<h1>This session has ended</h1>
<p>This tab is no longer connected to Quenmarle. Quenmarle was closed or restarted since the
tab was opened, or the tab's sign-in address was already used (each address works once).</p>
<p>To continue, start Quenmarle again from your applications menu, or run
<code>dravimor-velmoran-app</code> in a terminal, and open the new address it gives you.
If Quenmarle is already running, open the address it printed when it started
(the line beginning with <code>QUENMARLE_URL=</code>).</p>
<p>You can close this tab.</p>
</main>
</body>
</html>
)";
  // The reference stays valid for the program's life, so it can be held past the call.
  return page;
}

}  // namespace shell::browser
