// object_map_host.cpp - an example host of the object map library.
//
// Default mode: the host opens its own bus session, hands it to the library
// for its publications, subscribes to raw data and feeds each message to
// object_map_library_update_value. It also reads commands on standard input,
// one per line:
//   write SN SERVICE MI {json}   -> object_map_write_obj_data, prints "write -> N"
//   call SN SERVICE MI {json}    -> object_map_handle_service_call, prints "call -> N"
// The library keeps no locks, so one mutex serialises the bus handler and the
// commands.
//
// --library-client: the library runs its own bus client (object_mqtt_client_init)
// and the host reads no commands.
//
// Either way the host idles until SIGINT or SIGTERM and then ends with status 0.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/signalfd.h>
#include <vector>
#include <unistd.h>

#include <json-c/json.h>

#include "../object_map/om_json_nul.h"
#include "../object_map/om_json_parse.h"
#include "../object_map/om_log_episode.h"

#include "object_map.h"

namespace {

// A longer command line than this is dropped whole.
constexpr size_t kMaxCommandLine = 1 << 20;

struct JsonPut {
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

pthread_mutex_t library_mutex = PTHREAD_MUTEX_INITIALIZER;

class LibraryLock {
public:
    LibraryLock() { pthread_mutex_lock(&library_mutex); }
    ~LibraryLock() { pthread_mutex_unlock(&library_mutex); }
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;
};

// Parses one complete, strictly valid JSON text. The JSON null is a valid
// text whose value is a null pointer.
bool parse_strict(const char *text, JsonPtr *value)
{
    // The terminating NUL is part of the input, so that a bare number or
    // literal such as null is a whole text too.
    const OmStrictParse parse = om_parse_strict(text, strlen(text) + 1);
    value->reset(parse.root);
    return parse.ok;
}

const char *string_member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

// ---- default mode: raw data from the host's own session ---------------------

#ifndef OBJECT_MAP_MAX_PAYLOAD
#define OBJECT_MAP_MAX_PAYLOAD (256 * 1024)
#endif
// A larger raw-data payload is dropped before it is parsed.
constexpr int32_t kMaxPayload = OBJECT_MAP_MAX_PAYLOAD;

// A line about bad raw data on standard error, written once per episode
// (om_log_episode.h): a broken device cannot flood the host's output.
class BadInputLine {
public:
    explicit BadInputLine(const char *what) : what_(what) { all().push_back(this); }

    void say(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!episode_.occurs(uptime_stamp_ms()))
            return;
        va_list ap;
        va_start(ap, fmt);
        fputs("object_map_host: ", stderr);
        vfprintf(stderr, fmt, ap);
        fputc('\n', stderr);
        va_end(ap);
    }

