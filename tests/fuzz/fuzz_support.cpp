// fuzz_support.cpp - scratch files, syslog stand-in and payload checks of the
// fuzz targets.
#include "fuzz_support.h"

#include "../../object_map/jsonc_compat.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace fuzz {

namespace {
// Gives the fuzz targets their input files, bus messages and checks, with every failed check
// ending in fail(), which aborts the process. The scratch directory is made on first use and its
// path kept here for the whole process, so each run overwrites the same files. Its removal hangs
// on atexit, which abort() skips, so after a finding the last input files stay on disk.
std::string g_dir;

void remove_scratch_dir()
{
    if (g_dir.empty())
        return;
    // Only the files the targets write live there.
    for (const char *name : {"objects_cfg.json", "devices_cfg.json", "input.json"})
        unlink((g_dir + "/" + name).c_str());
    // Succeeds only on an empty directory, so a new scratch file name must join the list above.
    rmdir(g_dir.c_str());
}
} // namespace

const std::string &scratch_dir()
{
    if (g_dir.empty()) {
        // A writable array, since mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/gw_fuzz_XXXXXX";
        if (!mkdtemp(tmpl))
            fail("scratch_dir", "mkdtemp failed");
        g_dir = tmpl;
        atexit(remove_scratch_dir);
    }
    return g_dir;
}

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        fail("write_file", path);
    // An empty input skips fwrite and leaves the file truncated to zero bytes.
    if (size && fwrite(data, 1, size, f) != size)
        fail("write_file", path);
    fclose(f);
}

void write_file(const std::string &path, const std::string &text)
{
    write_file(path, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

void silence_stdout()
{
    if (!freopen("/dev/null", "w", stdout))
        fail("silence_stdout", "cannot reopen stdout");
}

void require_json_object(const char *what, const char *payload, int len)
{
    if (!payload || len < 0)
        fail(what, "no payload");
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    json_object *doc = json_tokener_parse_ex(tok, payload, len);
    size_t end = 0;
    // The parse must also end exactly at len, so {}x is refused although it starts with a whole
    // object. doc is tested because json-c represents JSON null as a null pointer.
    bool ok = jsonc_parse_error(tok, payload, static_cast<size_t>(len), &end) == json_tokener_success && doc &&
              json_object_is_type(doc, json_type_object) && end == static_cast<size_t>(len);
    json_object_put(doc);
    json_tokener_free(tok);
    if (!ok)
        fail(what, std::string("payload is no strict JSON object: ").append(payload, len));
}

JsonPtr parse_strict(const char *text)
{
    json_tokener *tok = json_tokener_new();
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
    JsonPtr doc(json_tokener_parse_ex(tok, text, static_cast<int>(strlen(text))));
    // A text that breaks off, such as {"a":, leaves the tokener waiting for more, which is not
    // success either.
    if (json_tokener_get_error(tok) != json_tokener_success)
        doc.reset();
    json_tokener_free(tok);
    return doc;
}

RawDataMessage::RawDataMessage(const uint8_t *data, size_t size)
    : payload_(reinterpret_cast<const char *>(data), size)
{
    msg_.topic = topic_;
    msg_.topic_len = static_cast<int32_t>(strlen(topic_));
    // Points into this object's own string, valid even for an empty input because of the closing
    // NUL. payload_len counts bytes after an embedded NUL too.
    msg_.payload = &payload_[0];
    msg_.payload_len = static_cast<int32_t>(size);
}

void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "fuzz finding in %s: %s\n", what, detail.c_str());
    fflush(stderr);
    abort();
}

} // namespace fuzz

// Every log record is "unit:line text" with the text cut to 511 bytes.
// Formatting each record here also lets the sanitizers check its arguments.
extern "C" void syslog(int priority, const char *fmt, ...)
{
    (void)priority;
    char record[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(record, sizeof record, fmt, ap);
    va_end(ap);
    if (n < 0)
        fuzz::fail("syslog", fmt);
    const char *colon = strchr(record, ':');
    const char *p = colon ? colon + 1 : nullptr;
    while (p && isdigit(static_cast<unsigned char>(*p)))
        ++p;
    // In "map:42 loaded" p stops at the space after 42. Records such as ":42 x" (no unit) and
    // "map: x" (no line number) fail.
    if (!colon || colon == record || !p || p == colon + 1 || *p != ' ')
        fuzz::fail("syslog", std::string("record is not \"unit:line text\": ") + record);
    if (strlen(p + 1) > 511)
        fuzz::fail("syslog", std::string("text longer than 511 bytes: ") + record);
}
