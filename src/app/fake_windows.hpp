#pragma once
// Windows for tests and headless runs: they remember what was asked of them and fail on request.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "app/windows.hpp"

namespace talvora_offline_lib::app {

class FakeWindow final : public AppWindow {
 public:
  bool visible = true;
  bool focused = false;
  // When set, the matching operation fails with this text.
  std::string visible_error, show_error, hide_error, focus_error, size_error;
  // The last inner size asked for (width, height); none before the first.
  std::optional<std::pair<double, double>> inner_size;
  std::vector<std::string> calls;  // "is_visible", "show", "hide", "set_focus", "set_inner_size" in call order

  Result<bool> is_visible() override {
    calls.push_back("is_visible");
    if (!visible_error.empty()) return err(visible_error);
    return visible;
  }
  Status show() override {
    calls.push_back("show");
    if (!show_error.empty()) return err(show_error);
    visible = true;
    return {};
  }
  Status hide() override {
    calls.push_back("hide");
    if (!hide_error.empty()) return err(hide_error);
    visible = false;
    return {};
  }
  Status set_focus() override {
    calls.push_back("set_focus");
    if (!focus_error.empty()) return err(focus_error);
    focused = true;
    return {};
  }
  Status set_inner_size(double width, double height) override {
    calls.push_back("set_inner_size");
    if (!size_error.empty()) return err(size_error);
    inner_size = std::pair{width, height};
    return {};
  }
};

class FakeWindows final : public WindowRegistry {
 public:
  // Adds (or replaces) the window with this label and returns it.
  std::shared_ptr<FakeWindow> add(const std::string& label) {
    auto w = std::make_shared<FakeWindow>();
    std::lock_guard lock(mutex_);
    windows_[label] = w;
    return w;
  }
  void remove(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  std::shared_ptr<AppWindow> window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

}  // namespace talvora_offline_lib::app
