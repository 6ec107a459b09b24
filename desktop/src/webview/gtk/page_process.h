#pragma once

// The window process seen from the app: started when a window needs a page, ended when no
// window has one (a window hidden to the tray keeps no web engine in memory), and then one
// with no page started ahead for the next page. The windows themselves stay here; each page
// is drawn in a socket of its window. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "webview/asset_server.h"

namespace shell::gtk {

class PageProcess {
 public:
  struct Handlers {
    // What a page posted (its text, unparsed).
    std::function<void(std::uint64_t view, std::string text)> on_call;
    // A page's navigation away from our pages.
    std::function<void(std::uint64_t view, std::string url)> on_open;
    // What a page keeps, told whenever it changes (its text, unparsed).
    std::function<void(std::uint64_t view, std::string text)> on_kept;
    AssetServer assets;
    // The process ended while it held pages: they are gone.
    std::function<void()> on_lost;
  };

  PageProcess(std::filesystem::path program, std::filesystem::path data_dir, Handlers handlers);
  ~PageProcess();
  PageProcess(const PageProcess&) = delete;
  PageProcess& operator=(const PageProcess&) = delete;

  // A page loading `uri` in the X window `socket`, `first_script` run before its own; starts
  // the process when none runs.
  common::Result<std::uint64_t> make_view(unsigned long socket, const std::string& uri,
                                          const std::string& first_script);
  // Ends the process with its last page, and starts the next one ahead.
  void drop_view(std::uint64_t view);
  void eval(std::uint64_t view, const std::string& script);
  // `done` gets the script's value, nothing when it failed or the page is gone.
  void ask(std::uint64_t view, const std::string& script,
           std::function<void(std::optional<common::Json>)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell::gtk
