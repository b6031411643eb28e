// om_locale.h - numbers as in the "C" locale, whatever locale the host set.
#pragma once

#include <locale.h>

// Switches the calling thread to the "C" locale for its lifetime and back on
// return. Per thread (uselocale): the host's own locale, and its other
// threads, are left as they are. Every number the library writes ("%g") or
// reads (strtod, Lua's tonumber and tostring) then uses a '.' whatever the
// host's locale.
class CLocaleScope {
public:
    CLocaleScope()
    {
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c_locale)
            saved_ = uselocale(c_locale);
    }
    ~CLocaleScope()
    {
        if (saved_)
            uselocale(saved_);
    }
    CLocaleScope(const CLocaleScope &) = delete;
    CLocaleScope &operator=(const CLocaleScope &) = delete;

private:
    locale_t saved_ = static_cast<locale_t>(0);
};
