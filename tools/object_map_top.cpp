// object_map_top.cpp - a live view of the gateway's bus in the terminal: one
// row per device and service with its points' last values, message and
// report rates, and the cloud bridge's link state, spool and counters.
//
//   object_map_top [--once | --json] [--wait SECONDS] [--filter TEXT] [--sort KEY]
//                  [--max-devices N] [--max-points N]
//
// It connects to the bus like the host (GW_BUS_HOST, GW_BUS_PORT, GW_BOARD_SN),
// only subscribes (raw data, object data, reports, the bridge's status) and
// never publishes; it reads no template. Exit status: 0, 1 when the bus
// cannot be reached for a snapshot, 2 on a usage error.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include "ipc_helper.h"
#include "object_map_top_model.h"
#include "object_map_top_term.h"
#include "object_map_top_view.h"
#include "utils.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitNoBus = 1;
constexpr int kExitUsage = 2;

// A snapshot waits this long for the bus connection before giving up.
constexpr int64_t kConnectTimeoutMs = 10000;
// The live view takes a new snapshot this often.
constexpr int64_t kRefreshMs = 1000;
// A filter typed in the live view is kept to this many bytes.
constexpr size_t kMaxFilterBytes = 64;

// The bus stand-in's connection states.
constexpr int kBusConnected = 1;
constexpr int kBusDisconnected = 2;

struct Options {
    bool once = false;
    bool json = false;
    double wait_s = 2.0;
    top::ViewOptions view;
    top::Limits limits;
};

void usage(FILE *to)
{
    fputs("usage: object_map_top [--once | --json] [--wait SECONDS] [--filter TEXT] [--sort KEY]\n"
          "                      [--max-devices N] [--max-points N]\n"
          "  (no option)       live view, refreshed every second; keys: / filter, s sort, f freeze,\n"
          "                    arrows and PgUp/PgDn scroll, q quit\n"
          "  --once            collect for --wait seconds, print one plain-text snapshot and exit\n"
          "  --version         print the program's version and exit\n"
          "  --json            the same snapshot as one JSON document\n"
          "  --wait SECONDS    collection time of a snapshot, counted from the bus connection (default 2)\n"
          "  --filter TEXT     only rows whose serial or service contains TEXT (any case)\n"
          "  --sort KEY        serial (default), service, age (freshest first) or rate (busiest first)\n"
          "  --max-devices N   rows kept, one per device and service (default 200); the row seen\n"
          "                    longest ago is forgotten first\n"
          "  --max-points N    points kept per row (default 64); the one updated longest ago goes first\n"
          "Texts are kept cut: names at 128 bytes, values at 80.\n"
          "The bus: GW_BUS_HOST (default 127.0.0.1), GW_BUS_PORT (default 1883), gateway GW_BOARD_SN.\n",
          to);
}

bool parse_count(const char *text, size_t max, size_t *out)
{
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    if (!*text || *text == '-' || *end || errno == ERANGE || v < 1 || v > max)
        return false;
    *out = static_cast<size_t>(v);
    return true;
}

