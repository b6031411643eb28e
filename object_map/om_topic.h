// om_topic.h - bus topics put together whole or not at all.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>

// Buffer sizes of the library's topics, terminator included: reports and
// object data, and the requests (write, service call, service read).
constexpr int kOmPublicationTopicSize = 256;
constexpr int kOmRequestTopicSize = 128;
// The longer of the two publication kinds: a pass whose report topic fits
// can publish both documents.
constexpr const char *kOmLongestPublicationKind = "property_report_data";

// "ipc/<level>/<level>/..." into `out` (of `size` bytes). False, and `out`
// empty, when the whole topic does not fit: a cut topic would go out on a
// level where no subscriber looks for it. Put together by copying: this runs
// twice per message, and formatting costs several times the copy.
inline bool om_topic_join(char *out, size_t size, std::initializer_list<const char *> levels)
{
    size_t len = 0;
    auto append = [&](const char *part, size_t n) {
        if (len + n >= size)
            return false;
        memcpy(out + len, part, n);
        len += n;
        return true;
    };
    bool fits = size > 0 && append("ipc", 3);
    for (const char *level : levels) {
        const char *text = level ? level : "";
        fits = fits && append("/", 1) && append(text, strlen(text));
    }
    if (size > 0)
        out[fits ? len : 0] = '\0';
    return fits;
}

inline bool om_topic_fits(int size, const char *board_sn, const char *sn, const char *service,
                          const char *kind)
{
    char topic[kOmPublicationTopicSize > kOmRequestTopicSize ? kOmPublicationTopicSize : kOmRequestTopicSize];
    return static_cast<size_t>(size) <= sizeof topic &&
           om_topic_join(topic, static_cast<size_t>(size), {board_sn, sn, service, kind});
}

#include <string>

// A serial or service becomes one topic level; a level separator or a
// wildcard in it would change where the message goes.
inline bool om_topic_level_usable(const char *text) { return strpbrk(text, "/+#") == nullptr; }

// "sn a/b", "service x#", or both joined by " and ": what cannot stand as a
// topic level, for the log. Empty when both can.
inline std::string om_unusable_levels(const char *sn, const char *service)
{
    std::string what;
    if (!om_topic_level_usable(sn))
        what.append("sn ").append(sn);
    if (!om_topic_level_usable(service))
        what.append(what.empty() ? "" : " and ").append("service ").append(service);
    return what;
}