    // Writes the counts of the episodes that are over.
    static void tick()
    {
        const uint64_t now = uptime_stamp_ms();
        uint32_t held = 0;
        for (BadInputLine *l : all())
            if (l->episode_.ends(now, &held) && held > 0)
                fprintf(stderr, "object_map_host: %u more raw data messages %s in the last %u s\n",
                        static_cast<unsigned>(held), l->what_, static_cast<unsigned>(kOmLogEpisodeMs / 1000));
    }

private:
    static std::vector<BadInputLine *> &all()
    {
        static std::vector<BadInputLine *> lines;
        return lines;
    }
    const char *what_;
    OmLogEpisode episode_;
};

BadInputLine too_large_line("above the size limit");
BadInputLine not_json_line("not valid JSON");
BadInputLine incomplete_line("without strings sn, tid, sid and an object tags");
BadInputLine name_nul_line("with a NUL in sn, tid or sid");
BadInputLine tag_nul_line("with a NUL in a tag name");

int on_raw_data(void *, ipc_message *msg)
{
    LibraryLock lock; // also for the lines' episodes
    BadInputLine::tick();
    if (msg && msg->payload_len > kMaxPayload) {
        too_large_line.say("raw data of %ld bytes is above the limit of %ld, dropped",
                           static_cast<long>(msg->payload_len), static_cast<long>(kMaxPayload));
        return 1;
    }
    JsonPtr root;
    if (!msg || !msg->payload || !parse_strict(msg->payload, &root) || !root) {
        not_json_line.say("raw data is not valid JSON, dropped");
        return 1;
    }
    json_object *tags = nullptr;
    if (!json_object_object_get_ex(root.get(), "tags", &tags))
        return 1; // nothing to take in
    const char *sn = string_member(root.get(), "sn");
    const char *tid = string_member(root.get(), "tid");
    const char *sid = string_member(root.get(), "sid");
    if (!sn || !tid || !sid || !json_object_is_type(tags, json_type_object)) {
        incomplete_line.say("raw data needs strings sn, tid, sid and an object tags, dropped");
        return 1;
    }
    // Read as C text, a serial cut at a NUL would name another device.
    if (om_json_member_has_nul(root.get(), "sn") || om_json_member_has_nul(root.get(), "tid") ||
        om_json_member_has_nul(root.get(), "sid")) {
        name_nul_line.say("raw data with a NUL in sn, tid or sid, dropped");
        return 1;
    }
    // json-c keeps tag names as C text: a name cut at a NUL is dropped alone.
    for (const std::string &name : om_json_cut_tag_names(msg->payload, strlen(msg->payload))) {
        if (!json_object_object_get_ex(tags, name.c_str(), nullptr))
            continue;
        json_object_object_del(tags, name.c_str());
        tag_nul_line.say("device %s: a tag name holding a NUL (read as %s) dropped", sn, name.c_str());
    }
    // The library writes the pass's trace lines out itself, soon, with
    // those of the messages that follow.
    object_map_library_update_value(sn, tid, sid, tags);
    return 1;
}

// ---- commands on standard input ----------------------------------------------

bool parse_mi(const std::string &text, int *mi)
{
    errno = 0;
    char *end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *mi = static_cast<int>(v);
    return true;
}

// Splits off the next blank-separated word of `line` from position `pos`.
std::string next_word(const std::string &line, size_t *pos)
{
    const size_t start = line.find_first_not_of(" \t", *pos);
    if (start == std::string::npos) {
        *pos = line.size();
        return "";
    }
    const size_t end = line.find_first_of(" \t", start);
    *pos = end == std::string::npos ? line.size() : end;
    return line.substr(start, *pos - start);
}

void run_command(const std::string &line)
{
    size_t pos = 0;
    const std::string verb = next_word(line, &pos);
    if (verb.empty())
        return;
    const std::string sn = next_word(line, &pos);
    const std::string service = next_word(line, &pos);
    const std::string mi_text = next_word(line, &pos);
    const std::string json_text = pos < line.size() ? line.substr(pos) : "";
    int mi = 0;
    if ((verb != "write" && verb != "call") || sn.empty() || service.empty() || !parse_mi(mi_text, &mi)) {
        fprintf(stderr, "object_map_host: usage: write|call SN SERVICE MI JSON\n");
        return;
    }
    JsonPtr value;
    if (!parse_strict(json_text.c_str(), &value)) {
        fprintf(stderr, "object_map_host: %s: not valid JSON: %s\n", verb.c_str(), json_text.c_str());
        return;
    }
    int rc;
    {
        LibraryLock lock;
        rc = verb == "write" ? object_map_write_obj_data(sn.c_str(), service.c_str(), mi, value.get())
                             : object_map_handle_service_call(sn.c_str(), service.c_str(), mi, value.get());
    }
    printf("%s -> %d\n", verb.c_str(), rc);
    fflush(stdout);
}

// Runs every complete line in `pending`; keeps the unfinished rest.
void run_complete_lines(std::string *pending)
{
    size_t nl;
    while ((nl = pending->find('\n')) != std::string::npos) {
        std::string line = pending->substr(0, nl);
        pending->erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        run_command(line);
    }
    if (pending->size() > kMaxCommandLine) {
        fprintf(stderr, "object_map_host: command line too long, dropped\n");
        pending->clear();
    }
}

// ---- idling ------------------------------------------------------------------

// Waits for SIGINT or SIGTERM, running commands from standard input meanwhile
// when `read_commands` is set.
void idle(int signal_fd, bool read_commands)
{
    std::string pending;
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {read_commands ? STDIN_FILENO : -1, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("object_map_host: poll");
            return;
        }
        if (fds[0].revents & POLLIN)
            return;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[4096];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, static_cast<size_t>(n));
                run_complete_lines(&pending);
            } else if (n == 0 || errno != EINTR) {
                if (!pending.empty()) {
                    pending.push_back('\n');
                    run_complete_lines(&pending);
                }
                fds[1].fd = -1; // end of input: keep idling for the signal
            }
        }
    }
}

// SIGINT and SIGTERM are blocked in every thread (the bus threads inherit the
// mask) and read from a descriptor instead.
int stop_signals_fd()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_CLOEXEC);
}

int run_default_mode(int signal_fd)
{
    char name[64]; // a longer name is cut
    snprintf(name, sizeof name, "INT_host_%s", get_board_sn());
    ipc_session *session = ipc_session_new(name, nullptr, 0);
    if (!session) {
        fprintf(stderr, "object_map_host: cannot open the bus session\n");
        return 1;
    }
    // The library must be ready before the first message is delivered.
    object_map_library_initialize(session);
    fflush(stdout);
    char filter[128];
    snprintf(filter, sizeof filter, "ipc/%s/+/+/property_raw_data", get_board_sn());
    ipc_session_set_callbacks(session, on_raw_data, nullptr);
    ipc_session_subscribe(session, filter);
    ipc_session_start(session);

    idle(signal_fd, true);
    // Stops the delivery thread; a handler in progress finishes first.
    ipc_session_free(session);
    return 0;
}

int run_library_client_mode(int signal_fd)
{
    object_map_library_initialize(nullptr);
    const int rc = object_mqtt_client_init(&gvar);
    fflush(stdout);
    if (rc != 0) {
        fprintf(stderr, "object_map_host: the library cannot open its bus session\n");
        return 1;
    }
    idle(signal_fd, false);
    ipc_session_free(gvar.ipc);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool library_client = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--library-client") == 0) {
            library_client = true;
        } else {
            fprintf(stderr, "usage: %s [--library-client]\n", argv[0]);
            return 2;
        }
    }
    // Results appear as they happen, also in a pipe: standard output is
    // flushed after the start-up and after every command. The library's
    // trace lines go out within its flush bound, those of many passes in one
    // system call when messages come fast.
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

    const int signal_fd = stop_signals_fd();
    if (signal_fd < 0) {
        perror("object_map_host: signals");
        return 1;
    }
    const int rc = library_client ? run_library_client_mode(signal_fd) : run_default_mode(signal_fd);
    close(signal_fd);
    return rc;
}
