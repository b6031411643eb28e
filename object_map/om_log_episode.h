// om_log_episode.h - lines about bad input, limited per episode: the first
// occurrence is written at once, the ones after it within the episode are
// only counted, and the count is written once the episode is over. An
// episode lasts kOmLogEpisodeMs from its first occurrence; since the library
// has no timer, the count goes out with the first message (of any kind)
// handled after that. A steady storm of one kind of bad input thus writes at
// most two lines a minute instead of one per message.
#pragma once

#include <cstdint>

constexpr uint64_t kOmLogEpisodeMs = 60 * 1000;

class OmLogEpisode {
public:
    // True when this occurrence opens an episode and is to be written;
    // false when it is counted instead.
    bool occurs(uint64_t now_ms)
    {
        if (open_) {
            held_++;
            return false;
        }
        open_ = true;
        start_ms_ = now_ms;
        held_ = 0;
        return true;
    }

    // When the episode is over at now_ms: closes it and returns true, with
    // the number of occurrences held back in *held (possibly 0).
    bool ends(uint64_t now_ms, uint32_t *held)
    {
        if (!open_ || now_ms - start_ms_ < kOmLogEpisodeMs)
            return false;
        open_ = false;
        *held = held_;
        return true;
    }

private:
    bool open_ = false;
    uint64_t start_ms_ = 0;
    uint32_t held_ = 0;
};
