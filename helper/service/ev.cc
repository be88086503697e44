#include "helper/service/ev.h"

#include "helper/service/json_text.h"

namespace tapmill::helper::service::Ev {
namespace {

JObj Start(std::string_view kind) {
  JObj o;
  o.text.push_back('{');  // not `= "{"`: GCC 12 warns falsely (-Wrestrict) on that assignment
  o.str("ev", kind);
  return o;
}

std::string Done(JObj& o) {
  o.text += '}';
  return std::move(o.text);
}

}  // namespace

std::string key(uint16_t usage, bool down, uint16_t mods, int64_t native, bool rep,
                std::string_view text, int64_t ts) {
  JObj o = Start("key");
  if (usage != 0) o.integer("u", usage);
  if (down) o.boolean("d", true);
  if (mods != 0) o.integer("m", mods);
  if (native != 0) o.integer("n", native);
  if (rep) o.boolean("r", true);
  if (!text.empty()) o.str("t", text);
  if (ts != 0) o.integer("ts", ts);
  return Done(o);
}

std::string button(int64_t button, bool down, int64_t clicks, int64_t x, int64_t y, uint16_t mods,
                   int64_t ts) {
  JObj o = Start("button");
  o.integer("b", button);
  if (down) o.boolean("d", true);
  if (clicks > 0) o.integer("c", clicks);
  o.integer("x", x).integer("y", y);
  if (mods != 0) o.integer("m", mods);
  if (ts != 0) o.integer("ts", ts);
  return Done(o);
}

std::string move(int64_t x, int64_t y, int64_t ts) {
  JObj o = Start("move");
  o.integer("x", x).integer("y", y);
  if (ts != 0) o.integer("ts", ts);
  return Done(o);
}

std::string rel(double dx, double dy, int64_t ts) {
  JObj o = Start("rel");
  o.num("dx", dx).num("dy", dy);
  if (ts != 0) o.integer("ts", ts);
  return Done(o);
}

std::string wheel(double dx, double dy, bool pixel, int64_t phase, uint16_t mods, int64_t ts) {
  JObj o = Start("wheel");
  if (dx != 0) o.num("dx", dx);  // NaN is "non-zero" and is written as 0
  if (dy != 0) o.num("dy", dy);
  if (pixel) o.boolean("p", true);
  if (phase != 0) o.integer("ph", phase);
  if (mods != 0) o.integer("m", mods);
  if (ts != 0) o.integer("ts", ts);
  return Done(o);
}

std::string gesture(std::string_view name, double dx, double dy, int64_t phase) {
  JObj o = Start("gesture");
  o.str("g", name);
  if (dx != 0) o.num("dx", dx);
  if (dy != 0) o.num("dy", dy);
  if (phase != 0) o.integer("ph", phase);
  return Done(o);
}

std::string media(uint16_t usage, bool down, bool rep, int64_t ts) {
  JObj o = Start("media");
  o.integer("u", usage);
  if (down) o.boolean("d", true);
  if (rep) o.boolean("r", true);
  if (ts != 0) o.integer("ts", ts);
  return Done(o);
}

std::string edge(int64_t x, int64_t y, std::string_view e) {
  JObj o = Start("edge");
  o.integer("x", x).integer("y", y).str("e", e);
  return Done(o);
}

std::string hotkey(std::string_view id) {
  JObj o = Start("hotkey");
  o.str("hk", id);
  return Done(o);
}

std::string log(std::string_view level, std::string_view message) {
  JObj o = Start("log");
  o.str("l", level).str("msg", message);
  return Done(o);
}

}  // namespace tapmill::helper::service::Ev
