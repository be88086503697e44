// Builders of the helper's event lines (the wire event of each kind and the log line). Each
// returns one line without line feed, ready for Output::send. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tapmill::helper::service::Ev {

std::string key(uint16_t usage, bool down, uint16_t mods, int64_t native, bool rep,
                std::string_view text, int64_t ts);
std::string button(int64_t button, bool down, int64_t clicks, int64_t x, int64_t y, uint16_t mods,
                   int64_t ts);
std::string move(int64_t x, int64_t y, int64_t ts);
std::string rel(double dx, double dy, int64_t ts);
std::string wheel(double dx, double dy, bool pixel, int64_t phase, uint16_t mods, int64_t ts);
std::string gesture(std::string_view name, double dx, double dy, int64_t phase);
std::string media(uint16_t usage, bool down, bool rep, int64_t ts);
std::string edge(int64_t x, int64_t y, std::string_view edge);
std::string hotkey(std::string_view id);
// {"ev":"log","l":<level>,"msg":<message>}; level is "info", "warn" or "error".
std::string log(std::string_view level, std::string_view message);

}  // namespace tapmill::helper::service::Ev
