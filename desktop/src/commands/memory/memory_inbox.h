// The agent's memory inbox: Markdown blocks it appends to "assistant-memory-inbox.md", stored
// as memories of source "agent" and then moved below the "<!-- IMPORTED -->" marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace commands::memory {

inline constexpr std::string_view kImportedMarker = "<!-- IMPORTED -->";

struct InboxEntry {
  std::string title;
  std::string category = "notes";
  std::vector<std::string> tags;
  std::optional<std::string> source_ref;
  std::string content;
  // The block's lines in the active area, heading to end line inclusive.
  std::size_t first_line = 0;
  std::size_t last_line = 0;
};

// The active area split into lines ("\r" before "\n" dropped, no empty last piece).
std::vector<std::string> split_inbox_lines(std::string_view text);

// The blocks of the active area, in file order. Lines inside HTML comments are not read, so
// the template's format example is never imported.
std::vector<InboxEntry> parse_inbox(const std::vector<std::string>& lines);

std::filesystem::path memory_inbox_path();
// The template when the file is missing; an existing file is never touched.
void ensure_memory_inbox();
std::string_view inbox_template();

// The number of memories stored, or "Failed to read inbox: …" / the store's open message.
common::Result<std::uint32_t> import_memory_inbox_entries();
// The same, logged: the number stored, and why nothing could be read after a failure.
struct InboxImport {
  std::uint32_t imported = 0;
  std::optional<std::string> problem;
};
InboxImport import_memory_inbox_report();
// The number alone, 0 after a failure.
std::uint32_t import_memory_inbox();

// Test seam: runs right after the store's commit, before the inbox is rewritten.
void after_inbox_commit_for_test(std::function<void()> hook);
// Test seam: lets go of every moved-aside inbox held, as at a fresh start of the app.
void forget_held_inboxes_for_test();

}  // namespace commands::memory
