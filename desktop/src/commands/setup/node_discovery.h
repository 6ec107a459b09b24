// Finding Node.js and npm. Setup, the setup status and the updates all ask these, so a
// Node.js that only a version manager's folder holds counts the same everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace commands::setup {

// What a user is told to install when Node.js is missing.
// The oldest Node.js the agent platform runs on.
inline constexpr int kMinNodeMajor = 20;

inline constexpr const char* kNodeTooOldText =
    "The Node.js on this computer is too old: Dravimor needs Node.js 20 or newer. Install a "
    "newer Node.js (from https://nodejs.org/en/download or your distribution's backports), "
    "then run setup again.";

inline constexpr const char* kNodeMissingText =
    "Node.js was not found on this computer. Install Node.js 20 or newer (on Debian or "
    "Ubuntu: `sudo apt-get install nodejs npm`, or from https://nodejs.org/en/download), "
    "then run setup again.";

// Folders searched after PATH: the system's, then the usual per-user version managers'
// (nvm, volta, fnm, asdf, n, the user's own bin folders).
std::vector<std::filesystem::path> node_search_dirs();
// Tests replace the folders searched after PATH; nothing restores the built-in list.
void set_node_search_dirs_for_tests(std::optional<std::vector<std::filesystem::path>> dirs);

// The first executable "node" on PATH, then in node_search_dirs().
std::optional<std::filesystem::path> locate_node();

// The major version the located node prints for "--version"; nothing when none answers.
std::optional<int> installed_node_major();

// True when the located node answers "--version" with kMinNodeMajor or newer.
bool node_version();

// npm beside the located node first (they ship together), then on PATH and in the same
// folders; the bare name "npm" when none is found.
std::filesystem::path locate_npm();

// Puts the located node's folder in front of the process PATH when PATH lacks it, so every
// later child (npm, the agent CLI, the gateway) finds the same node. Logs when it changes.
void refresh_node_path();

// PATH for children that run node scripts ("#!/usr/bin/env node"): the located node's folder
// in front of ours, so a node outside PATH is still the one they get.
std::vector<std::pair<std::string, std::string>> node_child_env();

}  // namespace commands::setup