// False on a usage error (the message is printed).
bool parse_options(int argc, char **argv, Options *opt, bool *help)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--once") {
            opt->once = true;
        } else if (arg == "--json") {
            opt->json = true;
        } else if (arg == "-h" || arg == "--help") {
            *help = true;
            return true;
        } else if (arg == "--version") {
            printf("object_map_top %s\n", GW_PROJECT_VERSION);
            exit(0);
        } else if (arg == "--wait" && has_value) {
            char *end = nullptr;
            opt->wait_s = strtod(argv[++i], &end);
            if (*end || !(opt->wait_s >= 0 && opt->wait_s <= 3600)) {
                fprintf(stderr, "object_map_top: --wait takes seconds from 0 to 3600\n");
                return false;
            }
        } else if (arg == "--filter" && has_value) {
            opt->view.filter = argv[++i];
        } else if (arg == "--sort" && has_value) {
            if (!top::parse_sort(argv[++i], &opt->view.sort)) {
                fprintf(stderr, "object_map_top: --sort takes serial, service, age or rate\n");
                return false;
            }
        } else if (arg == "--max-devices" && has_value) {
            if (!parse_count(argv[++i], 100000, &opt->limits.devices)) {
                fprintf(stderr, "object_map_top: --max-devices takes 1 to 100000\n");
                return false;
            }
        } else if (arg == "--max-points" && has_value) {
            if (!parse_count(argv[++i], 10000, &opt->limits.points)) {
                fprintf(stderr, "object_map_top: --max-points takes 1 to 10000\n");
                return false;
            }
        } else {
            fprintf(stderr, "object_map_top: unknown option or missing value: %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

int64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What the bus thread and the view share.
struct Shared {
    Shared(const std::string &gateway, top::Limits limits) : model(gateway, limits, now_ms()) {}
    std::mutex mutex;
    top::Model model;
    std::atomic<int> bus_state{0};
};

int on_message(void *context, ipc_message *msg)
{
    auto *shared = static_cast<Shared *>(context);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->model.on_message(msg->topic, msg->payload, now_ms());
    return 1;
}

int on_state(void *context, int state)
{
    static_cast<Shared *>(context)->bus_state = state;
    return 0;
}

top::Snapshot take_snapshot(Shared *shared)
{
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->model.snapshot(now_ms(), time(nullptr));
}

top::BusInfo bus_info(const Shared &shared)
{
    const char *host = getenv("GW_BUS_HOST"), *port = getenv("GW_BUS_PORT");
    top::BusInfo bus;
    bus.gateway = get_board_sn();
    bus.address = std::string(host && *host ? host : "127.0.0.1") + ":" + (port && *port ? port : "1883");
    const int state = shared.bus_state;
    bus.state = state == kBusConnected ? "connected" : state == kBusDisconnected ? "disconnected" : "connecting";
    return bus;
}

// SIGINT, SIGTERM, SIGHUP and SIGWINCH are blocked in every thread (the bus
// thread inherits the mask) and read from a descriptor instead.
int signals_fd()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH})
        sigaddset(&set, sig);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// The signal that arrived, or 0 when none within `timeout_ms`.
int wait_signal(int signal_fd, int64_t timeout_ms)
{
    pollfd fd{signal_fd, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(timeout_ms)) <= 0)
        return 0;
    signalfd_siginfo info;
    return read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo)
                                                                                    : 0;
}

// ---- snapshot: --once and --json ---------------------------------------------

int run_snapshot(const Options &opt, Shared *shared, ipc_session *session, int signal_fd)
{
    const int64_t give_up = now_ms() + kConnectTimeoutMs;
    while (shared->bus_state != kBusConnected) {
        if (now_ms() > give_up) {
            fprintf(stderr, "object_map_top: no connection to the bus at %s\n", bus_info(*shared).address.c_str());
            ipc_session_free(session);
            return kExitNoBus;
        }
        const int sig = wait_signal(signal_fd, 20);
        if (sig != 0 && sig != SIGWINCH) {
            ipc_session_free(session);
            return kExitNoBus;
        }
    }
    {
        // The collection time counts from the connection.
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->model.restart_clock(now_ms());
    }
    const int64_t until = now_ms() + static_cast<int64_t>(opt.wait_s * 1000);
    for (int64_t left; (left = until - now_ms()) > 0;) {
        const int sig = wait_signal(signal_fd, left);
        if (sig != 0 && sig != SIGWINCH)
            break;  // an interrupted snapshot shows what came so far
    }
    const top::Snapshot snap = take_snapshot(shared);
    const top::BusInfo bus = bus_info(*shared);
    // The bus thread stops before the output, which then is all that is left to do.
    ipc_session_free(session);
    const std::string text = opt.json ? top::render_json(snap, bus, opt.view) : top::render_text(snap, bus, opt.view);
    fwrite(text.data(), 1, text.size(), stdout);
    return fflush(stdout) == 0 ? kExitOk : kExitNoBus;
}

// ---- the live view -----------------------------------------------------------

struct LiveView {
    top::ViewOptions view;
    top::ScreenState screen;
    top::Snapshot shown;
    bool quit = false;
};

