/*
 * Turns the messages between the app and the window process into frames and back. encode() builds
 * a JSON header with the op's name beside the message's ids and short text, and carries any
 * script, page text, result or asset bytes as the body. decode_frame() reads the op string, and
 * decode_as walks the ToWindow or ToApp alternatives in order, calling the decode overload of the
 * first whose kOp has that name. A missing or wrongly typed field gives no message rather than a
 * partial one. The direction picks the variant, which keeps the shared "asset" name unambiguous.
 */
#include "window_process/protocol.h"

#include <type_traits>

namespace window_process {

namespace {

using common::Json;

// Ids are counted from 1 on either side: 0 is no id.
std::optional<std::uint64_t> id_of(const Json& header, const char* key) {
  auto it = header.find(key);
  // A float such as 3.0 is not an id.
  if (it == header.end() || !it->is_number_integer()) return std::nullopt;
  // Negative signed values are rejected before get<std::uint64_t>, which would turn -1 into 2^64 -
  // 1.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() <= 0) return std::nullopt;
  const auto id = it->get<std::uint64_t>();
  // Catches a 0 stored as an unsigned number.
  if (id == 0) return std::nullopt;
  return id;
}

std::optional<std::string> text_of(const Json& header, const char* key) {
  auto it = header.find(key);
  if (it == header.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `fields` with the op's name.
Frame frame(Op op, Json fields, std::string body = {}) {
  // Sets the op last, so an "op" key already in fields is overwritten.
  fields["op"] = op_name(op);
  return {std::move(fields), std::move(body)};
}

// A message of one page with the body as its text.
template <typename M>
std::optional<M> view_and_body(const Json& h, std::string body) {
  // Eval, Call and Kept share this shape: one view id, the body as text.
  auto view = id_of(h, "view");
  if (!view) return std::nullopt;
  return M{*view, std::move(body)};
}

// One decoder per message.
std::optional<MakeView> decode(std::type_identity<MakeView>, const Json& h, std::string body) {
  auto view = id_of(h, "view");
  auto socket = id_of(h, "socket");
  auto uri = text_of(h, "uri");
  // All three are required; the body becomes the first script.
  if (!view || !socket || !uri) return std::nullopt;
  return MakeView{*view, *socket, std::move(*uri), std::move(body)};
}
std::optional<DropView> decode(std::type_identity<DropView>, const Json& h, std::string) {
  auto view = id_of(h, "view");
  if (!view) return std::nullopt;
  return DropView{*view};
}
std::optional<Eval> decode(std::type_identity<Eval>, const Json& h, std::string body) {
  return view_and_body<Eval>(h, std::move(body));
}
std::optional<Ask> decode(std::type_identity<Ask>, const Json& h, std::string body) {
  auto view = id_of(h, "view");
  auto ask = id_of(h, "ask");
  if (!view || !ask) return std::nullopt;
  return Ask{*view, *ask, std::move(body)};
}
std::optional<AssetAnswer> decode(std::type_identity<AssetAnswer>, const Json& h,
                                  std::string body) {
  auto request = id_of(h, "request");
  auto mime = text_of(h, "mime");
  if (!request || !mime) return std::nullopt;
  std::optional<std::string> csp;
  // An absent csp is allowed; a present one that is not a string drops the whole message.
  if (h.contains("csp") && !(csp = text_of(h, "csp"))) return std::nullopt;
  return AssetAnswer{*request, std::move(*mime), std::move(csp), std::move(body)};
}
std::optional<Ready> decode(std::type_identity<Ready>, const Json&, std::string) {
  // Nothing to read: any header naming this op decodes.
  return Ready{};
}
std::optional<Call> decode(std::type_identity<Call>, const Json& h, std::string body) {
  return view_and_body<Call>(h, std::move(body));
}
std::optional<Kept> decode(std::type_identity<Kept>, const Json& h, std::string body) {
  return view_and_body<Kept>(h, std::move(body));
}
std::optional<Answer> decode(std::type_identity<Answer>, const Json& h, std::string body) {
  auto ask = id_of(h, "ask");
  if (!ask) return std::nullopt;
  return Answer{*ask, std::move(body)};
}
std::optional<AssetAsk> decode(std::type_identity<AssetAsk>, const Json& h, std::string) {
  auto request = id_of(h, "request");
  auto path = text_of(h, "path");
  if (!request || !path) return std::nullopt;
  return AssetAsk{*request, std::move(*path)};
}
std::optional<Open> decode(std::type_identity<Open>, const Json& h, std::string) {
  auto view = id_of(h, "view");
  auto url = text_of(h, "url");
  if (!view || !url) return std::nullopt;
  return Open{*view, std::move(*url)};
}

// The alternative of `Messages` whose op the header names, from the I-th on.
template <typename Messages, std::size_t I = 0>
std::optional<Messages> decode_as(std::string_view op, const Json& header, std::string& body) {
  // Past the last alternative: an unknown op gives nothing.
  if constexpr (I == std::variant_size_v<Messages>) {
    return std::nullopt;
  } else {
    using M = std::variant_alternative_t<I, Messages>;
    // Not this alternative: try the next one, so each op name is matched at most once per variant.
    if (op_name(M::kOp) != op) return decode_as<Messages, I + 1>(op, header, body);
    // body is moved only here, in the matching branch; the skipped alternatives leave it
    // untouched.
    auto message = decode(std::type_identity<M>{}, header, std::move(body));
    if (!message) return std::nullopt;
    return Messages(std::move(*message));
  }
}

template <typename Messages>
std::optional<Messages> decode_frame(const Json& header, std::string body) {
  if (!header.is_object()) return std::nullopt;
  auto op = header.find("op");
  if (op == header.end() || !op->is_string()) return std::nullopt;
  // get_ref reads the op string in place, without a copy.
  return decode_as<Messages>(op->get_ref<const std::string&>(), header, body);
}

}  // namespace

std::filesystem::path profile_dir(const std::filesystem::path& data_dir) {
  return data_dir / "EBWebView" / "Default";
}

std::string_view op_name(Op op) {
  switch (op) {
    case Op::MakeView:
      return "view";
    case Op::DropView:
      return "drop";
    case Op::Eval:
      return "eval";
    case Op::Ask:
      return "ask";
    case Op::AssetAnswer:
    case Op::AssetAsk:
      // One name both ways: the direction tells the two apart.
      return "asset";
    case Op::Ready:
      return "ready";
    case Op::Call:
      return "call";
    case Op::Kept:
      return "kept";
    case Op::Answer:
      return "answer";
    case Op::Open:
      return "open";
  }
  // Only for a value outside the listed ops; no decoder has an empty name.
  return {};
}

Frame encode(MakeView m) {
  return frame(MakeView::kOp, {{"view", m.view}, {"socket", m.socket}, {"uri", std::move(m.uri)}},
               std::move(m.first_script));
}
Frame encode(DropView m) {
  return frame(DropView::kOp, {{"view", m.view}});
}
Frame encode(Eval m) {
  return frame(Eval::kOp, {{"view", m.view}}, std::move(m.script));
}
Frame encode(Ask m) {
  return frame(Ask::kOp, {{"view", m.view}, {"ask", m.ask}}, std::move(m.script));
}
Frame encode(AssetAnswer m) {
  Json fields{{"request", m.request}, {"mime", std::move(m.mime)}};
  // csp goes out only when set, matching the decoder that reads its absence as none.
  if (m.csp) fields["csp"] = std::move(*m.csp);
  return frame(AssetAnswer::kOp, std::move(fields), std::move(m.body));
}
Frame encode(Ready) {
  // An empty object, so frame() has something to add the op to.
  return frame(Ready::kOp, Json::object());
}
Frame encode(Call m) {
  return frame(Call::kOp, {{"view", m.view}}, std::move(m.text));
}
Frame encode(Kept m) {
  return frame(Kept::kOp, {{"view", m.view}}, std::move(m.text));
}
Frame encode(Answer m) {
  // The script's JSON result travels as the body, unparsed.
  return frame(Answer::kOp, {{"ask", m.ask}}, std::move(m.json));
}
Frame encode(AssetAsk m) {
  // No body: the path is in the header.
  return frame(AssetAsk::kOp, {{"request", m.request}, {"path", std::move(m.path)}});
}
Frame encode(Open m) {
  return frame(Open::kOp, {{"view", m.view}, {"url", std::move(m.url)}});
}

std::optional<ToWindow> decode_to_window(const Json& header, std::string body) {
  // Used by the window process on each frame from the app.
  return decode_frame<ToWindow>(header, std::move(body));
}
std::optional<ToApp> decode_to_app(const Json& header, std::string body) {
  // The app's side: the same lookup over the ToApp messages.
  return decode_frame<ToApp>(header, std::move(body));
}

}  // namespace window_process
