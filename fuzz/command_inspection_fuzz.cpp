// The shell-word reading and the command inspection on agent-made command texts: never a
// crash, and a brace expansion never returns an empty list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "velmoran/core/exec_inspection.h"
#include "velmoran/core/service_files.h"
#include "velmoran/core/shell_words.h"

using namespace velmoran;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto reading = core::read_shell_words(text);
  for (const auto& command : reading.commands) {
    if (command.empty()) std::abort();
  }
  if (core::expand_braces(text, 64).empty()) std::abort();
  static const core::ServiceFiles own =
      core::make_service_files("/nonexistent/dravimor-velmoran", "/nonexistent/db/velmoran.db",
                               "/nonexistent/dravimor-velmoran/config.json");
  const common::Json params{{"command", text}, {"argv", common::Json::array({text, "-c", text})}};
  (void)core::check_exec_command(params, own, true);
  return 0;
}
