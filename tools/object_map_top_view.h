// object_map_top_view.h - object_map_top's three ways of showing a snapshot:
// the plain-text table of --once, the JSON document of --json, and the
// screen of the live view.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "object_map_top_model.h"

namespace top {

enum class SortKey { Serial, Service, Age, Rate };
const char *sort_name(SortKey key);
bool parse_sort(const std::string &text, SortKey *key);
SortKey next_sort(SortKey key);

struct ViewOptions {
    std::string filter;  // rows whose serial or service contains it (any case)
    SortKey sort = SortKey::Serial;
};

struct BusInfo {
    std::string gateway;
    std::string address;  // host:port
    std::string state;    // "connecting", "connected", "disconnected"
};

// State of the live view.
struct ScreenState {
    bool frozen = false;
    bool editing_filter = false;
    int scroll = 0;  // first body line shown; clamped by render_screen
};

// The rows that pass the filter, in the chosen order.
std::vector<const Row *> visible_rows(const Snapshot &snap, const ViewOptions &view);

std::string render_text(const Snapshot &snap, const BusInfo &bus, const ViewOptions &view);
std::string render_json(const Snapshot &snap, const BusInfo &bus, const ViewOptions &view);
// Exactly `height` lines, each at most `width` columns wide (bold and
// reverse video marks take no columns).
std::vector<std::string> render_screen(const Snapshot &snap, const BusInfo &bus, const ViewOptions &view,
                                       ScreenState *screen, int width, int height);

// Text from the bus made safe for a terminal: printable ASCII and well-formed
// UTF-8 from U+00A0 on are kept, any other byte (controls, escapes) is "?".
std::string printable(std::string_view text);

}  // namespace top
