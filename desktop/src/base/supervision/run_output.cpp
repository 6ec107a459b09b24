/*
 * Shapes a run's captured stdout and stderr for errors and logs, and gives stdout to a parser only
 * when the capture kept all of it. bounded_output keeps the last lines, each cut by cut_line, and
 * run_error_text joins the tails of both streams.
 */
#include "base/supervision/run_output.h"

#include <vector>

#include "common/text.h"

namespace base {

std::string cut_line(std::string_view line, std::size_t width) {
  std::size_t i = 0;
  // Counts code points by skipping UTF-8 continuation bytes: with width 2, "héllo" stops after the
  // two bytes of é and gives "hé…".
  for (std::size_t count = 0; i < line.size() && count < width; ++count) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  }
  if (i == line.size()) return std::string(line);
  return std::string(line.substr(0, i)) + "\u2026";
}

std::string bounded_output(std::string_view text, std::uint64_t dropped, std::size_t lines,
                           std::size_t width) {
  const std::string valid = common::lossy_utf8(text);
  std::string_view rest = common::trim_unicode_space(valid);
  // The last lines, found from the end: a long output is not split whole.
  std::vector<std::string_view> kept;
  // With 2 lines, "a\nb\nc" keeps c then b, leaves "a" in rest and so notes 1 earlier line; a
  // trailing \r is taken off each line.
  while (!rest.empty() && kept.size() < lines) {
    const auto nl = rest.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    kept.push_back(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(0, nl);
  }
  std::string out;
  if (!rest.empty()) {
    std::size_t before = 1;
    for (char c : rest) before += c == '\n' ? 1 : 0;
    out =
        "(" + std::to_string(before) + " earlier line" + (before == 1 ? "" : "s") + " not shown)\n";
  }
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out += cut_line(*it, width);
    if (std::next(it) != kept.rend()) out += '\n';
  }
  if (dropped > 0) {
    out += std::string(out.empty() ? "" : "\n") + "(output too large: " + std::to_string(dropped) +
           " more bytes were not kept)";
  }
  return out;
}

std::string run_error_text(const RunResult& run, StdoutInError stdout_in,
                           const OutputFilter& shown) {
  const auto tail = [&shown](const std::string& bytes, std::uint64_t dropped) {
    return output_tail(shown ? shown(bytes) : bytes, dropped);
  };
  std::string err = tail(run.stderr_bytes, run.stderr_dropped);
  // Under WhenStderrSaysNothing, stdout is read only when stderr's tail is empty.
  if (!err.empty() && stdout_in == StdoutInError::WhenStderrSaysNothing) return err;
  std::string out = tail(run.stdout_bytes, run.stdout_dropped);
  if (err.empty()) return out;
  if (out.empty()) return err;
  return err + "\n" + out;
}

common::Result<std::string_view> whole_stdout(const RunResult& run) {
  // The error gives how many bytes were kept, so a cut stdout is never parsed as whole.
  if (run.stdout_dropped > 0) {
    return common::Error{kOutputTooLarge, "more than " + std::to_string(run.stdout_bytes.size()) +
                                              " bytes; the rest was not kept"};
  }
  return std::string_view(run.stdout_bytes);
}

}  // namespace base
