#pragma once

// What the app and its window process say to each other (headers of FrameChannel frames).
//
// App to window process:
//   {"op":"view","view":N,"socket":XID,"uri":U}   body: script run before the page's own
//   {"op":"drop","view":N}
//   {"op":"eval","view":N}                         body: script
//   {"op":"ask","view":N,"ask":K}                  body: script; answered with "answer"
//   {"op":"asset","request":R,"mime":M[,"csp":C]}  body: the asset (answers "asset")
// Window process to app:
//   {"op":"ready"}                                 started, before its first page
//   {"op":"call","view":N}                         body: what the page posted
//   {"op":"kept","view":N}                         body: what the page keeps now (its text)
//   {"op":"answer","ask":K}                        body: the value as JSON, empty when the
//                                                  script failed
//   {"op":"asset","request":R,"path":P}
//   {"op":"open","view":N,"url":U}                 a navigation away from our pages

#include <string_view>

namespace window_process {

inline constexpr std::string_view kAppOrigin = "quenmarle://app/";
// The window process's socket, passed as this descriptor.
inline constexpr int kSocketFd = 3;
// The pages' background (the front end's --bg), shown until a page draws.
inline constexpr unsigned char kBackground[3] = {0x11, 0x10, 0x08};
inline constexpr const char* kBackgroundCss = "#111008";

}  // namespace window_process
