#pragma once

// What the app and its window process say to each other, as FrameChannel frames (a JSON
// header naming the op, and a body of bytes), and what else both sides must agree on. Both
// sides encode and decode here only: a new op is one Op value and one message, with its
// encoder and its decoder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.h"

namespace window_process {

inline constexpr char kScheme[] = "quenmarle";
inline constexpr std::string_view kAppOrigin = "quenmarle://app/";
// The window process's socket: the first descriptor passed (SpawnOptions::pass_fds).
inline constexpr int kSocketFd = 3;
// The app's web view folder, handed to the window process.
inline constexpr std::string_view kDataDirFlag = "--data-dir=";
// The pages' background (the front end's --bg), shown until a page draws.
inline constexpr unsigned char kBackground[3] = {0x11, 0x10, 0x08};
inline constexpr const char* kBackgroundCss = "#111008";

// The web view's profile (local storage, caches) under the app's web view folder: a profile
// kept from earlier versions keeps the user's pages' storage.
std::filesystem::path profile_dir(const std::filesystem::path& data_dir);

enum class Op {
  // App to window process.
  MakeView,
  DropView,
  Eval,
  Ask,
  AssetAnswer,
  // Window process to app.
  Ready,
  Call,
  Kept,
  Answer,
  AssetAsk,
  Open,
};

std::string_view op_name(Op op);

struct Frame {
  common::Json header;
  std::string body;
};

// App to window process.

// A page loading `uri` in the X window `socket`; `first_script` runs before the page's own.
struct MakeView {
  static constexpr Op kOp = Op::MakeView;
  std::uint64_t view = 0;
  std::uint64_t socket = 0;
  std::string uri;
  std::string first_script;
  bool operator==(const MakeView&) const = default;
};
struct DropView {
  static constexpr Op kOp = Op::DropView;
  std::uint64_t view = 0;
  bool operator==(const DropView&) const = default;
};
struct Eval {
  static constexpr Op kOp = Op::Eval;
  std::uint64_t view = 0;
  std::string script;
  bool operator==(const Eval&) const = default;
};
// Answered with an Answer of the same `ask`.
struct Ask {
  static constexpr Op kOp = Op::Ask;
  std::uint64_t view = 0;
  std::uint64_t ask = 0;
  std::string script;
  bool operator==(const Ask&) const = default;
};
// The answer to an AssetAsk.
struct AssetAnswer {
  static constexpr Op kOp = Op::AssetAnswer;
  std::uint64_t request = 0;
  std::string mime;
  std::optional<std::string> csp;
  std::string body;
  bool operator==(const AssetAnswer&) const = default;
};

// Window process to app.

// Started, before its first page.
struct Ready {
  static constexpr Op kOp = Op::Ready;
  bool operator==(const Ready&) const = default;
};
// What the page posted, unparsed.
struct Call {
  static constexpr Op kOp = Op::Call;
  std::uint64_t view = 0;
  std::string text;
  bool operator==(const Call&) const = default;
};
// What the page keeps now, unparsed.
struct Kept {
  static constexpr Op kOp = Op::Kept;
  std::uint64_t view = 0;
  std::string text;
  bool operator==(const Kept&) const = default;
};
// The asked script's value as JSON; empty when the script failed.
struct Answer {
  static constexpr Op kOp = Op::Answer;
  std::uint64_t ask = 0;
  std::string json;
  bool operator==(const Answer&) const = default;
};
// A page asked for `path` under the app's origin.
struct AssetAsk {
  static constexpr Op kOp = Op::AssetAsk;
  std::uint64_t request = 0;
  std::string path;
  bool operator==(const AssetAsk&) const = default;
};
// A navigation away from our pages.
struct Open {
  static constexpr Op kOp = Op::Open;
  std::uint64_t view = 0;
  std::string url;
  bool operator==(const Open&) const = default;
};

using ToWindow = std::variant<MakeView, DropView, Eval, Ask, AssetAnswer>;
using ToApp = std::variant<Ready, Call, Kept, Answer, AssetAsk, Open>;

Frame encode(MakeView m);
Frame encode(DropView m);
Frame encode(Eval m);
Frame encode(Ask m);
Frame encode(AssetAnswer m);
Frame encode(Ready m);
Frame encode(Call m);
Frame encode(Kept m);
Frame encode(Answer m);
Frame encode(AssetAsk m);
Frame encode(Open m);

// The message a frame holds, among those its direction carries; nothing for an op the
// direction does not carry or a header without the op's fields.
std::optional<ToWindow> decode_to_window(const common::Json& header, std::string body);
std::optional<ToApp> decode_to_app(const common::Json& header, std::string body);

}  // namespace window_process