void take_key(LiveView *live, const top::KeyPress &k, Shared *shared, int page)
{
    if (live->screen.editing_filter) {
        if (k.key == top::Key::Char && live->view.filter.size() < kMaxFilterBytes)
            live->view.filter.push_back(k.ch);
        else if (k.key == top::Key::Backspace && !live->view.filter.empty())
            live->view.filter.pop_back();
        else if (k.key == top::Key::Enter)
            live->screen.editing_filter = false;
        else if (k.key == top::Key::Escape) {
            live->view.filter.clear();
            live->screen.editing_filter = false;
        }
        live->screen.scroll = 0;
        return;
    }
    switch (k.key) {
    case top::Key::Char:
        if (k.ch == 'q' || k.ch == 'Q') {
            live->quit = true;
        } else if (k.ch == '/') {
            live->screen.editing_filter = true;
        } else if (k.ch == 's') {
            live->view.sort = top::next_sort(live->view.sort);
        } else if (k.ch == 'f' || k.ch == ' ') {
            live->screen.frozen = !live->screen.frozen;
            if (!live->screen.frozen)
                live->shown = take_snapshot(shared);
        }
        break;
    case top::Key::Up: live->screen.scroll -= 1; break;
    case top::Key::Down: live->screen.scroll += 1; break;
    case top::Key::PageUp: live->screen.scroll -= page; break;
    case top::Key::PageDown: live->screen.scroll += page; break;
    case top::Key::Home: live->screen.scroll = 0; break;
    case top::Key::End: live->screen.scroll = 1 << 30; break;
    default: break;
    }
}

int run_live(const Options &opt, Shared *shared, ipc_session *session, int signal_fd)
{
    top::Terminal term;
    if (!term.enter()) {
        fprintf(stderr, "object_map_top: the live view needs a terminal; use --once or --json\n");
        ipc_session_free(session);
        return kExitUsage;
    }
    LiveView live;
    live.view = opt.view;
    live.shown = take_snapshot(shared);
    int64_t next_refresh = now_ms() + kRefreshMs;
    while (!live.quit) {
        int width, height;
        term.size(&width, &height);
        term.draw(top::render_screen(live.shown, bus_info(*shared), live.view, &live.screen, width, height));

        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int64_t wait = std::max<int64_t>(0, next_refresh - now_ms());
        if (poll(fds, 2, static_cast<int>(wait)) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && info.ssi_signo != SIGWINCH)
                break;  // SIGINT, SIGTERM, SIGHUP: end as on q
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[256];
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && errno == EINTR))
                break;  // the terminal went away
            for (const top::KeyPress &k : top::decode_keys(buf, n > 0 ? static_cast<size_t>(n) : 0))
                take_key(&live, k, shared, std::max(1, height - 6));
        }
        if (now_ms() >= next_refresh) {
            if (!live.screen.frozen)
                live.shown = take_snapshot(shared);
            next_refresh = now_ms() + kRefreshMs;
        }
    }
    term.leave();
    ipc_session_free(session);
    return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    bool help = false;
    if (!parse_options(argc, argv, &opt, &help)) {
        usage(stderr);
        return kExitUsage;
    }
    if (help) {
        usage(stdout);
        return kExitOk;
    }
    const int signal_fd = signals_fd();
    if (signal_fd < 0) {
        perror("object_map_top: signals");
        return kExitNoBus;
    }
    Shared shared(get_board_sn(), opt.limits);
    // Our own client name, so that two views (or a view and the host) never
    // push each other off the broker.
    char name[64];  // a longer name is cut
    snprintf(name, sizeof name, "INT_top_%d_%s", static_cast<int>(getpid()), get_board_sn());
    ipc_session *session = ipc_session_new(name, &shared, 0);
    if (!session) {
        fprintf(stderr, "object_map_top: cannot open a bus session\n");
        return kExitNoBus;
    }
    const std::string gw = get_board_sn();
    ipc_session_set_callbacks(session, on_message, on_state);
    // Whole filters, never cut: a cut one would name another topic and the
    // view would show nothing without saying why.
    for (const char *kind : {"property_raw_data", "property_obj_data", "property_report_data"})
        ipc_session_subscribe(session, ("ipc/" + gw + "/+/+/" + kind).c_str());
    ipc_session_subscribe(session, ("ipc/" + gw + "/cloud_bridge/status").c_str());
    ipc_session_start(session);

    const int rc = opt.once || opt.json ? run_snapshot(opt, &shared, session, signal_fd)
                                        : run_live(opt, &shared, session, signal_fd);
    close(signal_fd);
    return rc;
}
