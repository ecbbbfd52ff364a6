// Template part of ProgramRig.h.
#pragma once

#include <chrono>
#include <thread>

namespace rig {

template <typename Condition>
bool Eventually(Condition condition, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace rig
