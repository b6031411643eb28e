// object_map_check.cpp - checks a template file (and a binding file) before
// deployment: loads them with the object map library's own loaders into a
// state of its own, builds the scripts and Lua states as initialisation
// does, and prints what the library made of them with every finding.
//
//   object_map_check TEMPLATE.json [BINDINGS.json] [--scripts] [--raw FILE] [--strict] [--json]
//
// Exit status: 0 clean (warnings allowed), 1 warnings with --strict, 2 errors
// or a usage error.
#include "check.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kExitClean = 0;
constexpr int kExitWarnings = 1;
constexpr int kExitErrors = 2;

struct Options {
    check::Files files;
    std::string raw_path;
    bool scripts = false;
    bool strict = false;
    bool json = false;
};

void usage(FILE *to)
{
    fputs("usage: object_map_check TEMPLATE.json [BINDINGS.json] [--scripts] [--raw FILE] [--strict] [--json]\n"
          "  --scripts   also print each service's generated Lua script, with line numbers\n"
          "  --raw FILE  run each line of FILE (one raw-data payload per line) through the library\n"
          "              and print every message it would publish as \"TOPIC PAYLOAD\"; the rest\n"
          "              of the output then goes to standard error\n"
          "  --strict    exit with 1 when there are warnings (and no errors)\n"
          "  --version   print the program's version and exit\n"
          "  --json      print the findings as one JSON document instead of the summary\n"
          "exit status: 0 clean, 1 warnings with --strict, 2 errors\n",
          to);
}

// False on a usage error (the message is printed).
bool parse_options(int argc, char **argv, Options *opt, bool *help)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--scripts") {
            opt->scripts = true;
        } else if (arg == "--strict") {
            opt->strict = true;
        } else if (arg == "--json") {
            opt->json = true;
        } else if (arg == "--raw") {
            if (++i >= argc) {
                fputs("object_map_check: --raw needs a file\n", stderr);
                return false;
            }
            opt->raw_path = argv[i];
        } else if (arg == "-h" || arg == "--help") {
            *help = true;
            return true;
        } else if (arg == "--version") {
            printf("object_map_check %s\n", GW_PROJECT_VERSION);
            exit(0);
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "object_map_check: unknown option %s\n", arg.c_str());
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty() || positional.size() > 2) {
        fputs("object_map_check: give the template file and, optionally, the binding file\n", stderr);
        return false;
    }
    opt->files.template_path = positional[0];
    if (positional.size() == 2)
        opt->files.bindings_path = positional[1];
    return true;
}

// Keeps the original standard output and error for the checker and sends the
// process's descriptors 1 and 2, where the library prints its debug lines,
// to /dev/null.
bool take_streams(check::Streams *streams)
{
    fflush(stdout);
    fflush(stderr);
    const int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || null < 0)
        return false;
    fcntl(out, F_SETFD, FD_CLOEXEC);
    fcntl(err, F_SETFD, FD_CLOEXEC);
    streams->out = fdopen(out, "w");
    streams->err = fdopen(err, "w");
    if (!streams->out || !streams->err)
        return false;
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
    return true;
}

struct FreeText {
    void operator()(char *p) const { free(p); }
};

// Reads and parses one of the two files; null (with a finding) when it is
// unreadable or not valid JSON.
check::JsonPtr read_json(const std::string &path, check::Findings *findings)
{
    const check::Where where{path, "", "", "", "", 0};
    std::unique_ptr<char, FreeText> text(read_file_data(path.c_str()));
    if (!text) {
        findings->error("unreadable", where,
                        "the file cannot be read (" + check::unreadable_reason(path) +
                            "): the library loads nothing from it");
        return nullptr;
    }
    std::string error;
    check::JsonPtr root = check::parse_strict(text.get(), &error);
    if (!root)
        findings->error("invalid_json", where, error + ": the library loads nothing from it");
    return root;
}

// A fresh state as initialisation leaves it before loading.
void reset_state(object_map_state *state)
{
    memset(state, 0, sizeof *state);
    state->magic = OBJECT_MAP_MAGIC;
    state->objects.next = state->objects.prev = &state->objects;
    state->board_sn = get_board_sn();
}

int run(const Options &opt, const check::Streams &streams)
{
    check::Findings findings;
    static object_map_state state; // the library keeps pointers into it for the whole run
    reset_state(&state);

    check::JsonPtr templates = read_json(opt.files.template_path, &findings);
    bool templates_loaded = false;
    if (templates) {
        templates_loaded = load_objects_cfg(&state, opt.files.template_path.c_str()) == 0;
        if (!templates_loaded)
            findings.error("load_failed", {opt.files.template_path, "", "", "", "", 0},
                           "the library could not load the file (see the system log, unit load_object_cfg)");
    }
    check::JsonPtr bindings;
    if (!opt.files.bindings_path.empty()) {
        bindings = read_json(opt.files.bindings_path, &findings);
        // Its failures are findings of check_bindings; the loader is run for the records it leaves.
        if (bindings)
            load_nodes_items(&state, opt.files.bindings_path.c_str());
    }
    build_luaexp(&state);

    if (templates_loaded)
        check::check_template(templates.get(), &state, opt.files.template_path, &findings);
    if (bindings)
        check::check_bindings(bindings.get(), &state, opt.files.bindings_path, templates_loaded, &findings);
    if (!opt.raw_path.empty()) {
        check::SentByService sent;
        check::replay_raw(&state, opt.raw_path, streams.out, &sent, &findings);
        if (templates_loaded)
            check::check_tags_sent(&state, sent, opt.files.template_path, &findings);
    }

    // With --raw, standard output carries the publications alone.
    FILE *report = opt.raw_path.empty() ? streams.out : streams.err;
    if (opt.json) {
        check::print_findings_json(report, findings, opt.files);
    } else {
        check::print_summary(report, &state, opt.files, opt.scripts, !opt.files.bindings_path.empty());
        check::print_findings_text(report, findings);
    }
    fflush(streams.out);
    fflush(streams.err);

    if (findings.count(check::Severity::Error) > 0)
        return kExitErrors;
    if (opt.strict && findings.count(check::Severity::Warning) > 0)
        return kExitWarnings;
    return kExitClean;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    bool help = false;
    if (!parse_options(argc, argv, &opt, &help)) {
        usage(stderr);
        return kExitErrors;
    }
    if (help) {
        usage(stdout);
        return kExitClean;
    }
    check::Streams streams;
    if (!take_streams(&streams)) {
        perror("object_map_check");
        return kExitErrors;
    }
    return run(opt, streams);
}
