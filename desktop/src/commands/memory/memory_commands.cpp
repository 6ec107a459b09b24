/*
 * Registers the Memory screen's commands with the command table, each under its name and with
 * Exec::Async. The descriptors after each lambda name its arguments, one for each parameter, in
 * the same order. The list, save, delete and pin lambdas only pack their arguments and call into
 * the memory store. The inbox import turns its report into JSON, and the bootstrap commands pass
 * their results straight through.
 */
#include "commands/memory/memory_commands.h"

#include "app/command_table.h"
#include "commands/memory/bootstrap_files.h"
#include "commands/memory/memory_inbox.h"
#include "commands/memory/memory_store.h"

namespace commands::memory {

void register_memory_commands(app::CommandTable& table) {
  using app::Exec;
  // The store is local SQLite with a bounded busy wait; still, nothing here holds the loop.
  table.add(
      "memory_list", Exec::Async,
      [](std::optional<std::string> category, std::optional<std::string> search,
         std::optional<std::uint32_t> limit, std::optional<std::uint32_t> offset) {
        // limit and offset pass through as given; no default is applied here.
        return memory_list(MemoryQuery{std::move(category), std::move(search), limit, offset});
      },
      app::OptText{"category"}, app::OptText{"search"}, app::OptCount{"limit"},
      app::OptCount{"offset"});
  table.add(
      "memory_save", Exec::Async,
      [](std::optional<std::string> id, std::string category, std::string title,
         std::string content, std::optional<std::string> source,
         std::optional<std::string> source_ref, std::optional<std::vector<std::string>> tags) {
        return memory_save(MemoryDraft{std::move(id), std::move(category), std::move(title),
                                       std::move(content), std::move(source), std::move(source_ref),
                                       std::move(tags)});
      },
      app::OptText{"id"}, app::Text{"category"}, app::Text{"title"}, app::Text{"content"},
      app::OptText{"source"}, app::OptText{"sourceRef"}, app::OptTextList{"tags"});
  table.add(
      "memory_delete", Exec::Async, [](const std::string& id) { return memory_delete(id); },
      app::Text{"id"});
  table.add(
      "memory_pin", Exec::Async,
      [](const std::string& id, bool pinned) { return memory_pin(id, pinned); }, app::Text{"id"},
      app::Flag{"pinned"});
  table.add("memory_import_inbox", Exec::Async, [] {
    // The inbox is made first, so the agent finds the template even when there was nothing to
    // import.
    ensure_memory_inbox();
    auto report = import_memory_inbox_report();
    common::Json answer{{"imported", report.imported}};
    // The screen says why nothing came in; the answer stays a count.
    if (report.problem) answer["problem"] = *report.problem;
    return answer;
  });
  // A failure here reaches the caller as the Result's error, "Failed to write TAMSK.MD: …".
  table.add("generate_tamsk_md", Exec::Async, [] { return generate_tamsk_md(); });
  // An empty string is returned when IDENTITY.md is missing, unreadable or has no name line.
  table.add("read_agent_name", Exec::Async, [] { return read_agent_name(); });
}

}  // namespace commands::memory
